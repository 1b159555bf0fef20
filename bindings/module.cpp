// Python face of Module: the abstract base, never constructed from Python.

#include <pybind11/stl.h>

#include "../nn/module.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

void bind_module(py::module_& m) {
    py::class_<Module, std::shared_ptr<Module>>(m, "Module")
        .def("zero_grad", member(&Module::zero_grad))
        .def("parameters", member(&Module::parameters));
}

}  // namespace quillon::bindings
