// Python face of Module: the abstract base, never constructed from Python.

#include "bindings/bindings.hpp"
#include "nn/module.hpp"

namespace py = pybind11;

namespace quillon::bindings {

void bind_module(py::module_& m) {
    py::class_<Module, std::shared_ptr<Module>>(m, "Module", py::custom_type_setup(checked_instances))
        .def("zero_grad", member(&Module::zero_grad))
        .def("parameters", [](const std::shared_ptr<Module>& self) {
            const ReleaseSlots release;
            return to_list(held(self).parameters());
        });
}

}  // namespace quillon::bindings
