// Python face of Neuron.

#include <pybind11/stl.h>

#include "../nn/neuron.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

// Exposes Neuron as a shared_ptr-held subclass of Module, which has to be registered first.
// Leaving out nonlin in Python means true.
void bind_neuron(py::module_& m) {
    py::class_<Neuron, Module, std::shared_ptr<Neuron>>(m, "Neuron")
        .def(py::init<std::int32_t, bool>(), py::arg("nin"), py::arg("nonlin") = true)
        .def("__call__",
             [](const std::shared_ptr<Neuron>& n, const NodeList& x) {
                 // With no return type given, the lambda returns by value, even if the call
                 // operator yields a reference.
                 return held(n)(x);
             })
        .def("parameters", member(&Neuron::parameters))
        .def("clear_weights", member(&Neuron::clear_weights))
        .def("__repr__", member(&Neuron::to_string));
}

}  // namespace quillon::bindings
