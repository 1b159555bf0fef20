// Python face of Node: construction, reads, text form, operators, relu and backward;
// the direct paths of the common calls, the number slots, and the notes that refusals
// of subtraction and division add.
//
// Registration order is the overload order: a Python float matches the number
// overloads in the first pass, other numbers only in the second. A direct path does
// what the bound function it stands for does once its overload is chosen: the same
// engine call, the same conversion of a number, the same result as a registered Python
// object, errors through the same translation; every other call goes, unchanged, to the
// guarded dispatcher or to the interpreter's own protocol, so that whatever pybind11
// would have refused is refused by pybind11 itself, with its own message.
// tests/test_fast_calls.py compares the two.

#include <array>
#include <cstddef>
#include <string_view>

#include "bindings/bindings.hpp"
#include "engine/ops.hpp"

namespace quillon::bindings {

namespace {

// --- Direct paths of the methods.
//
// The slots and entries below are marked hot, as every direct path is (bindings.hpp).

const NodePtr* exact_node(PyObject* o) { return exact<Node>(o); }

// An operation's result: a node made just now, so that no Python object can have it yet
// (one that had a node at the same address let go of it before it was freed).
[[gnu::hot]] PyObject* node_result(NodePtr&& node) { return new_object(std::move(node)).ptr(); }

// Node(number): the instance of exactly Node that the class call made, not yet
// initialised (pybind11 ignores a second __init__; its dispatcher says so).
[[gnu::hot]] PyObject* init_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    PyObject* value = only_argument(args, nargsf, kwnames);
    if (value != nullptr && Py_TYPE(args[0]) == Bound<Node>::type &&
        !internals::registered(args[0], Bound<Node>::info)) {
        if (auto n = exact_number(value)) {
            return guarded([&] {
                refuse_standin(args[0]);
                internals::adopt_new(args[0], Bound<Node>::info, make_leaf(*n));
                return Py_NewRef(Py_None);
            });
        }
    }
    return guarded_dispatcher(self, args, nargsf, kwnames);
}

// A method without arguments: work(node) gives its result.
template <auto work>
[[gnu::hot]] PyObject* method_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (no_argument(nargsf, kwnames)) {
        if (const NodePtr* n = exact_node(args[0])) return guarded([&] { return work(*n); });
    }
    return guarded_dispatcher(self, args, nargsf, kwnames);
}

PyObject* relu_of(const NodePtr& n) { return node_result(relu(n)); }
PyObject* data_of(const NodePtr& n) { return to_float(n->data).release().ptr(); }
PyObject* grad_of(const NodePtr& n) { return to_float(n->grad()).release().ptr(); }
PyObject* prev_of(const NodePtr& n) { return to_list(n->operands()).release().ptr(); }
PyObject* op_of(const NodePtr& n) { return to_str(label(n->op())).release().ptr(); }
PyObject* backward_of(const NodePtr& n) {
    backward(n);
    return Py_NewRef(Py_None);
}

// --- Number slots.
//
// The interpreter calls a type's slot with the operands in their written order; a Node
// slot runs either because the left operand is a Node (it may answer for the right one
// too) or, after the left operand's own slot declined, because the right one is. The
// generic slot CPython fills for a class with `__add__` in its dictionary looks the
// methods up and calls them; these slots do what it would have done, except that the
// common operands are taken directly. A Python subclass of Node keeps the generic slot.

// The special methods' names, interned when the slots are installed.
struct Names {
    PyObject* add;
    PyObject* radd;
    PyObject* mul;
    PyObject* rmul;
    PyObject* pow;
    PyObject* rpow;
};
Names names;

// A binary slot for an operator whose Node operand comes first inside the engine
// whichever side it stood on (`+`, `*`): `op(node, other)` for a Node or a number.
template <NodePtr (*op)(const NodePtr&, const NodePtr&), PyObject* Names::*name, PyObject* Names::*rname>
[[gnu::hot]] PyObject* symmetric_slot(PyObject* left, PyObject* right) {
    if (Py_TYPE(left) == Bound<Node>::type) {
        // The left operand's own method: first its Node overload, then its number one.
        if (const NodePtr* a = exact_node(left)) {
            if (const NodePtr* b = exact_node(right)) return guarded([&] { return node_result(op(*a, *b)); });
            if (auto n = exact_number(right)) return guarded([&] { return node_result(op(*a, make_leaf(*n))); });
        }
        // The right operand's reflected method, if any, is the interpreter's next step.
        return call_special(left, names.*name, &right, 1);
    }
    // Called for the right operand, a Node, after the left operand's slot declined (or
    // where it has none): the reflected method.
    if (const NodePtr* a = exact_node(right)) {
        if (auto n = exact_number(left)) return guarded([&] { return node_result(op(*a, make_leaf(*n))); });
    }
    return call_special(right, names.*rname, &left, 1);
}

NodePtr add_nodes(const NodePtr& a, const NodePtr& b) { return add(a, b); }
NodePtr mul_nodes(const NodePtr& a, const NodePtr& b) { return mul(a, b); }

[[gnu::hot]] PyObject* power_slot(PyObject* base, PyObject* exponent, PyObject* modulus) {
    if (modulus != Py_None) {
        // Three-argument pow calls the left operand's __pow__ only, and only from its own
        // slot, as the generic slot does.
        if (Py_TYPE(base) != Bound<Node>::type) return Py_NewRef(Py_NotImplemented);
        std::array<PyObject*, 2> args{exponent, modulus};
        return call_special(base, names.pow, args.data(), 2);
    }
    if (Py_TYPE(base) == Bound<Node>::type) {
        if (const NodePtr* a = exact_node(base)) {
            if (auto n = exact_number(exponent)) return guarded([&] { return node_result(pow(*a, *n)); });
            if (const NodePtr* b = exact_node(exponent)) return guarded([&] { return node_result(pow(*a, *b)); });
        }
        return call_special(base, names.pow, &exponent, 1);
    }
    return call_special(exponent, names.rpow, &base, 1);
}

void install_direct_paths(py::handle cls) {
    names = {interned("__add__"), interned("__radd__"), interned("__mul__"),
             interned("__rmul__"), interned("__pow__"), interned("__rpow__")};
    // Filled last by pybind11's registration of the methods (CPython's generic slots); no
    // other slot of the class is touched.
    replace_number_slot(cls, &PyNumberMethods::nb_add, symmetric_slot<add_nodes, &Names::add, &Names::radd>);
    replace_number_slot(cls, &PyNumberMethods::nb_multiply, symmetric_slot<mul_nodes, &Names::mul, &Names::rmul>);
    replace_number_slot(cls, &PyNumberMethods::nb_power, power_slot);
    install_dealloc<Node>(cls);
    replace_entry(cls, "backward", method_entry<backward_of>);
    replace_entry(cls, "relu", method_entry<relu_of>);
    replace_entry(cls, "data", method_entry<data_of>);
    replace_entry(cls, "grad", method_entry<grad_of>);
    replace_entry(cls, "prev", method_entry<prev_of>);
    replace_entry(cls, "op", method_entry<op_of>);
}

// --- Refusals of subtraction and division with a number: a note with the idiom that
// does it; of the constructor, a note on what a Node is made from. Not direct paths:
// taken whatever DirectPaths says.

struct Idiom {
    const char* method;
    std::string_view note;
};
// A page that every installed package can show.
constexpr std::string_view kGuide =
    "See the guide: python -m quillon guide numbers (\"Numbers in subtraction, division and powers\" in "
    "\"Coming from PyTorch\")";
constexpr Idiom kSub{"__sub__",
                     "A Node subtracts only a Node: for n - c with a number c, write n + -c, or make the "
                     "number a Node first: n - Node(c).\n"};
constexpr Idiom kRsub{"__rsub__",
                      "A Node is subtracted only from a Node: for c - n with a number c, write -n + c, or "
                      "make the number a Node first: Node(c) - n.\n"};
constexpr Idiom kTruediv{"__truediv__",
                         "A Node divides only by a Node: for n / c with a number c, write n * (1 / c), or make "
                         "the number a Node first: n / Node(c). NumPy's mean of nodes divides their sum by a "
                         "count this way: write sum(nodes) * (1 / len(nodes)) instead.\n"};
constexpr Idiom kRtruediv{"__rtruediv__",
                          "A Node divides only a Node: for c / n with a number c, make the number a Node "
                          "first: Node(c) / n.\n"};

// A value that the number overloads of + and * take (a Node is none).
bool is_number(PyObject* v) { return PyNumber_Check(v) && !PyComplex_Check(v); }

template <const Idiom& idiom>
[[gnu::hot]] PyObject* noted_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    // A call with no number to note, a Node's above all, is handed on as it is.
    if (PyVectorcall_NARGS(nargsf) != 2 || Py_TYPE(args[1]) == Bound<Node>::type || !is_number(args[1])) {
        return guarded_dispatcher(self, args, nargsf, kwnames);
    }
    PyObject* result = guarded_dispatcher(self, args, nargsf, kwnames);
    if (result == nullptr) add_refusal_note(idiom.method, idiom.note, kGuide);
    return result;
}

constexpr std::string_view kInitNote =
    "A Node is made from one number: Node(2.0), or Node(float(text)) for a number written as text. It "
    "has no name: quillon.graph.draw(root, names={\"a\": a}) names the nodes of a drawing.";

template <Entry entry>
[[gnu::hot]] PyObject* noted_init(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    PyObject* result = entry(self, args, nargsf, kwnames);
    if (result == nullptr) add_refusal_note("__init__", kInitNote, "");
    return result;
}

}  // namespace

void bind_node(py::module_& m, DirectPaths direct) {
    auto cls = py::class_<Node, NodePtr>(m, "Node", py::custom_type_setup(checked_instances))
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
        // The rest raise TypeError themselves: numbers are refused on either side, with a
        // note (noted_entry).
        .def("__neg__", [](const NodePtr& a) { return neg(live(a)); })
        .def("__sub__", [](const NodePtr& a, const NodePtr& b) { return sub(live(a), live(b)); })
        .def("__rsub__", [](const NodePtr& a, const NodePtr& b) { return sub(live(b), live(a)); })
        .def("__pow__", [](const NodePtr& a, float n) { return pow(live(a), n); })
        .def("__pow__", [](const NodePtr& a, const NodePtr& b) { return pow(live(a), live(b)); })
        .def("__truediv__", [](const NodePtr& a, const NodePtr& b) { return div(live(a), live(b)); })
        .def("__rtruediv__", [](const NodePtr& a, const NodePtr& b) { return div(live(b), live(a)); });
    check_class<Node>(cls);
    guard_calls(cls);
    replace_entry(cls, kSub.method, noted_entry<kSub>);
    replace_entry(cls, kRsub.method, noted_entry<kRsub>);
    replace_entry(cls, kTruediv.method, noted_entry<kTruediv>);
    replace_entry(cls, kRtruediv.method, noted_entry<kRtruediv>);
    replace_entry(cls, "__init__", direct == DirectPaths::on ? noted_init<init_entry> : noted_init<guarded_dispatcher>);
    if (direct == DirectPaths::on) install_direct_paths(cls);
}

}  // namespace quillon::bindings
