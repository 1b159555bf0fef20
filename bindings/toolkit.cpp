// The class-agnostic toolkit (toolkit.hpp): errors, method entries, allocation stand-ins
// and result conversions.

#include "bindings/toolkit.hpp"

#include <array>
#include <cstring>
#include <new>
#include <string>

namespace quillon::bindings {

// --- Errors.

void raise_python_error() {
    try {
        try {
            throw;
        } catch (py::error_already_set& e) {
            e.restore();
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (...) {
            internals::translate_exception();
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
}

void throw_python_error() {
    // pybind11 would fetch and inspect a MemoryError, allocating as it goes, and report
    // what fails on the way as an ignored exception. The C++ one reaches Python as the
    // same MemoryError, through the translation every bad_alloc takes.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    throw py::error_already_set();
}

DirectPaths direct_paths_at_import() {
    // An interpreter option rather than an environment variable: it reaches the one
    // process it is given to, never its children or a user's whole session.
    PyObject* options = PySys_GetXOptions();  // borrowed
    if (options == nullptr) throw_python_error();
    PyObject* off = PyDict_GetItemWithError(options, py::str("_quillon_no_direct_paths").ptr());  // borrowed
    if (off == nullptr && PyErr_Occurred()) throw_python_error();
    return off == nullptr ? DirectPaths::on : DirectPaths::off;
}

// --- Method entries.

PyObject* guarded_dispatcher(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    try {
        PyObject* result = internals::dispatch(self, args, nargsf, kwnames);
        if (result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) explain_refusal(args, nargsf, kwnames);
        return result;
    } catch (...) {
        raise_python_error();
        return nullptr;
    }
}

namespace {

PyCFunction as_method(Entry entry) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)); }

// The method entry of a bound function found in a class's dictionary, or null.
PyMethodDef* method_entry(PyObject* f) {
    if (f != nullptr && PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    if (f == nullptr || !PyCFunction_Check(f)) return nullptr;
    return reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
}

std::string class_name(py::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name; }

}  // namespace

void guard_calls(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const auto members = py::reinterpret_borrow<py::dict>(type->tp_dict);
    for (const auto& item : members) {
        PyMethodDef* def = method_entry(item.second.ptr());
        if (def == nullptr || def->ml_meth != internals::dispatcher_method()) continue;
        if (def->ml_flags != internals::kDispatcherFlags) {
            throw py::import_error(class_name(cls) + "." + std::string(py::str(item.first)) +
                                   ": pybind11's method entry has other flags than this module was written for");
        }
        def->ml_meth = as_method(&guarded_dispatcher);
    }
}

void replace_entry(py::handle cls, const char* name, Entry entry) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyMethodDef* def = method_entry(PyDict_GetItemString(type->tp_dict, name));  // borrowed
    const std::string where = class_name(cls) + "." + name;
    if (def == nullptr) throw py::import_error(where + ": no bound function");
    if (def->ml_meth != as_method(&guarded_dispatcher)) {
        throw py::import_error(where + ": not a guarded bound function");
    }
    if (def->ml_flags != internals::kDispatcherFlags) {
        throw py::import_error(where + ": pybind11's method entry has other flags than this module was written for");
    }
    def->ml_meth = as_method(entry);
}

namespace {

template <class F>
void replace_slot(py::handle cls, F PyNumberMethods::*slot, F f) {
    PyNumberMethods* number = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_number;
    if (number == nullptr || number->*slot == nullptr) {
        throw py::import_error(class_name(cls) + ": no number slot where CPython fills one for its special method");
    }
    number->*slot = f;
}

}  // namespace

void replace_number_slot(py::handle cls, binaryfunc PyNumberMethods::*slot, binaryfunc f) {
    replace_slot(cls, slot, f);
}
void replace_number_slot(py::handle cls, ternaryfunc PyNumberMethods::*slot, ternaryfunc f) {
    replace_slot(cls, slot, f);
}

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

PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;  // kept for the life of the process
}

// --- The instance life cycle.

namespace {

// `Cls(...)` and `Cls.__new__(Cls)` allocate through pybind11, which lays out whatever
// the allocator returns, a null pointer included. When the allocation fails it gets its
// class's stand-in instead: static storage, so it cannot fail, and immortal, so that it
// can be handed out any number of times at once (a `__float__` making a Node while
// `Node(v)` converts it, other threads while the lock is released) and is never
// deallocated. Nothing can be made of it: __init__ refuses it with MemoryError
// (refuse_standin), every member refuses it as an object that was never initialised, and
// pybind11 lays it out the same way every time. Python subclasses have an allocator of
// their own, which pybind11 does not check: a failure there still crashes.
struct Standin {
    alignas(internals::kInstanceAlign) std::byte storage[internals::kInstanceSize];
    PyTypeObject* type = nullptr;
    bool made = false;
};
std::array<Standin, 5> standins;  // one per bound class; checked_instances refuses a sixth

// Hot, as the direct paths that call it (py_node.cpp): `Node(number)` allocates here.
[[gnu::hot]] PyObject* alloc_instance(PyTypeObject* type, Py_ssize_t items) {
    if (PyObject* self = PyType_GenericAlloc(type, items)) return self;
    for (Standin& s : standins) {
        if (s.type != type) continue;
        if (items != 0) break;
        PyErr_Clear();  // raised again by __init__
        auto* self = reinterpret_cast<PyObject*>(s.storage);
        if (!s.made) {
            std::memset(s.storage, 0, sizeof s.storage);
            PyObject_Init(self, type);
            Py_SET_REFCNT(self, _Py_IMMORTAL_REFCNT);
            s.made = true;
        }
        return self;
    }
    return nullptr;
}

// pybind11's `__init__` of a class without a constructor (Module, and Python subclasses
// of it that define none), with the same message (pybind11 names the class by tp_name),
// made by the interpreter, which raises MemoryError itself where it cannot.
int no_constructor(PyObject* self, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", Py_TYPE(self)->tp_name);
    return -1;
}

}  // namespace

void checked_instances(PyHeapTypeObject* type) {
    Standin* free = nullptr;
    for (Standin& s : standins) {
        if (s.type == nullptr) {
            free = &s;
            break;
        }
    }
    if (free == nullptr) {
        throw py::import_error(std::string(type->ht_type.tp_name) +
                               ": no allocation stand-in left for it: give toolkit.cpp's `standins` one more");
    }
    free->type = &type->ht_type;
    // Not set for the garbage collector (no dynamic attributes), so the default this
    // replaces is PyType_GenericAlloc.
    type->ht_type.tp_alloc = alloc_instance;
    // Replaced by the class's own __init__, where it defines one.
    type->ht_type.tp_init = no_constructor;
}

[[gnu::hot]] void refuse_standin(PyObject* self) {
    for (const Standin& s : standins) {
        if (reinterpret_cast<const std::byte*>(self) == s.storage) throw std::bad_alloc();
    }
}

// --- Calls of a class.

namespace {

ternaryfunc metaclass_call = nullptr;  // pybind11's, replaced by checked_class_call

// `base(obj)` is how copyreg's _reduce_ex (pickle's protocols 0 and 1, __reduce__(),
// __reduce_ex__(0)) copies an object's state: refused as pickle refuses the object.
PyObject* refuse_unbound(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && PyTuple_GET_SIZE(args) == 1 &&
        PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), type)) {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    }
    return nullptr;
}

PyObject* checked_class_call(PyObject* cls, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    try {
        // The bound classes themselves (their allocator is this file's) hold their C++ type.
        if (type->tp_alloc != alloc_instance && !internals::holds_bound_type(type)) {
            return refuse_unbound(type, args, kwargs);
        }
        return metaclass_call(cls, args, kwargs);
    } catch (...) {
        raise_python_error();
        return nullptr;
    }
}

}  // namespace

void guard_class_calls(py::handle cls) {
    PyTypeObject* metaclass = Py_TYPE(cls.ptr());
    if (metaclass->tp_call == checked_class_call) return;  // an earlier import that failed later
    if (metaclass->tp_call != internals::metaclass_call()) {
        throw py::import_error(class_name(cls) +
                               ": pybind11's metaclass call differs from the one this module was written for");
    }
    metaclass_call = metaclass->tp_call;
    metaclass->tp_call = checked_class_call;
}

// --- Results.

py::float_ to_float(float value) {
    return py::reinterpret_steal<py::float_>(checked(PyFloat_FromDouble(static_cast<double>(value))));
}

py::int_ to_int(std::size_t value) { return py::reinterpret_steal<py::int_>(checked(PyLong_FromSize_t(value))); }

py::str to_str(std::string_view text) {
    return py::reinterpret_steal<py::str>(
        checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
}

}  // namespace quillon::bindings
