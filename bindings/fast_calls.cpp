// Direct paths for the common calls: the operators between nodes and exact floats or
// ints, the node's methods without arguments, Node(number), and the networks' calls on a
// list of nodes or a one-dimensional float32 array, step and zero_grad. Each takes the
// case it knows and hands every other call, unchanged, to pybind11's dispatcher (through
// the guard of instances.cpp) or to the interpreter's own protocol, so that whatever
// pybind11 would have refused is refused by pybind11 itself, with its own message.
//
// What a direct path does is what the bound function it stands for does once its
// overload is chosen: the same engine call, the same conversion of a number
// (PyFloat_AsDouble, then rounded to float), the same result as a registered Python
// object, errors through pybind11's translation. tests/test_fast_calls.py compares the two.

#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/bindings.hpp"
#include "engine/ops.hpp"
#include "nn/mlp.hpp"

namespace py = pybind11;

namespace quillon::bindings {

namespace {

// --- The classes, looked up once at import.

struct Classes {
    const internals::TypeInfo* node = nullptr;
    PyTypeObject* node_type = nullptr;
    const internals::TypeInfo* neuron = nullptr;
    PyTypeObject* neuron_type = nullptr;
    const internals::TypeInfo* layer = nullptr;
    PyTypeObject* layer_type = nullptr;
    const internals::TypeInfo* mlp = nullptr;
    PyTypeObject* mlp_type = nullptr;
};
Classes classes;

// The held object of an instance of exactly the class `type` whose `__init__` has run, or
// null: anything else (a subclass, a stand-in, an instance made by `__new__` alone) goes
// to pybind11, which refuses or accepts it as it always has.
template <class C>
const std::shared_ptr<C>* exact(PyObject* o, PyTypeObject* type, const internals::TypeInfo* info) {
    if (Py_TYPE(o) != type) return nullptr;
    const std::shared_ptr<C>* p = internals::constructed_holder<C>(o, info);
    return p != nullptr && *p ? p : nullptr;
}
const NodePtr* exact_node(PyObject* o) { return exact<Node>(o, classes.node_type, classes.node); }

// A number operand of exact type float or int, converted as the float parameter of the
// number overloads converts it; nothing for other types, or an int too large for a double
// (pybind11 then refuses it itself).
std::optional<float> exact_number(PyObject* o) {
    if (PyFloat_CheckExact(o)) return static_cast<float>(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o)) {
        const double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return static_cast<float>(d);
    }
    return std::nullopt;
}

// Runs a direct path's work, with errors turned into Python errors as pybind11's
// dispatcher turns them (its own translation, so that messages stay the same); where
// that translation itself fails, running out of memory is raised without it.
template <class F>
PyObject* translated(F&& work) {
    try {
        try {
            return std::forward<F>(work)();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (...) {
            internals::translate_exception();
            return nullptr;
        }
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// An operation's result: a node made just now, so that no Python object can have it yet
// (one that had a node at the same address let go of it before it was freed).
PyObject* node_result(NodePtr&& node) { return new_node_object(std::move(node)).ptr(); }

// Node's deallocation: pybind11's, with the class known in advance, for the objects
// made as above or by `Node(number)`; pybind11's own for any other.
destructor pybind11_dealloc;
void node_dealloc(PyObject* self) {
    if (!internals::release_adopted<Node>(self, classes.node)) pybind11_dealloc(self);
}

// --- Number slots.
//
// The interpreter calls a type's slot with the operands in their written order; a Node
// slot runs either because the left operand is a Node (it may answer for the right one
// too) or, after the left operand's own slot declined, because the right one is. The
// generic slot CPython fills for a class with `__add__` in its dictionary looks the
// methods up and calls them; these slots do what it would have done, except that the
// common operands are taken directly. A Python subclass of Node keeps the generic slot.

PyObject* name_add;
PyObject* name_radd;
PyObject* name_mul;
PyObject* name_rmul;
PyObject* name_pow;
PyObject* name_rpow;

// self's special method `name` called with args, looked up on its type and bound as the
// generic slots do it; NotImplemented where the type has none.
PyObject* call_special(PyObject* self, PyObject* name, PyObject* const* args, std::size_t nargs) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject* f = _PyType_Lookup(type, name);
    if (f == nullptr) return Py_NewRef(Py_NotImplemented);
    Py_INCREF(f);
    PyObject* result;
    if (PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        std::array<PyObject*, 3> all{self, nullptr, nullptr};
        for (std::size_t i = 0; i < nargs; ++i) all[i + 1] = args[i];
        result = PyObject_Vectorcall(f, all.data(), nargs + 1, nullptr);
    } else if (descrgetfunc get = Py_TYPE(f)->tp_descr_get) {
        PyObject* bound = get(f, self, reinterpret_cast<PyObject*>(type));
        Py_DECREF(f);
        if (bound == nullptr) return nullptr;
        result = PyObject_Vectorcall(bound, args, nargs, nullptr);
        Py_DECREF(bound);
        return result;
    } else {
        result = PyObject_Vectorcall(f, args, nargs, nullptr);
    }
    Py_DECREF(f);
    return result;
}

// A binary slot for an operator whose Node operand comes first inside the engine
// whichever side it stood on (`+`, `*`): `op(node, other)` for a Node or a number.
template <NodePtr (*op)(const NodePtr&, const NodePtr&), PyObject** name, PyObject** rname>
PyObject* symmetric_slot(PyObject* left, PyObject* right) {
    if (Py_TYPE(left) == classes.node_type) {
        // The left operand's own method: first its Node overload, then its number one.
        if (const NodePtr* a = exact_node(left)) {
            if (const NodePtr* b = exact_node(right)) {
                return translated([&] { return node_result(op(*a, *b)); });
            }
            if (auto n = exact_number(right)) {
                return translated([&] { return node_result(op(*a, make_leaf(*n))); });
            }
        }
        // The right operand's reflected method, if any, is the interpreter's next step.
        return call_special(left, *name, &right, 1);
    }
    // Called for the right operand, a Node, after the left operand's slot declined (or
    // where it has none): the reflected method.
    if (const NodePtr* a = exact_node(right)) {
        if (auto n = exact_number(left)) {
            return translated([&] { return node_result(op(*a, make_leaf(*n))); });
        }
    }
    return call_special(right, *rname, &left, 1);
}

NodePtr add_nodes(const NodePtr& a, const NodePtr& b) { return add(a, b); }
NodePtr mul_nodes(const NodePtr& a, const NodePtr& b) { return mul(a, b); }

PyObject* power_slot(PyObject* base, PyObject* exponent, PyObject* modulus) {
    if (modulus != Py_None) {
        // Three-argument pow calls the left operand's __pow__ only, and only from its own
        // slot, as the generic slot does.
        if (Py_TYPE(base) != classes.node_type) return Py_NewRef(Py_NotImplemented);
        std::array<PyObject*, 2> args{exponent, modulus};
        return call_special(base, name_pow, args.data(), 2);
    }
    if (Py_TYPE(base) == classes.node_type) {
        if (const NodePtr* a = exact_node(base)) {
            if (auto n = exact_number(exponent)) {
                return translated([&] { return node_result(pow(*a, *n)); });
            }
            if (const NodePtr* b = exact_node(exponent)) {
                return translated([&] { return node_result(pow(*a, *b)); });
            }
        }
        return call_special(base, name_pow, &exponent, 1);
    }
    return call_special(exponent, name_rpow, &base, 1);
}

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;  // kept for the life of the process
}

// --- Method entries.
//
// pybind11 gives each bound function a method entry of its own (guard_calls relies on
// the same); the direct path takes its place there and keeps the entry it replaced, the
// guarded dispatcher, for every call it does not take.

using Entry = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

enum Method : std::size_t {
    node_init, node_backward, node_relu, node_data, node_grad, node_prev, node_op,
    neuron_call, layer_call, mlp_call, mlp_step, module_zero_grad, method_count
};
std::array<Entry, method_count> dispatchers{};

// The single positional argument after self, or null when there are more, fewer or keywords.
PyObject* only_argument(PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != 2) return nullptr;
    return args[1];
}
bool no_argument(std::size_t nargsf, PyObject* kwnames) {
    return kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 1;
}

template <Method m>
PyObject* to_dispatcher(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return dispatchers[m](self, args, nargsf, kwnames);
}

// A node method without arguments: work(node) gives its result.
template <Method m, class F>
PyObject* node_method(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                      F work) {
    if (no_argument(nargsf, kwnames)) {
        if (const NodePtr* n = exact_node(args[0])) return translated([&] { return work(*n); });
    }
    return to_dispatcher<m>(self, args, nargsf, kwnames);
}

PyObject* relu_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return node_method<node_relu>(self, args, nargsf, kwnames,
                                  [](const NodePtr& n) { return node_result(relu(n)); });
}
PyObject* data_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return node_method<node_data>(self, args, nargsf, kwnames,
                                  [](const NodePtr& n) { return to_float(n->data).release().ptr(); });
}
PyObject* grad_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return node_method<node_grad>(self, args, nargsf, kwnames,
                                  [](const NodePtr& n) { return to_float(n->grad()).release().ptr(); });
}
PyObject* prev_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return node_method<node_prev>(self, args, nargsf, kwnames,
                                  [](const NodePtr& n) { return to_list(n->operands()).release().ptr(); });
}
PyObject* op_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return node_method<node_op>(self, args, nargsf, kwnames,
                                [](const NodePtr& n) { return to_str(label(n->op())).release().ptr(); });
}
PyObject* backward_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return node_method<node_backward>(self, args, nargsf, kwnames, [](const NodePtr& n) {
        backward(n);
        return Py_NewRef(Py_None);
    });
}

// Node(number): the instance of exactly Node that the class call made, not yet
// initialised (pybind11 ignores a second __init__; its dispatcher says so).
PyObject* init_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyObject* value = only_argument(args, nargsf, kwnames); value != nullptr && Py_TYPE(args[0]) == classes.node_type) {
        auto v_h = internals::value_and_holder(args[0], classes.node);
        if (!v_h.instance_registered()) {
            if (auto n = exact_number(value)) {
                return translated([&] {
                    refuse_standin(args[0]);
                    internals::adopt_new(args[0], classes.node, make_leaf(*n));
                    return Py_NewRef(Py_None);
                });
            }
        }
    }
    return to_dispatcher<node_init>(self, args, nargsf, kwnames);
}

// A list or tuple of initialised objects of exactly Node, as the node-list argument
// would load it; nothing for anything else.
std::optional<NodeList> exact_nodes(PyObject* seq) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return std::nullopt;
    // Nothing below runs Python code, so the list cannot change while it is read.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (exact_node(items[i]) == nullptr) return std::nullopt;
    }
    NodeList nodes;
    nodes.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) nodes.push_back(*exact_node(items[i]));
    return nodes;
}

template <Method m, class C>
PyObject* network_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                       PyTypeObject* type, const internals::TypeInfo* info) {
    if (PyObject* x = only_argument(args, nargsf, kwnames)) {
        if (const auto* net = exact<C>(args[0], type, info)) {
            if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
                PyObject* result = translated([&]() -> PyObject* {
                    std::optional<NodeList> nodes = exact_nodes(x);
                    if (!nodes) return nullptr;
                    const ReleaseSlots release;
                    if constexpr (std::is_same_v<C, Neuron>) {
                        return to_python((**net)(*nodes)).ptr();
                    } else {
                        return to_list((**net)(std::move(*nodes))).release().ptr();
                    }
                });
                if (result != nullptr || PyErr_Occurred()) return result;
            } else if constexpr (std::is_same_v<C, MLP>) {
                // A one-dimensional float32 array that is not empty: the list overload refuses
                // it at its first element, the array overload takes it as it is.
                ArrayView v;
                if (internals::float32_vector(x, v)) {
                    return translated([&] {
                        const ReleaseSlots release;
                        return to_list((**net)(v)).release().ptr();
                    });
                }
            }
        }
    }
    return to_dispatcher<m>(self, args, nargsf, kwnames);
}

PyObject* neuron_call_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return network_call<neuron_call, Neuron>(self, args, nargsf, kwnames, classes.neuron_type, classes.neuron);
}
PyObject* layer_call_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return network_call<layer_call, Layer>(self, args, nargsf, kwnames, classes.layer_type, classes.layer);
}
PyObject* mlp_call_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return network_call<mlp_call, MLP>(self, args, nargsf, kwnames, classes.mlp_type, classes.mlp);
}

PyObject* step_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyObject* lr = only_argument(args, nargsf, kwnames)) {
        if (const auto* net = exact<MLP>(args[0], classes.mlp_type, classes.mlp)) {
            if (auto n = exact_number(lr)) {
                return translated([&] {
                    (*net)->step(*n);
                    return Py_NewRef(Py_None);
                });
            }
        }
    }
    return to_dispatcher<mlp_step>(self, args, nargsf, kwnames);
}

template <class C>
bool zero_grad_of(PyObject* o, PyTypeObject* type, const internals::TypeInfo* info, PyObject*& result) {
    const auto* net = exact<C>(o, type, info);
    if (net == nullptr) return false;
    result = translated([&] {
        (*net)->zero_grad();
        return Py_NewRef(Py_None);
    });
    return true;
}

PyObject* zero_grad_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (no_argument(nargsf, kwnames)) {
        PyObject* result = nullptr;
        if (zero_grad_of<MLP>(args[0], classes.mlp_type, classes.mlp, result) ||
            zero_grad_of<Layer>(args[0], classes.layer_type, classes.layer, result) ||
            zero_grad_of<Neuron>(args[0], classes.neuron_type, classes.neuron, result)) {
            return result;
        }
    }
    return to_dispatcher<module_zero_grad>(self, args, nargsf, kwnames);
}

// Puts `entry` in the place of the dispatcher in the method entry of cls.name.
void replace_entry(py::handle cls, const char* name, Method m, Entry entry) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* f = PyDict_GetItemString(type->tp_dict, name);  // borrowed
    if (f != nullptr && PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    if (f == nullptr || !PyCFunction_Check(f)) throw py::import_error(std::string("no bound function ") + name);
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    dispatchers[m] = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(def->ml_meth));
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

void fast_calls(py::module_& m) {
    const auto type_of = [](const std::type_info& t, const internals::TypeInfo*& info, PyTypeObject*& type) {
        info = internals::registered_type(t);
        type = internals::python_type(info);
    };
    type_of(typeid(Node), classes.node, classes.node_type);
    type_of(typeid(Neuron), classes.neuron, classes.neuron_type);
    type_of(typeid(Layer), classes.layer, classes.layer_type);
    type_of(typeid(MLP), classes.mlp, classes.mlp_type);

    name_add = intern("__add__");
    name_radd = intern("__radd__");
    name_mul = intern("__mul__");
    name_rmul = intern("__rmul__");
    name_pow = intern("__pow__");
    name_rpow = intern("__rpow__");
    // Written last by pybind11's registration of the methods (CPython's generic slots);
    // no other slot of the class is touched.
    PyNumberMethods* number = classes.node_type->tp_as_number;
    number->nb_add = symmetric_slot<add_nodes, &name_add, &name_radd>;
    number->nb_multiply = symmetric_slot<mul_nodes, &name_mul, &name_rmul>;
    number->nb_power = power_slot;
    // Not for a class the garbage collector tracks or with a dictionary: pybind11's
    // deallocation has steps for those that release_adopted leaves out.
    if (!PyType_HasFeature(classes.node_type, Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT) &&
        classes.node_type->tp_dictoffset == 0) {
        pybind11_dealloc = classes.node_type->tp_dealloc;
        classes.node_type->tp_dealloc = node_dealloc;
    }

    const py::handle node = m.attr("Node");
    replace_entry(node, "__init__", node_init, init_entry);
    replace_entry(node, "backward", node_backward, backward_entry);
    replace_entry(node, "relu", node_relu, relu_entry);
    replace_entry(node, "data", node_data, data_entry);
    replace_entry(node, "grad", node_grad, grad_entry);
    replace_entry(node, "prev", node_prev, prev_entry);
    replace_entry(node, "op", node_op, op_entry);
    replace_entry(m.attr("Neuron"), "__call__", neuron_call, neuron_call_entry);
    replace_entry(m.attr("Layer"), "__call__", layer_call, layer_call_entry);
    replace_entry(m.attr("MLP"), "__call__", mlp_call, mlp_call_entry);
    replace_entry(m.attr("MLP"), "step", mlp_step, step_entry);
    replace_entry(m.attr("Module"), "zero_grad", module_zero_grad, zero_grad_entry);
}

}  // namespace quillon::bindings
