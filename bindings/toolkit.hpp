// What every class's Python face uses, whatever the class: the checks of a class once
// registered, exact-type checks, the one translation of C++ errors to Python errors,
// guarded and replaced method entries, the instance life cycle, and results as new
// Python objects (toolkit.cpp, refusals.cpp). pybind11's internals only through
// pybind11_internals.hpp; no class of quillon's is named here.
//
// Python objects are made so that running out of memory raises MemoryError. pybind11
// 3.1's own paths crash instead: it does not check the instance allocation, it frees a
// value whose registration failed with a plain `delete` (wrong for a block of
// allocate_shared), it sets up the holder of `py::init<Args...>` outside its exception
// handling (std::terminate), it builds the messages of a call no overload accepts and of
// a class without a constructor outside it too, and its list and number conversions turn
// an allocation failure into TypeError. checked_instances, shared_init, guard_calls and
// the result conversions take those paths instead. A list result that cannot be made
// keeps its documented RuntimeError "Could not allocate list object!".
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/typing.h>

#include "bindings/pybind11_internals.hpp"

namespace quillon::bindings {

namespace py = pybind11;

// An argument that is an instance with no object behind it: made by `Cls.__new__(Cls)`
// without `__init__`, or left so by an `__init__` that failed. The holder casters raise
// it; its translator (quillon.cpp) turns it into TypeError.
struct UninitialisedInstance : std::exception {
    const char* what() const noexcept override {
        return "_quillon object is not initialised: it was made by __new__ without __init__; "
               "create it by calling its class";
    }
};

// --- A registered class.

// The Python class registered for C: recorded once, by check_class at import, and only
// read after.
template <class C>
struct Bound {
    static inline const internals::TypeInfo* info = nullptr;
    static inline PyTypeObject* type = nullptr;
};

// Records cls as C's class, after checking what the direct paths and the instance life
// cycle assume of its layout: ImportError with what differs.
template <class C>
void check_class(py::handle cls) {
    const internals::TypeInfo* info = internals::registered_type(typeid(C));
    if (const std::string differs = internals::layout_mismatch<C>(info); !differs.empty()) {
        throw py::import_error("_quillon." + std::string(py::str(cls.attr("__name__"))) +
                               ": pybind11's layout differs from the one this module was written for: " + differs);
    }
    Bound<C>::info = info;
    Bound<C>::type = internals::python_type(info);
}

// Whether a class's direct paths are taken: on, unless the interpreter was started with
// `-X _quillon_no_direct_paths` (read once, at import), so that a test can compare them
// with pybind11's dispatcher. Either way every call gives the same result.
enum class DirectPaths : bool { off, on };
DirectPaths direct_paths_at_import();

// --- Exact types.

// The held object of an instance of exactly C's class whose `__init__` has run, or null:
// anything else (a subclass, a stand-in, an instance made by `__new__` alone) goes to
// pybind11, which refuses or accepts it by its own rules.
template <class C>
const std::shared_ptr<C>* exact(PyObject* o) {
    if (Py_TYPE(o) != Bound<C>::type) return nullptr;
    const std::shared_ptr<C>* p = internals::constructed_holder<C>(o, Bound<C>::info);
    return p != nullptr && *p ? p : nullptr;
}

// A list or tuple of such instances, as a list argument of them would load it; nothing
// for anything else. May throw std::bad_alloc.
template <class List>
std::optional<List> exact_items(PyObject* seq) {
    using C = typename List::value_type::element_type;
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return std::nullopt;
    // Nothing below runs Python code, so the list cannot change while it is read.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (exact<C>(items[i]) == nullptr) return std::nullopt;
    }
    List list;
    list.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) list.push_back(*exact<C>(items[i]));
    return list;
}

// A number of exact type float or int, converted as a float parameter converts it
// (PyFloat_AsDouble, then rounded to float); nothing for other types, or an int too
// large for a double (pybind11 then refuses it itself). Inline: every number slot and
// entry reads one on its common path.
inline std::optional<float> exact_number(PyObject* o) {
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

// The single positional argument after self, or null when there are more, fewer or keywords.
inline PyObject* only_argument(PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != 2) return nullptr;
    return args[1];
}
inline bool no_argument(std::size_t nargsf, PyObject* kwnames) {
    return kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 1;
}

// --- Errors.

// The Python error for the C++ exception being handled (call it in a catch block), on
// every path into the module: pybind11's translation, as every bound function's errors
// get it, so that a direct path says what its bound twin says; a Python error is
// restored as it is. Where the translation itself fails (it allocates), MemoryError.
void raise_python_error();

// Runs work() (a new reference, or null with the Python error set), with whatever it
// throws turned into the Python error by raise_python_error.
template <class F>
PyObject* guarded(F&& work) {
    try {
        return std::forward<F>(work)();
    } catch (...) {
        raise_python_error();
        return nullptr;
    }
}

// Raises the pending Python error as a C++ exception; MemoryError as std::bad_alloc.
[[noreturn]] void throw_python_error();

// --- Method entries.

// A bound function's method entry (METH_FASTCALL | METH_KEYWORDS).
using Entry = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

// For the TypeError that pybind11's dispatcher raised (pending) for a call that no overload
// accepts: cuts each argument's text form short in its "Invoked with:" line (refusals.cpp).
void explain_refusal(PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept;

// pybind11's dispatcher, guarded: what escapes it (it builds the message of a call that
// no overload accepts outside its own exception handling) becomes a Python error rather
// than an abort, and that message gets each argument cut short (explain_refusal).
PyObject* guarded_dispatcher(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);

// Gives every bound function of cls the guarded dispatcher. pybind11 gives each bound
// function (with its overloads) a method entry of its own; one with other flags than
// pybind11's is an ImportError.
void guard_calls(py::handle cls);

// Puts `entry` in the place of the guarded dispatcher in the method entry of cls.name;
// entry hands every call it does not take to guarded_dispatcher itself. ImportError
// where the entry is not a guarded one with pybind11's flags.
void replace_entry(py::handle cls, const char* name, Entry entry);

// Sets a number slot of cls that CPython filled for its special method; ImportError
// where it has none.
void replace_number_slot(py::handle cls, binaryfunc PyNumberMethods::*slot, binaryfunc f);
void replace_number_slot(py::handle cls, ternaryfunc PyNumberMethods::*slot, ternaryfunc f);

// self's special method `name` called with args, looked up on its type and bound as
// CPython's generic slots do it; NotImplemented where the type has none.
PyObject* call_special(PyObject* self, PyObject* name, PyObject* const* args, std::size_t nargs);

// An interned string for the life of the process.
PyObject* interned(const char* text);

// Adds `note` followed by `guide` to the pending TypeError where it is the refusal of a
// call of `method` (refusals.cpp).
void add_refusal_note(std::string_view method, std::string_view note, std::string_view guide) noexcept;

// Adds `note` to the pending ValueError where its message is exactly `message`
// (refusals.cpp).
void add_value_error_note(std::string_view message, std::string_view note) noexcept;

// --- The instance life cycle.

// For py::custom_type_setup: when allocating an object of the class fails, pybind11 gets
// a stand-in that refuse_standin (run first by every `__init__`) turns into MemoryError.
// Only `Cls(...)` and `Cls.__new__(Cls)` may meet it: results become objects through
// to_python, which allocates for itself; a bound object returned through pybind11's own
// caster would keep the stand-in. Instances of Python subclasses are allocated by the
// interpreter itself. A class without `__init__` refuses construction without risking
// an abort.
void checked_instances(PyHeapTypeObject* type);
void refuse_standin(PyObject* self);

// An `__init__` (with internals::NewStyleConstructor) that builds the object with `make`
// and hands it over with its holder already made: pybind11 never takes ownership of a
// plain pointer, so there is nothing for it to free or set up later.
template <class C, class... A>
auto shared_init(std::shared_ptr<C> (*make)(A...)) {
    return [make](internals::ValueAndHolder& v_h, A... args) {
        refuse_standin(reinterpret_cast<PyObject*>(v_h.inst));
        internals::adopt(v_h, make(std::forward<A>(args)...));
    };
}

// A new reference, or the Python error raised as a C++ exception.
inline PyObject* checked(PyObject* object) {
    if (object == nullptr) throw_python_error();
    return object;
}

// The Python object of an object no Python object can have yet: one just made.
template <class C>
py::handle new_object(std::shared_ptr<C> value) {
    auto self = py::reinterpret_steal<py::object>(checked(PyType_GenericAlloc(Bound<C>::type, 0)));
    internals::adopt_new(self.ptr(), Bound<C>::info, std::move(value));
    return self.release();
}

// The Python object of an object: the live one if there is one, else a new one (new
// reference); None for none.
template <class C>
py::handle to_python(const std::shared_ptr<C>& value) {
    if (!value) return py::none().release();
    if (py::handle live = internals::registered_instance(value.get(), Bound<C>::info)) return live;  // a new reference
    return new_object(value);
}

// Instances of C's class made by adopt_new or shared_init released without looking the
// class up, pybind11's deallocation for any other. ImportError where the class does not
// have pybind11's deallocation, or has garbage collection or a dictionary, for which
// pybind11's has steps that release_adopted leaves out.
template <class C>
void install_dealloc(py::handle cls);

// Guards the call of every class of pybind11's (the metaclass of cls, shared with any
// other module built on the same pybind11): a class whose instances hold no bound C++
// type (pybind11's base class, a Python class derived from it alone) raises TypeError,
// where pybind11 would throw through the interpreter's frames and end the process;
// anything else is pybind11's call, guarded. ImportError where the metaclass call is not
// pybind11's.
void guard_class_calls(py::handle cls);

// --- Results, as new Python objects; a failed allocation raises MemoryError, except for
// a list itself (RuntimeError, as documented for list results).

template <class List>
py::typing::List<typename List::value_type::element_type> to_list(const List& items);
py::float_ to_float(float value);
py::int_ to_int(std::size_t value);
py::str to_str(std::string_view text);

// --- Members.
//
// Every bound member takes its objects through their shared-ownership holders, never
// as plain references or pointers. pybind11 hands a plain `C*` None as a null pointer,
// and hands a plain `C&` the raw, never-constructed storage of an instance made by
// `C.__new__(C)` without `__init__`; either way the member would run on no object.
// The holder caster refuses such an instance (UninitialisedInstance), and `live` turns
// None into the same "try the next overload" that a reference parameter gives.
template <class C>
const std::shared_ptr<C>& live(const std::shared_ptr<C>& p) {
    if (!p) throw py::reference_cast_error();
    return p;
}
template <class C>
C& held(const std::shared_ptr<C>& p) {
    return *live(p);
}

template <class R, class C, class... A>
auto member(R (C::*f)(A...)) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R { return (held(self).*f)(std::forward<A>(args)...); };
}
template <class R, class C, class... A>
auto member(R (C::*f)(A...) noexcept) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R { return (held(self).*f)(std::forward<A>(args)...); };
}
template <class R, class C, class... A>
auto member(R (C::*f)(A...) const) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R { return (held(self).*f)(std::forward<A>(args)...); };
}
template <class R, class C, class... A>
auto member(R (C::*f)(A...) const noexcept) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R { return (held(self).*f)(std::forward<A>(args)...); };
}

// --- Template definitions.

// Hot, as the direct paths that make these objects (py_node.cpp).
template <class C>
[[gnu::hot]] void release_instance(PyObject* self) {
    if (!internals::release_adopted<C>(self, Bound<C>::info)) internals::object_dealloc()(self);
}

template <class C>
void install_dealloc(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_dealloc != internals::object_dealloc() ||
        PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0) {
        throw py::import_error("_quillon: pybind11's deallocation differs from the one this module was written for");
    }
    type->tp_dealloc = release_instance<C>;
}

template <class List>
py::typing::List<typename List::value_type::element_type> to_list(const List& items) {
    PyObject* made = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (made == nullptr) {
        // The documented error of a list result that cannot be made (the operation ran).
        PyErr_Clear();
        throw std::runtime_error("Could not allocate list object!");
    }
    auto list = py::reinterpret_steal<py::typing::List<typename List::value_type::element_type>>(made);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A list's unset items are empty, so it can be released half filled.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), to_python(items[i]).ptr());
    }
    return list;
}

}  // namespace quillon::bindings
