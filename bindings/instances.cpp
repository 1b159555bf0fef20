// Python objects for C++ objects, made so that running out of memory raises MemoryError
// and leaves nothing half-built behind (see bindings.hpp for the pybind11 paths avoided).

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "bindings/bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

namespace {

// A new reference, or the Python error raised as a C++ exception.
PyObject* checked(PyObject* object) {
    if (object == nullptr) throw_python_error();
    return object;
}

// The Python error for the C++ exception being handled. Running out of memory is raised
// without pybind11's translation, which would allocate on the way.
void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        internals::translate_exception();
    }
}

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
std::array<Standin, 5> standins;  // one per bound class

PyObject* alloc_instance(PyTypeObject* type, Py_ssize_t items) {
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
// of it that define none), with the same message, built without letting a failed
// allocation escape into the interpreter.
int no_constructor(PyObject* self, PyObject*, PyObject*) {
    try {
        const std::string message =
            internals::qualified_name(Py_TYPE(self)) + ": No constructor defined!";
        PyErr_SetString(PyExc_TypeError, message.c_str());
    } catch (...) {
        raise_current_exception();
    }
    return -1;
}

// pybind11's dispatcher builds the message of a call that no overload accepts ("incompatible
// function arguments") outside its own exception handling: running out of memory there
// would leave it as an exception no caller can catch, and the process would abort.
PyObject* guarded_dispatcher(PyObject* self, PyObject* const* args, std::size_t nargsf,
                             PyObject* kwnames) {
    try {
        PyObject* result = internals::dispatch(self, args, nargsf, kwnames);
        if (result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
            explain_refusal(args, nargsf, kwnames);
        }
        return result;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

}  // namespace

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

void checked_instances(PyHeapTypeObject* type) {
    for (Standin& s : standins) {
        if (s.type == nullptr) {
            s.type = &type->ht_type;
            break;
        }
    }
    // Not set for the garbage collector (no dynamic attributes), so the default this
    // replaces is PyType_GenericAlloc.
    type->ht_type.tp_alloc = alloc_instance;
    // Replaced by the class's own __init__, where it defines one.
    type->ht_type.tp_init = no_constructor;
}

void refuse_standin(PyObject* self) {
    for (const Standin& s : standins) {
        if (reinterpret_cast<const std::byte*>(self) == s.storage) throw std::bad_alloc();
    }
}

void guard_calls(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const auto members = py::reinterpret_borrow<py::dict>(type->tp_dict);
    for (const auto& item : members) {
        PyObject* f = item.second.ptr();
        if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
        if (!PyCFunction_Check(f)) continue;
        PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
        // pybind11 gives every bound function (with its overloads) a method entry of its own.
        if (def->ml_meth == internals::dispatcher_method())
            def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_dispatcher));
    }
}

py::handle to_python(const NodePtr& node) {
    if (!node) return py::none().release();
    static const internals::TypeInfo* const type = internals::registered_type(typeid(Node));
    if (py::handle live = internals::registered_instance(node.get(), type)) {
        return live;
    }
    return new_node_object(node);
}

py::handle new_node_object(NodePtr node) {
    static const internals::TypeInfo* const type = internals::registered_type(typeid(Node));
    auto self = py::reinterpret_steal<py::object>(checked(PyType_GenericAlloc(internals::python_type(type), 0)));
    internals::adopt_new(self.ptr(), type, std::move(node));
    return self.release();
}

py::typing::List<Node> to_list(const NodeList& nodes) {
    PyObject* made = PyList_New(static_cast<Py_ssize_t>(nodes.size()));
    if (made == nullptr) {
        // The documented error of a list result that cannot be made (the operation ran).
        PyErr_Clear();
        throw std::runtime_error("Could not allocate list object!");
    }
    auto list = py::reinterpret_steal<py::typing::List<Node>>(made);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // A list's unset items are empty, so it can be released half filled.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), to_python(nodes[i]).ptr());
    }
    return list;
}

py::float_ to_float(float value) {
    return py::reinterpret_steal<py::float_>(checked(PyFloat_FromDouble(static_cast<double>(value))));
}

py::int_ to_int(std::size_t value) {
    return py::reinterpret_steal<py::int_>(checked(PyLong_FromSize_t(value)));
}

py::str to_str(std::string_view text) {
    return py::reinterpret_steal<py::str>(checked(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
}

}  // namespace quillon::bindings
