// Python face of Neuron.

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "nn/neuron.hpp"

namespace py = pybind11;

namespace quillon::bindings {

// Registers Neuron with Python as a subclass of Module, so bind_module must run first: pybind11
// refuses a base class it does not know yet. Construction makes the shared_ptr before the instance
// adopts a copy of it.
void bind_neuron(py::module_& m) {
    py::class_<Neuron, Module, std::shared_ptr<Neuron>>(m, "Neuron",
                                                        py::custom_type_setup(checked_instances))
        .def("__init__",
             shared_init(+[](std::int32_t nin, bool nonlin) { return std::make_shared<Neuron>(nin, nonlin); }),
             internals::NewStyleConstructor(), py::arg("nin"), py::arg("nonlin") = true)
        .def("__call__",
             [](const std::shared_ptr<Neuron>& n, const NodeList& x) -> NodePtr {
                 const ReleaseSlots release;
                 // The NodeList caster has already built x, refusing the whole argument at the
                 // first element that does not load as a node.
                 return held(n)(x);
             })
        .def("parameters",
             [](const std::shared_ptr<Neuron>& n) {
                 // Named so that it lives until to_list has built the result; a temporary would be
                 // destroyed at this semicolon.
                 const ReleaseSlots release;
                 return to_list(held(n).parameters());
             })
        .def("clear_weights", member(&Neuron::clear_weights))
        .def("__repr__", [](const std::shared_ptr<Neuron>& n) { return to_str(held(n).to_string()); });
}

}  // namespace quillon::bindings
