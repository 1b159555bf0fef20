// The module quillon._native: a second module of this shared object (PEP 489's "multiple
// modules in one library"), so that it shares every process-wide state with _quillon
// (the node allocator, the result slots, the classes' registrations) and registers
// nothing on _quillon itself. The package loads it with ExtensionFileLoader from
// _quillon's own file, after importing _quillon; see docs/design.md.

#include "bindings/native.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/bindings.hpp"

namespace quillon::bindings::native {

// Two different refusals: an object of another type is a TypeError, while one of the right type
// that holds no network (a subclass whose __init__ never reached the base, say) is
// UninitialisedInstance. The reference returned is borrowed from the Python object's holder, so
// the caller must keep that object alive while using it.
const MLP& network(PyObject* o, const char* what) {
    PyTypeObject* type = Bound<MLP>::type;
    if (!PyObject_TypeCheck(o, type))
        throw py::type_error(std::string(what) + " must be an MLP, not " + Py_TYPE(o)->tp_name);
    const std::shared_ptr<MLP>* held = internals::constructed_holder<MLP>(o, Bound<MLP>::info);
    if (held == nullptr || !*held) throw UninitialisedInstance();
    return **held;
}

double number(PyObject* o, const char* what) {
    // bool is a subclass of int, so PyLong_Check alone would let True through as 1.0; it has to be
    // excluded first.
    if (PyBool_Check(o) || !(PyFloat_Check(o) || PyLong_Check(o)))
        throw py::type_error(std::string(what) + " must be a float, not " + Py_TYPE(o)->tp_name);
    const double d = PyFloat_AsDouble(o);
    // -1.0 is both a legitimate value and the error marker, so only a pending exception tells them
    // apart: -1 is returned as it is, 10**400 raises OverflowError.
    if (d == -1.0 && PyErr_Occurred()) throw_python_error();  // an int beyond the double range
    return d;
}

bool flag(PyObject* o, const char* what) {
    if (!PyBool_Check(o)) throw py::type_error(std::string(what) + " must be a bool, not " + Py_TYPE(o)->tp_name);
    // True and False are singletons, so identity is enough once the type is known; 1 and 0 were
    // refused above.
    return o == Py_True;
}

// A constructor that throws never runs the destructor, so each refusal after PyObject_GetBuffer
// succeeds must release the view itself. Once construction completes, the destructor does it.
Buffer::Buffer(PyObject* o, const char* what, Kind kind, bool writable, int ndim,
               std::optional<std::size_t> length) {
    // Built before the buffer is taken, so a failed allocation here has no view to leak. It reads,
    // for example, "m must be a C-contiguous, writable float32 array of 12 elements".
    const std::string wanted = std::string(what) + " must be a C-contiguous" + (writable ? ", writable " : " ") +
                               kind.name + " array of " +
                               (length ? std::to_string(*length) + " elements" : std::to_string(ndim) + " dimensions");
    if (!PyObject_CheckBuffer(o)) throw py::value_error(wanted + ", not " + Py_TYPE(o)->tp_name);
    // Without PyBUF_FORMAT the exporter leaves format null, and every array would fail the kind
    // check below.
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, &view_, flags) != 0) {
        // Running out of memory stays a MemoryError; any other failure, such as a read-only array
        // asked for as writable, becomes the ValueError.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
        PyErr_Clear();
        throw py::value_error(wanted);
    }
    const char format[2] = {kind.format, '\0'};
    // The whole format string must match, so "<f" is refused even where its bytes are the same as
    // those of "f".
    const bool same_kind = view_.itemsize == 4 && view_.format != nullptr && std::strcmp(view_.format, format) == 0;
    // An array over bytes may start anywhere: the elements are read as floats in place.
    const bool aligned = reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(float) == 0;
    // The order matters: shape[0] is read only once the number of dimensions is known to match.
    const bool fits = same_kind && aligned && view_.ndim == ndim &&
                      (!length || view_.shape[0] == static_cast<Py_ssize_t>(*length));
    if (!fits) {
        // What the message needs, read before the buffer is let go (building it allocates).
        const int got_ndim = view_.ndim;
        // A 0-dimensional buffer has no shape entry to read.
        const Py_ssize_t got_length = got_ndim > 0 ? view_.shape[0] : 0;
        // The protocol reads a null format as "B". The text is copied because it belongs to the
        // exporter; at most 7 characters are taken, so the last byte stays the terminator.
        char got_format[8] = "B";
        if (view_.format != nullptr) std::strncpy(got_format, view_.format, sizeof got_format - 1);
        PyBuffer_Release(&view_);
        // Only the first mismatch is named: a 2-d float64 array given for a 1-d float32 one
        // reports "2 dimensions". The last case is reached only when a required length differs.
        const std::string got = got_ndim != ndim ? std::to_string(got_ndim) + " dimensions"
                                : !same_kind     ? std::string("elements of format '") + got_format + "'"
                                : !aligned       ? std::string("elements not aligned in memory")
                                                 : std::to_string(got_length) + " elements";
        throw py::value_error(wanted + ", got " + got);
    }
}

// Must come before any args[i] is read, since the array holds just nargs positional entries.
void expect_arguments(const char* function, Py_ssize_t nargs, Py_ssize_t count) {
    if (nargs != count) {
        throw py::type_error(std::string(function) + "() takes " + std::to_string(count) +
                             " positional arguments but " + std::to_string(nargs) + " were given");
    }
}

namespace {

// Runs when the module object is executed, not in PyInit__native; returning -1 with an exception
// set makes the import fail.
int exec_native(PyObject*) {
    // The classes must be registered already: the package imports _quillon first.
    if (Bound<MLP>::type == nullptr) {
        PyErr_SetString(PyExc_ImportError, "quillon._native needs _quillon imported first");
        return -1;
    }
    // The slot below declares the same limit, but an interpreter created without the
    // multiple-interpreters check ignores it, so it is tested here too.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module quillon._native does not support loading in subinterpreters");
        return -1;
    }
    return 0;
}

// The detour through void (*)() avoids a function-type cast warning. METH_FASTCALL tells the
// interpreter the real signature, so flag and function must agree.
PyCFunction as_function(Function f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// Function objects keep pointing into this table, hence static storage. Plain METH_FASTCALL makes
// the interpreter refuse keyword arguments itself.
PyMethodDef native_methods[] = {
    {"parameter_count", as_function(parameter_count), METH_FASTCALL,
     "parameter_count(model) -> int: the number of parameters, in parameters() order."},
    {"sgd_step", as_function(sgd_step), METH_FASTCALL,
     "sgd_step(model, buf, lr, momentum, dampening_factor, weight_decay, nesterov, first) -> bool"},
    {"adam_step", as_function(adam_step), METH_FASTCALL,
     "adam_step(model, m, v, step_size, bc2_sqrt, eps, c1, beta2, c2, weight_decay, decay) -> bool"},
    {"shape", as_function(shape), METH_FASTCALL,
     "shape(model) -> list[tuple[int, int]]: (inputs, outputs) of every layer."},
    {"values", as_function(values), METH_FASTCALL,
     "values(model) -> float32 array: every parameter's value, in parameters() order."},
    {"grads", as_function(grads), METH_FASTCALL,
     "grads(model) -> float32 array: every parameter's gradient, in parameters() order."},
    {"write", as_function(write), METH_FASTCALL,
     "write(model, values): every parameter's value (-0.0 as +0.0), every gradient 0."},
    {"seed", as_function(seed), METH_FASTCALL,
     "seed(model, seeds): each neuron's weights drawn from its uint32 seed, biases and gradients 0."},
    {"evaluate", as_function(evaluate), METH_FASTCALL,
     "evaluate(model, x) -> float32 array: the outputs for every row of the 2-d float32 array x."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_MOD_GIL_USED keeps the lock enabled on free-threaded builds, which the atomicity of each call
// depends on.
PyModuleDef_Slot native_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_native)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

}  // namespace

}  // namespace quillon::bindings::native

// The definition is built once per process, on the first load, as _quillon's is.
PyMODINIT_FUNC PyInit__native() {
    using namespace quillon::bindings::native;
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        "quillon._native",
        "The native side of the quillon package (private): packed parameters, optimiser steps, "
        "batched evaluation.",
        0,
        native_methods,
        native_slots,
        nullptr,
        nullptr,
        nullptr,
    };
    // Returns the definition rather than a module: the interpreter creates the module from it and
    // then runs the slots.
    return PyModuleDef_Init(&definition);
}
