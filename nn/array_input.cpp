// An array's checks, and its elements as the values of leaves made when shown.

#include "nn/array_input.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillon {

std::size_t array_length(const ArrayView& x) {
    if (!x.present) throw std::invalid_argument("Input array is null");
    // The product of the dimensions is zero exactly when one of them is (never for 0-d).
    if (std::find(x.shape.begin(), x.shape.end(), 0) != x.shape.end()) throw std::length_error("Input array is empty");
    if (x.shape.size() != 1) {
        throw std::domain_error("Expected 1D array, got " + std::to_string(x.shape.size()) +
                                "D array");
    }
    return static_cast<std::size_t>(x.shape[0]);
}

void check_array_length(std::size_t n, std::size_t expected) {
    if (n != expected) {
        throw std::length_error("Input dimension mismatch: expected " + std::to_string(expected) +
                                " but got " + std::to_string(n));
    }
}

std::shared_ptr<SumBatch> array_batch(const ArrayView& x, std::size_t n, std::size_t expected, std::size_t nout) {
    check_array_length(n, expected);
    std::shared_ptr<SumBatch> batch = make_leaf_batch(n, n * nout);
    float* values = batch->x_values();
    for (std::size_t i = 0; i < n; ++i) {
        // Element by element at the array's own stride, so strided views read correctly.
        std::memcpy(values + i, x.data + static_cast<std::ptrdiff_t>(i) * x.stride0, sizeof(float));
    }
    return batch;
}

}  // namespace quillon
