// Python face of Node: construction, reads, text form, operators, relu and backward.
// Registration order is the overload order: a Python float matches the number
// overloads in the first pass, other numbers only in the second.

#include <pybind11/stl.h>

#include "../engine/node.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

void bind_node(py::module_& m) {
    py::class_<Node, NodePtr>(m, "Node")
        .def(py::init([](float value) { return make_leaf(value); }))
        .def("__repr__", &Node::to_string)
        .def("backward", &Node::backward)
        .def("relu", &Node::relu)
        .def("data", [](const Node& n) { return n.data; })
        .def("clear_prev", &Node::clear_prev)
        .def("grad", [](const Node& n) { return n.grad; })
        .def("prev", [](const Node& n) -> const NodeList& { return n.prev; })
        .def("op", [](const Node& n) { return std::string(label(n.op)); })
        // Addition and multiplication answer NotImplemented when nothing fits.
        .def("__add__", [](Node& a, Node& b) { return a.add(b); }, py::is_operator())
        .def("__add__", [](Node& a, float b) { return a.add(*make_leaf(b)); }, py::is_operator())
        .def("__radd__", [](Node& a, float b) { return a.add(*make_leaf(b)); }, py::is_operator())
        .def("__mul__", [](Node& a, Node& b) { return a.mul(b); }, py::is_operator())
        .def("__mul__", [](Node& a, float b) { return a.mul(*make_leaf(b)); }, py::is_operator())
        .def("__rmul__", [](Node& a, float b) { return a.mul(*make_leaf(b)); }, py::is_operator())
        .def("__rmul__", [](Node& a, Node& b) { return a.rmul(b); }, py::is_operator())
        .def("__radd__", [](Node& a, Node& b) { return a.radd(b); }, py::is_operator())
        // The rest raise TypeError themselves: numbers are refused on either side.
        .def("__neg__", [](Node& a) { return a.neg(); })
        .def("__sub__", [](Node& a, Node& b) { return a.sub(b); })
        .def("__rsub__", [](Node& a, Node& b) { return a.rsub(b); })
        .def("__pow__", [](Node& a, float n) { return a.pow(n); })
        .def("__pow__", [](Node& a, Node& b) { return a.pow(b); })
        .def("__truediv__", [](Node& a, Node& b) { return a.div(b); })
        .def("__rtruediv__", [](Node& a, Node& b) { return a.rdiv(b); });
}

}  // namespace quillon::bindings
