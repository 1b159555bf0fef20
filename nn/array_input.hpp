// A one-dimensional float32 array as network input, described without any Python type.
#pragma once

#include <cstddef>
#include <span>

#include "engine/node.hpp"

namespace quillon {

struct ArrayView {
    bool present = false;                 // false when there is no array object at all
    const std::byte* data = nullptr;
    std::span<const std::ptrdiff_t> shape;
    std::ptrdiff_t stride0 = 0;           // bytes between elements of dimension 0
};

// The length of x, once it is known to be a present, non-empty, one-dimensional array.
std::size_t array_length(const ArrayView& x);

// Its elements as new leaves, once its length n is known to be `expected`.
NodeList array_leaves(const ArrayView& x, std::size_t n, std::size_t expected);

}  // namespace quillon
