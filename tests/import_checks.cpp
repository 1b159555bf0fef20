// _import_checks, a module of the test suite alone (make import-checks; never in a wheel):
// the checks that _quillon's import makes of pybind11's classes (toolkit.hpp), run on
// classes of this module's own, each first altered as another pybind11 would lay it out.
// run(case) gives the ImportError's message, or "" where the check passes.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bindings/toolkit.hpp"

namespace py = pybind11;
using namespace quillon::bindings;

namespace {

// A class of its own for each alteration: pybind11 ties one Python class to one C++ type, so
// changing the slots or entries of one leaves the others as they were registered.
struct Fine {
    float value = 0.0f;
};
struct Guarded {
    float value = 0.0f;
};
struct Unguarded {
    float value = 0.0f;
};
struct Dealloc {
    float value = 0.0f;
};
struct OtherDealloc {
    float value = 0.0f;
};
struct UniquelyHeld {
    float value = 0.0f;
};
struct WithDict {
    float value = 0.0f;
};
// Never given to py::class_. Its case pairs it with the Python class of Fine, so the C++ type
// asked about has no registration to be found.
struct Unregistered {
    double values[4] = {};
};
// Each N is a distinct type, as pybind11 refuses to register the same C++ type twice.
template <int N>
struct Numbered {};

// Classes 0 to N - 1 of their own type each, with the allocation stand-ins.
template <int... N>
void with_standins(const py::module_& m, std::integer_sequence<int, N...>) {
    (py::class_<Numbered<N>, std::shared_ptr<Numbered<N>>>(m, ("Numbered" + std::to_string(N)).c_str(),
                                                           py::custom_type_setup(checked_instances)),
     ...);
}

// Has the signature of a METH_FASTCALL | METH_KEYWORDS function.
PyObject* no_entry(PyObject*, PyObject* const*, std::size_t, PyObject*) { return Py_NewRef(Py_None); }
// Frees the memory alone, without destroying the C++ value or its holder. No instance of the class
// that gets it is made here.
void other_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }
// Returns null with no exception set, which Python reports as a SystemError, so no class may be
// called while this is installed.
PyObject* other_call(PyObject*, PyObject*, PyObject*) { return nullptr; }

// The handle is borrowed: the module's attribute keeps the class alive.
py::handle cls(const py::module_& m, const char* name) { return m.attr(name); }

// The method entry of cls.name, a bound function.
PyMethodDef* entry(py::handle cls, const char* name) {
    // A borrowed reference, and null for a missing name, which the next line would dereference:
    // name must be a method defined on the class itself.
    PyObject* f = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    // pybind11 wraps a method in an instancemethod object, and the C function with the PyMethodDef
    // lies inside it.
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    // This is the live definition, not a copy: a write to it changes the method for the whole
    // process.
    return reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
}

std::string message(const std::function<void()>& check) {
    try {
        check();
        return "";
    } catch (const py::import_error& e) {
        // Other exceptions pass through, so a check that fails in another way is not mistaken for
        // a refusal.
        return e.what();
    }
}

}  // namespace

PYBIND11_MODULE(_import_checks, m) {
    // Fine has __add__ and no __mul__, so nb_add is filled and nb_multiply stays null, which gives
    // the number slot cases one of each.
    py::class_<Fine, std::shared_ptr<Fine>>(m, "Fine").def(py::init<>()).def("__add__", [](Fine& self, float v) {
        return self.value + v;
    });
    py::class_<Guarded, std::shared_ptr<Guarded>>(m, "Guarded").def("f", [](Guarded&) {});
    py::class_<Unguarded, std::shared_ptr<Unguarded>>(m, "Unguarded").def("f", [](Unguarded&) {});
    py::class_<Dealloc, std::shared_ptr<Dealloc>>(m, "Dealloc");
    py::class_<OtherDealloc, std::shared_ptr<OtherDealloc>>(m, "OtherDealloc");
    // With no holder named, pybind11 uses std::unique_ptr.
    py::class_<UniquelyHeld>(m, "UniquelyHeld");
    py::class_<WithDict, std::shared_ptr<WithDict>>(m, "WithDict", py::dynamic_attr());

    // m is captured by value, a counted reference. The cases capture by reference, which holds
    // because the map and its lambdas live only as long as one call.
    m.def("run", [m](const std::string& name) {
        const std::map<std::string, std::function<void()>> cases = {
            {"layout as expected", [&] { check_class<Fine>(cls(m, "Fine")); }},
            {"layout of a unique_ptr holder", [&] { check_class<UniquelyHeld>(cls(m, "UniquelyHeld")); }},
            {"layout of an unregistered type", [&] { check_class<Unregistered>(cls(m, "Fine")); }},
            {"entries as expected", [&] { guard_calls(cls(m, "Guarded")); }},
            {"an entry with other flags",
             [&] {
                 PyMethodDef* def = entry(cls(m, "Guarded"), "f");
                 const int flags = def->ml_flags;
                 // The inner message() catches the ImportError so that the flags are put back
                 // before it is thrown again for the outer one. Left altered, they would still be
                 // there for "entries as expected" in a later call.
                 def->ml_flags = METH_VARARGS | METH_KEYWORDS;
                 const std::string got = message([&] { guard_calls(cls(m, "Guarded")); });
                 def->ml_flags = flags;
                 if (!got.empty()) throw py::import_error(got);
             }},
            {"replacing an entry that is not guarded", [&] { replace_entry(cls(m, "Unguarded"), "f", no_entry); }},
            {"replacing a missing entry", [&] { replace_entry(cls(m, "Guarded"), "g", no_entry); }},
            {"a number slot as expected",
             [&] { replace_number_slot(cls(m, "Fine"), &PyNumberMethods::nb_add, PyNumber_Add); }},
            {"a missing number slot",
             [&] { replace_number_slot(cls(m, "Fine"), &PyNumberMethods::nb_multiply, PyNumber_Multiply); }},
            {"deallocation as expected", [&] { install_dealloc<Dealloc>(cls(m, "Dealloc")); }},
            {"another deallocation",
             [&] {
                 // Not put back: no other case uses this class, and a repeated run sets the same
                 // function again.
                 reinterpret_cast<PyTypeObject*>(cls(m, "OtherDealloc").ptr())->tp_dealloc = other_dealloc;
                 install_dealloc<OtherDealloc>(cls(m, "OtherDealloc"));
             }},
            {"deallocation of a class with a dictionary", [&] { install_dealloc<WithDict>(cls(m, "WithDict")); }},
            {"another metaclass call",
             [&] {
                 // The metaclass is shared by other pybind11 classes, not Fine's alone, so its
                 // tp_call is restored before the error goes on.
                 PyTypeObject* metaclass = Py_TYPE(cls(m, "Fine").ptr());
                 const ternaryfunc call = metaclass->tp_call;
                 metaclass->tp_call = other_call;
                 const std::string got = message([&] { guard_class_calls(cls(m, "Fine")); });
                 metaclass->tp_call = call;
                 if (!got.empty()) throw py::import_error(got);
             }},
            {"the metaclass call as expected", [&] { guard_class_calls(cls(m, "Fine")); }},
            {"a class past the stand-ins",
             // There is one for each of _quillon's five classes, all free in this module.
             [&] { with_standins(m, std::make_integer_sequence<int, 6>()); }},
        };
        // at() runs before message() is entered, so an unknown case name raises std::out_of_range,
        // an IndexError in Python, and never reads as a passed check.
        return message(cases.at(name));
    });
}
