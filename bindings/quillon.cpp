// Module entry: the interpreter-version check and multi-phase initialisation come
// with PYBIND11_MODULE; the body registers the classes in a fixed order.

#include "bindings.hpp"

PYBIND11_MODULE(_quillon, m) {
    m.doc() = "Automatic differentation module written in C++";
    quillon::bindings::bind_node(m);
    quillon::bindings::bind_module(m);
    quillon::bindings::bind_neuron(m);
    quillon::bindings::bind_layer(m);
    quillon::bindings::bind_mlp(m);
}
