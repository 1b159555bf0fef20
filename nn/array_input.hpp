// A one-dimensional float32 array as network input, described without any Python type.
#pragma once

#include <cstddef>
#include <span>

namespace quillon {

struct ArrayView {
    bool present = false;                 // false when there is no array object at all
    const std::byte* data = nullptr;
    std::span<const std::ptrdiff_t> shape;
    std::ptrdiff_t stride0 = 0;           // bytes between elements of dimension 0
};

}  // namespace quillon
