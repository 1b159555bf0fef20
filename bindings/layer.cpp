// Python face of Layer.

#include <pybind11/stl.h>

#include "../nn/layer.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

void bind_layer(py::module_& m) {
    py::class_<Layer, Module, std::shared_ptr<Layer>>(m, "Layer")
        .def(py::init<std::int32_t, std::int32_t>())
        .def("__call__", [](const Layer& l, const NodeList& x) -> const NodeList& { return l(x); })
        .def("parameters", &Layer::parameters)
        .def("clear_neurons", &Layer::clear_neurons)
        .def("size", &Layer::size)
        .def("input_size", &Layer::input_size)
        .def("__repr__", &Layer::to_string);
}

}  // namespace quillon::bindings
