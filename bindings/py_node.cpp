// Python face of Node: construction, reads, text form, operators, relu and backward.
// Registration order is the overload order: a Python float matches the number
// overloads in the first pass, other numbers only in the second.

#include "bindings/bindings.hpp"
#include "engine/ops.hpp"

namespace py = pybind11;

namespace quillon::bindings {

void bind_node(py::module_& m) {
    py::class_<Node, NodePtr>(m, "Node", py::custom_type_setup(checked_instances))
        .def("__init__", shared_init(+[](float value) { return make_leaf(value); }),
             internals::NewStyleConstructor())
        .def("__repr__", [](const NodePtr& n) { return to_str(held(n).to_string()); })
        .def("backward", [](const NodePtr& n) { backward(live(n)); })
        .def("relu", [](const NodePtr& a) { return relu(live(a)); })
        .def("data", [](const NodePtr& n) { return to_float(held(n).data); })
        .def("clear_prev", member(&Node::clear_prev))
        .def("grad", [](const NodePtr& n) { return to_float(held(n).grad()); })
        .def("prev", [](const NodePtr& n) { return to_list(held(n).operands()); })
        .def("op", [](const NodePtr& n) { return to_str(label(held(n).op())); })
        // Addition and multiplication answer NotImplemented when nothing fits. A number
        // becomes a leaf on the right, on either side of the operator.
        .def("__add__", [](const NodePtr& a, const NodePtr& b) { return add(live(a), live(b)); }, py::is_operator())
        .def("__add__", [](const NodePtr& a, float b) { return add(live(a), make_leaf(b)); }, py::is_operator())
        .def("__radd__", [](const NodePtr& a, float b) { return add(live(a), make_leaf(b)); }, py::is_operator())
        .def("__mul__", [](const NodePtr& a, const NodePtr& b) { return mul(live(a), live(b)); }, py::is_operator())
        .def("__mul__", [](const NodePtr& a, float b) { return mul(live(a), make_leaf(b)); }, py::is_operator())
        .def("__rmul__", [](const NodePtr& a, float b) { return mul(live(a), make_leaf(b)); }, py::is_operator())
        .def("__rmul__", [](const NodePtr& a, const NodePtr& b) { return mul(live(b), live(a)); }, py::is_operator())
        .def("__radd__", [](const NodePtr& a, const NodePtr& b) { return add(live(b), live(a)); }, py::is_operator())
        // The rest raise TypeError themselves: numbers are refused on either side.
        .def("__neg__", [](const NodePtr& a) { return neg(live(a)); })
        .def("__sub__", [](const NodePtr& a, const NodePtr& b) { return sub(live(a), live(b)); })
        .def("__rsub__", [](const NodePtr& a, const NodePtr& b) { return sub(live(b), live(a)); })
        .def("__pow__", [](const NodePtr& a, float n) { return pow(live(a), n); })
        .def("__pow__", [](const NodePtr& a, const NodePtr& b) { return pow(live(a), live(b)); })
        .def("__truediv__", [](const NodePtr& a, const NodePtr& b) { return div(live(a), live(b)); })
        .def("__rtruediv__", [](const NodePtr& a, const NodePtr& b) { return div(live(b), live(a)); });
}

}  // namespace quillon::bindings
