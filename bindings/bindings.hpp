// Registration of the Python classes, one function per class.
#pragma once

#include <pybind11/pybind11.h>

namespace quillon::bindings {

void bind_node(pybind11::module_& m);
void bind_module(pybind11::module_& m);
void bind_neuron(pybind11::module_& m);
void bind_layer(pybind11::module_& m);
void bind_mlp(pybind11::module_& m);

}  // namespace quillon::bindings
