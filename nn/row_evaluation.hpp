// A network's outputs for many input rows at once, computed without making any node or
// record: what quillon.training.predict and accuracy read. Every output is bit for bit
// the value of the node the network's call on that row gives, NaN rule included.
#pragma once

#include <cstddef>

#include "nn/mlp.hpp"

namespace quillon {

// The number of outputs of a network: its last layer's size.
std::size_t output_count(const MLP& model) noexcept;

// The checks of the network's call on a row of `cols` values, with its errors, before
// anything is evaluated.
void check_row_length(const MLP& model, std::size_t cols);

// out[r * output_count + j] = output j of row r, for rows rows of cols floats at x (row
// r at x + r * cols), which check_row_length accepted. std::bad_alloc changes nothing.
void evaluate_rows(const MLP& model, const float* x, std::size_t rows, std::size_t cols, float* out);

}  // namespace quillon
