// quillon._native's optimiser steps: the arguments checked, then one kernel call
// (nn/optimiser_steps.hpp), which cannot fail. The scalars arrive as Python floats
// computed in double by quillon.optim and are rounded once to float32 here.

#include "bindings/native.hpp"
#include <optional>

#include "nn/optimiser_steps.hpp"

namespace quillon::bindings::native {

// Turns positional Python arguments, network first, into a scalar struct and float buffers, then
// makes a single kernel call inside guarded. The count returned here is the same one that both
// steps pass as the length for their state arrays, so a caller can size those arrays from it.
PyObject* parameter_count(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_arguments("parameter_count", nargs, 1);
        return PyLong_FromSize_t(quillon::parameter_count(network(args[0])));
    });
}

PyObject* sgd_step(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        expect_arguments("sgd_step", nargs, 8);
        const MLP& model = network(args[0]);
        SgdScalars s{};
        s.lr = static_cast<float>(number(args[2], "lr"));
        s.momentum = static_cast<float>(number(args[3], "momentum"));
        s.dampening_factor = static_cast<float>(number(args[4], "dampening_factor"));
        s.weight_decay = static_cast<float>(number(args[5], "weight_decay"));
        s.nesterov = flag(args[6], "nesterov");
        s.first = flag(args[7], "first");
        const std::size_t n = quillon::parameter_count(model);
        float* buf = nullptr;
        // Declared outside the branches because buf points into it: the buffer has to stay held
        // until the kernel call returns.
        std::optional<FloatBuffer> held;
        // The test is on the rounded float32, not on the Python float: a momentum of 1e-50 has
        // become 0.0f by now, so None is accepted for buf and the kernel gets a null pointer.
        if (s.momentum != 0.0f) {
            if (args[1] == Py_None) throw py::value_error("buf must be an array when momentum is not 0, not None");
            held.emplace(args[1], n, true, "buf");
            buf = held->data();
        } else if (args[1] != Py_None) {
            held.emplace(args[1], n, true, "buf");  // checked all the same, but not used
        }
        // The quillon:: prefix names the kernel, not this function of the same name.
        return PyBool_FromLong(quillon::sgd_step(model, buf, s));
    });
}

PyObject* adam_step(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        expect_arguments("adam_step", nargs, 11);
        const MLP& model = network(args[0]);
        AdamScalars s{};
        s.step_size = static_cast<float>(number(args[3], "step_size"));
        s.bc2_sqrt = static_cast<float>(number(args[4], "bc2_sqrt"));
        s.eps = static_cast<float>(number(args[5], "eps"));
        s.c1 = static_cast<float>(number(args[6], "c1"));
        s.beta2 = static_cast<float>(number(args[7], "beta2"));
        s.c2 = static_cast<float>(number(args[8], "c2"));
        s.weight_decay = static_cast<float>(number(args[9], "weight_decay"));
        s.decay = static_cast<float>(number(args[10], "decay"));
        const std::size_t n = quillon::parameter_count(model);
        // Both buffers are built before the kernel runs, so a v that is refused raises while the
        // parameters and m are still untouched.
        const FloatBuffer m(args[1], n, true, "m");
        const FloatBuffer v(args[2], n, true, "v");
        return PyBool_FromLong(quillon::adam_step(model, m.data(), v.data(), s));
    });
}

}  // namespace quillon::bindings::native
