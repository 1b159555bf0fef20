// Python face of Layer.

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "nn/layer.hpp"

namespace py = pybind11;

namespace quillon::bindings {

// Makes Layer available to Python with results built through to_list, to_int and to_str, so that a
// failed allocation surfaces as a Python exception. Module must be registered beforehand, as it is
// named as the base.
void bind_layer(py::module_& m) {
    // The setup hook installs alloc_instance and a refusing tp_init; the __init__ defined below
    // then replaces the latter.
    py::class_<Layer, Module, std::shared_ptr<Layer>>(m, "Layer",
                                                      py::custom_type_setup(checked_instances))
        .def("__init__",
             shared_init(+[](std::int32_t nin, std::int32_t nout) { return std::make_shared<Layer>(nin, nout); }),
             internals::NewStyleConstructor())
        .def("__call__",
             [](const std::shared_ptr<Layer>& l, const NodeList& x) {
                 const ReleaseSlots release;
                 // A node that already has a live Python object comes back as that same object,
                 // others get a new one. The list is complete before release is destroyed.
                 return to_list(held(l)(x));
             })
        .def("parameters",
             [](const std::shared_ptr<Layer>& l) {
                 const ReleaseSlots release;
                 return to_list(held(l).parameters());
             })
        .def("clear_neurons", member(&Layer::clear_neurons))
        .def("size", [](const std::shared_ptr<Layer>& l) { return to_int(held(l).size()); })
        .def("input_size",
             [](const std::shared_ptr<Layer>& l, std::size_t i) { return to_int(held(l).input_size(i)); })
        .def("__repr__", [](const std::shared_ptr<Layer>& l) { return to_str(held(l).to_string()); });
}

}  // namespace quillon::bindings
