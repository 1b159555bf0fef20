// Python objects for C++ objects, made so that running out of memory raises MemoryError
// and leaves nothing half-built behind (see bindings.hpp for the pybind11 paths avoided).

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

namespace {

// A new reference, or the Python error raised as a C++ exception.
PyObject* checked(PyObject* object) {
    if (object == nullptr) throw_python_error();
    return object;
}

// `Cls(...)` allocates through pybind11, which lays out whatever the allocator returns,
// a null pointer included. When the allocation fails it gets this stand-in instead:
// static storage, so it cannot fail, that __init__ refuses with MemoryError and the
// deallocation hands back. One is enough, as __init__ runs right after the allocation
// (the interpreter lock keeps other threads out). Only `Cls.__new__(Cls)`, which
// returns the object uninitialised, can hold it longer.
alignas(py::detail::instance) std::byte standin[sizeof(py::detail::instance)];
bool standin_taken = false;

PyObject* alloc_instance(PyTypeObject* type, Py_ssize_t items) {
    if (PyObject* self = PyType_GenericAlloc(type, items)) return self;
    if (standin_taken || items != 0 || PyType_IS_GC(type) ||
        static_cast<std::size_t>(type->tp_basicsize) != sizeof standin) {
        return nullptr;
    }
    PyErr_Clear();  // raised again by __init__
    standin_taken = true;
    std::memset(standin, 0, sizeof standin);
    return PyObject_Init(reinterpret_cast<PyObject*>(standin), type);
}

void free_instance(void* self) {
    if (self == standin) {
        standin_taken = false;
        return;
    }
    PyObject_Free(self);
}

// pybind11's make_new_instance, with the allocation checked. For the exact class only:
// a Python subclass has an allocator of its own.
py::object new_instance(PyTypeObject* type) {
    auto self = py::reinterpret_steal<py::object>(checked(PyType_GenericAlloc(type, 0)));
    reinterpret_cast<py::detail::instance*>(self.ptr())->allocate_layout();
    return self;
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
    // Not set for the garbage collector (no dynamic attributes), so the defaults these
    // replace are PyType_GenericAlloc and PyObject_Free.
    type->ht_type.tp_alloc = alloc_instance;
    type->ht_type.tp_free = free_instance;
}

void refuse_standin(const py::detail::value_and_holder& v_h) {
    if (reinterpret_cast<std::byte*>(v_h.inst) == standin) throw std::bad_alloc();
}

py::handle to_python(const NodePtr& node) {
    if (!node) return py::none().release();
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(Node));
    if (py::handle live = py::detail::find_registered_python_instance(node.get(), type)) {
        return live;
    }
    py::object self = new_instance(type->type);
    auto v_h = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(type);
    adopt(v_h, node);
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
