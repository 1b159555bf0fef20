// Python face of Layer.

#include <pybind11/stl.h>

#include "../nn/layer.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

// Registers Layer as a subclass of Module, which must already be registered. Python objects hold a
// shared_ptr, so a layer lives as long as either side keeps one.
void bind_layer(py::module_& m) {
    py::class_<Layer, Module, std::shared_ptr<Layer>>(m, "Layer")
        .def(py::init<std::int32_t, std::int32_t>())
        .def("__call__",
             [](const std::shared_ptr<Layer>& l, const NodeList& x) -> const NodeList& {
                 // The explicit reference return type avoids copying the NodeList before pybind11
                 // turns it into a new Python list.
                 return held(l)(x);
             })
        .def("parameters", member(&Layer::parameters))
        .def("clear_neurons", member(&Layer::clear_neurons))
        .def("size", member(&Layer::size))
        .def("input_size", member(&Layer::input_size))
        .def("__repr__", member(&Layer::to_string));
}

}  // namespace quillon::bindings
