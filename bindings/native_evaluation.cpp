// quillon._native's batched evaluation, for quillon.training.predict and accuracy: every
// row of a float32 matrix through a network, no node made (nn/row_evaluation.hpp).

#include "bindings/native.hpp"
#include "nn/row_evaluation.hpp"

namespace quillon::bindings::native {

PyObject* evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_arguments("evaluate", nargs, 2);
        const MLP& model = network(args[0]);
        const Buffer x(args[1], "x", Buffer::float32, false, 2, std::nullopt);
        const std::size_t rows = x.shape(0), cols = x.shape(1);
        check_row_length(model, cols);
        py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(output_count(model))});
        evaluate_rows(model, static_cast<const float*>(x.data()), rows, cols, out.mutable_data());
        return out.release().ptr();
    });
}

}  // namespace quillon::bindings::native
