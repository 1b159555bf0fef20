// Evaluating an MLP on an array: check it, turn each element into a leaf, evaluate.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "mlp.hpp"

namespace quillon {

namespace {

std::size_t expected_inputs(const std::vector<Layer>& layers) {
    // The first neuron of the first layer fixes the input length; without it there is none.
    if (layers.empty() || layers.front().size() == 0) {
        throw std::length_error(
            "Input dimension unknown: the first layer has no neurons, so it reads no inputs");
    }
    return layers.front().input_size(0);
}

}  // namespace

NodeList MLP::operator()(const ArrayView& x) const {
    if (!x.present) throw std::invalid_argument("Input array is null");
    // The product of the dimensions is zero exactly when one of them is (never for 0-d).
    if (std::ranges::find(x.shape, 0) != x.shape.end()) throw std::length_error("Input array is empty");
    if (x.shape.size() != 1) {
        throw std::domain_error("Expected 1D array, got " + std::to_string(x.shape.size()) +
                                "D array");
    }
    const auto n = static_cast<std::size_t>(x.shape[0]);
    const std::size_t expected = expected_inputs(layers);
    if (n != expected) {
        throw std::length_error("Input dimension mismatch: expected " + std::to_string(expected) +
                                " but got " + std::to_string(n));
    }
    NodeList inputs;
    inputs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        float v;
        // Element by element at the array's own stride, so strided views read correctly.
        std::memcpy(&v, x.data + static_cast<std::ptrdiff_t>(i) * x.stride0, sizeof v);
        inputs.push_back(make_leaf(v));
    }
    return (*this)(std::move(inputs));
}

}  // namespace quillon
