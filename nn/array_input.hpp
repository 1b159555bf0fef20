// A one-dimensional float32 array as network input, described without any Python type.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "engine/weighted_sum.hpp"

namespace quillon {

struct ArrayView {
    bool present = false;                 // false when there is no array object at all
    const std::byte* data = nullptr;
    std::span<const std::ptrdiff_t> shape;
    std::ptrdiff_t stride0 = 0;           // bytes between elements of dimension 0
};

// The length of x, once it is known to be a present, non-empty, one-dimensional array.
std::size_t array_length(const ArrayView& x);

// Refuses a length n other than `expected`, as array_batch does.
void check_array_length(std::size_t n, std::size_t expected);

// Its elements as the inputs of a batch for nout neurons, leaves not made yet
// (SumBatch::make_inputs), once its length n is known to be `expected`.
std::shared_ptr<SumBatch> array_batch(const ArrayView& x, std::size_t n, std::size_t expected, std::size_t nout);

}  // namespace quillon
