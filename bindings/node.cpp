// Python face of Node: construction, reads, text form, operators, relu and backward.
// Registration order is the overload order: a Python float matches the number
// overloads in the first pass, other numbers only in the second.

#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

void bind_node(py::module_& m) {
    py::class_<Node, NodePtr>(m, "Node", py::custom_type_setup(checked_instances))
        .def("__init__", shared_init(+[](float value) { return make_leaf(value); }),
             py::detail::is_new_style_constructor())
        .def("__repr__", [](const NodePtr& n) { return to_str(held(n).to_string()); })
        .def("backward", member(&Node::backward))
        .def("relu", member(&Node::relu))
        .def("data", [](const NodePtr& n) { return to_float(held(n).data); })
        .def("clear_prev", member(&Node::clear_prev))
        .def("grad", [](const NodePtr& n) { return to_float(held(n).grad); })
        .def("prev", [](const NodePtr& n) { return to_list(held(n).operands()); })
        .def("op", [](const NodePtr& n) { return to_str(label(held(n).op)); })
        // Addition and multiplication answer NotImplemented when nothing fits.
        .def("__add__", [](const NodePtr& a, const NodePtr& b) { return held(a).add(held(b)); }, py::is_operator())
        .def("__add__", [](const NodePtr& a, float b) { return held(a).add(*make_leaf(b)); }, py::is_operator())
        .def("__radd__", [](const NodePtr& a, float b) { return held(a).add(*make_leaf(b)); }, py::is_operator())
        .def("__mul__", [](const NodePtr& a, const NodePtr& b) { return held(a).mul(held(b)); }, py::is_operator())
        .def("__mul__", [](const NodePtr& a, float b) { return held(a).mul(*make_leaf(b)); }, py::is_operator())
        .def("__rmul__", [](const NodePtr& a, float b) { return held(a).mul(*make_leaf(b)); }, py::is_operator())
        .def("__rmul__", [](const NodePtr& a, const NodePtr& b) { return held(a).rmul(held(b)); }, py::is_operator())
        .def("__radd__", [](const NodePtr& a, const NodePtr& b) { return held(a).radd(held(b)); }, py::is_operator())
        // The rest raise TypeError themselves: numbers are refused on either side.
        .def("__neg__", [](const NodePtr& a) { return held(a).neg(); })
        .def("__sub__", [](const NodePtr& a, const NodePtr& b) { return held(a).sub(held(b)); })
        .def("__rsub__", [](const NodePtr& a, const NodePtr& b) { return held(a).rsub(held(b)); })
        .def("__pow__", [](const NodePtr& a, float n) { return held(a).pow(n); })
        .def("__pow__", [](const NodePtr& a, const NodePtr& b) { return held(a).pow(held(b)); })
        .def("__truediv__", [](const NodePtr& a, const NodePtr& b) { return held(a).div(held(b)); })
        .def("__rtruediv__", [](const NodePtr& a, const NodePtr& b) { return held(a).rdiv(held(b)); });
}

}  // namespace quillon::bindings
