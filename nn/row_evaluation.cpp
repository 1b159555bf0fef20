// Many rows through a network at once: a block of rows side by side, so that each neuron's
// sum runs one chain per row in vector lanes. Per row and neuron the float operations are
// the evaluation's own: the bias, then each product w_k * x_k added left to right, then the
// rectifier; a NaN sum is redone by the NaN rule. See Note [Weighted sum record].

#include "nn/row_evaluation.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/ops.hpp"
#include "engine/weighted_sum.hpp"
#include "nn/input_checks.hpp"

namespace quillon {

namespace {

// Rows per block: four vectors of four lanes, enough independent chains to keep the
// additions' latency hidden. The vectors are the compiler's own vector type, whose + and *
// are one IEEE operation per lane, as the scalar ones.
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;
static_assert(sizeof(Lanes) == kLanes * sizeof(float));
constexpr std::size_t kVectors = 4;
constexpr std::size_t kRows = kLanes * kVectors;

// Every lane v (never 0 + v, which would turn -0.0 into +0.0).
Lanes splat(float v) noexcept { return Lanes{v, v, v, v}; }

Lanes load(const float* p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A layer of nout neurons over nin >= 1 inputs, for one block: in[k * kRows + r] is input
// k of row r, and out[j * kRows + r] becomes output j of row r. row and terms: room for nin.
void layer_block(const float* w, std::size_t nin, std::size_t nout, const float* in, float* out, float* row,
                 float* terms) noexcept {
    const std::size_t stride = nin + 1;
    for (std::size_t j = 0; j < nout; ++j) {
        const float* wj = w + j * stride;
        Lanes s[kVectors];
        for (Lanes& v : s) v = splat(wj[nin]);
        for (std::size_t k = 0; k < nin; ++k) {
            const Lanes wk = splat(wj[k]);
            const float* xk = in + k * kRows;
            for (std::size_t i = 0; i < kVectors; ++i) s[i] = s[i] + wk * load(xk + i * kLanes);
        }
        float sums[kRows];
        std::memcpy(sums, s, sizeof sums);
        for (std::size_t r = 0; r < kRows; ++r) {
            float v = sums[r];
            if (v != v) {
                for (std::size_t k = 0; k < nin; ++k) row[k] = in[k * kRows + r];
                v = sum_by_rule(wj, nin, row, terms);
            }
            out[j * kRows + r] = rectify(v);
        }
    }
}

}  // namespace

std::size_t output_count(const MLP& model) noexcept { return model.layers().back().size(); }

void check_row_length(const MLP& model, std::size_t cols) {
    if (cols != 0) return model.check_input_length(cols);
    // An empty row is taken as an empty list of nodes (no array of length 0 is an array
    // argument): refused where the first layer reads inputs, else the biases' outputs.
    const Layer& first = model.layers().front();
    if (first.size() != 0) check_inputs(NodeList{}, first.input_size(0));
}

void evaluate_rows(const MLP& model, const float* x, std::size_t rows, std::size_t cols, float* out) {
    const auto& layers = model.layers();
    std::size_t widest = cols;
    for (const Layer& layer : layers) widest = std::max(widest, layer.size());
    std::vector<float> in(widest * kRows), next(widest * kRows), row(widest), terms(widest);
    const std::size_t nout = output_count(model);
    for (std::size_t first = 0; first < rows; first += kRows) {
        const std::size_t count = std::min(kRows, rows - first);
        // The block's rows as columns; rows beyond the last are zeros, never read out.
        std::fill(in.begin(), in.end(), 0.0f);
        for (std::size_t r = 0; r < count; ++r) {
            const float* xr = x + (first + r) * cols;
            for (std::size_t k = 0; k < cols; ++k) in[k * kRows + r] = xr[k];
        }
        std::size_t width = cols;
        for (const Layer& layer : layers) {
            const std::size_t n = layer.size();
            if (n != 0) {
                const float* w = layer.store()->values();
                if (layer.reads_inputs()) {
                    layer_block(w, width, n, in.data(), next.data(), row.data(), terms.data());
                } else {
                    // Neurons without weights: each output is its rectified bias.
                    for (std::size_t j = 0; j < n; ++j) std::fill_n(next.data() + j * kRows, kRows, rectify(w[j]));
                }
            }
            width = n;
            in.swap(next);
        }
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t j = 0; j < nout; ++j) out[(first + r) * nout + j] = in[j * kRows + r];
    }
}

}  // namespace quillon
