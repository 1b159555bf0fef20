// The package's native side: the module quillon._native, defined in this same shared
// object beside _quillon (native.cpp) and loaded by src/quillon/_native.py. Its functions
// work on networks' packed parameters directly; they run with the interpreter lock held
// throughout and never call back into Python while they change a network, so each call is
// atomic with respect to every other call and step. Refusals raise Python exceptions
// before anything changes. The helpers below read their arguments.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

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

// A C-contiguous buffer of `ndim` dimensions whose elements have the struct format
// `format` (native order: 'f' float32, 'I' uint32), and for one dimension exactly
// `length` elements where given; held while this lives. ValueError naming `what`
// otherwise, an object without a buffer included.
class Buffer {
public:
    struct Kind {
        char format;
        const char* name;  // as the messages say it
    };
    static constexpr Kind float32{'f', "float32"};
    static constexpr Kind uint32{'I', "uint32"};

    Buffer(PyObject* o, const char* what, Kind kind, bool writable, int ndim, std::optional<std::size_t> length);
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* data() const noexcept { return view_.buf; }
    std::size_t shape(int i) const noexcept { return static_cast<std::size_t>(view_.shape[i]); }

private:
    Py_buffer view_{};
};

// The state arrays of the steps: one dimension of `length` float32 elements, writable.
class FloatBuffer : public Buffer {
public:
    FloatBuffer(PyObject* o, std::size_t length, bool writable, const char* what)
        : Buffer(o, what, float32, writable, 1, length) {}
    float* data() const noexcept { return static_cast<float*>(Buffer::data()); }
};

// Positional arguments only, exactly `count` of them; TypeError otherwise.
void expect_arguments(const char* function, Py_ssize_t nargs, Py_ssize_t count);

// The module's functions (METH_FASTCALL), listed in native.cpp.
using Function = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// native_steps.cpp: the optimisers' kernels (nn/optimiser_steps.hpp).
PyObject* parameter_count(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sgd_step(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* adam_step(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// native_weights.cpp: packed reads and writes, for quillon.weights.
PyObject* shape(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* values(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* grads(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* write(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* seed(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// native_evaluation.cpp: many rows at once, for quillon.training.
PyObject* evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace quillon::bindings::native
