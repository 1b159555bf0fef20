// The package's native side: the module quillon._native, defined in this same shared
// object beside _quillon (native.cpp) and loaded by src/quillon/_native.py. Its functions
// work on networks' packed parameters directly; they run with the interpreter lock held
// throughout and never call back into Python while they change a network, so each call is
// atomic with respect to every other call and step. Refusals raise Python exceptions
// before anything changes. The helpers below read their arguments.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "bindings/toolkit.hpp"
#include "nn/mlp.hpp"

namespace quillon::bindings::native {

// The network behind an MLP or an instance of a Python subclass of it; TypeError naming
// `what` for anything else.
const MLP& network(PyObject* o, const char* what = "model");

// A Python float or int as a double, rounded to float by the caller; TypeError naming
// `what` for anything else.
double number(PyObject* o, const char* what);

// True or False; TypeError naming `what` for anything else.
bool flag(PyObject* o, const char* what);

// A one-dimensional C-contiguous float32 buffer of exactly `length` elements, held while
// this lives; ValueError naming `what` otherwise (TypeError for no buffer at all).
class FloatBuffer {
public:
    FloatBuffer(PyObject* o, std::size_t length, bool writable, const char* what);
    ~FloatBuffer() { PyBuffer_Release(&view_); }
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;

    float* data() const noexcept { return static_cast<float*>(view_.buf); }

private:
    Py_buffer view_{};
};

// Positional arguments only, exactly `count` of them; TypeError otherwise.
void expect_arguments(const char* function, Py_ssize_t nargs, Py_ssize_t count);

// The module's functions (METH_FASTCALL), listed in native.cpp.
using Function = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// native_steps.cpp: the optimisers' kernels (nn/optimiser_steps.hpp).
PyObject* parameter_count(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sgd_step(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* adam_step(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace quillon::bindings::native
