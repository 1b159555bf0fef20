// Floor (c): the wide network's forward and backward as plain loops over contiguous
// arrays, with exactly the float operations of our reverse pass and in the same order for
// every value and every gradient. Forward runs lanes across a layer's neurons, so each
// neuron's sum keeps its own order; backward runs lanes across inputs, so each input's
// gradient keeps its order across neurons (last neuron first, as the pass walks them).
// No engine can do this work in less, only without the graph around it. See Note
// [Weighted sum record] (engine/weighted_sum.hpp).
//
// Floor (e) is the same with each neuron's chain of term gradients taken as the records
// take it on a first pass: every term gradient is +0 there, so the chain's 64 dependent
// additions all give the first one's result, computed once and written to every term.
// Both forms give the same bits; (c) pays the serial chain, (e) does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ops.hpp"

namespace wide_floor {

// The rectifier's value and step are the engine's own (inline, as the loops want them).
using quillon::rectify;
using quillon::rectify_step;

// How a neuron's chain of term gradients is run: as 64 dependent additions of +0
// (floor (c)), or as the first pass's one addition (floor (e)).
enum class Chains { serial, first_pass };

struct Layer {
    std::size_t nin, nout;
    std::vector<float> w_by_input;   // w[k * nout + j]: forward lanes across neurons
    std::vector<float> w_by_neuron;  // w[j * nin + k]: backward lanes across inputs
    std::vector<float> bias, w_grad, bias_grad;
    // One evaluation: inputs as read, products, outputs; gradients of the outputs.
    std::vector<float> terms, out, out_grad, term_grad;

    // Weights and biases in parameters() order: each neuron's weights, then its bias.
    Layer(std::size_t in, std::size_t outs, const float* params)
        : nin(in), nout(outs), w_by_input(in * outs), w_by_neuron(in * outs), bias(outs),
          w_grad(in * outs), bias_grad(outs), terms(in * outs), out(outs), out_grad(outs),
          term_grad(in) {
        for (std::size_t j = 0; j < nout; ++j, ++params) {
            for (std::size_t k = 0; k < nin; ++k, ++params) {
                w_by_input[k * nout + j] = *params;
                w_by_neuron[j * nin + k] = *params;
            }
            bias[j] = *params;
        }
    }

    void forward(const float* x) {
        std::vector<float>& s = out;
        for (std::size_t j = 0; j < nout; ++j) s[j] = bias[j];
        for (std::size_t k = 0; k < nin; ++k) {
            const float xk = x[k];
            const float* w = &w_by_input[k * nout];
            float* p = &terms[k * nout];
            for (std::size_t j = 0; j < nout; ++j) {
                p[j] = w[j] * xk;
                s[j] = s[j] + p[j];
            }
        }
        for (std::size_t j = 0; j < nout; ++j) {
            s[j] = rectify(s[j]);
            out_grad[j] = 0.0f;
        }
    }

    // Adds this layer's part of the pass into x_grad, given out_grad.
    template <Chains chains>
    void backward(const float* x, float* x_grad) {
        for (std::size_t j = nout; j-- > 0;) {
            const float top = rectify_step(out_grad[j], out[j], 0.0f);
            if constexpr (chains == Chains::serial) {
                // The chain of sums: each term's gradient is the one above it added to its own (0).
                float g = top;
                for (std::size_t k = nin; k-- > 0;) {
                    if (k == 0) bias_grad[j] = g + bias_grad[j];
                    g = g + 0.0f;
                    term_grad[k] = g;
                }
            } else {
                // After one addition of +0, adding +0 again changes nothing.
                const float g = top + 0.0f;
                for (std::size_t k = 0; k < nin; ++k) term_grad[k] = g;
                bias_grad[j] = g + bias_grad[j];
            }
            float* wg = &w_grad[j * nin];
            const float* w = &w_by_neuron[j * nin];
            for (std::size_t k = 0; k < nin; ++k) {
                wg[k] = term_grad[k] * x[k] + wg[k];
                x_grad[k] = term_grad[k] * w[k] + x_grad[k];
            }
        }
    }
};

struct Network {
    std::vector<Layer> layers;
    std::vector<float> input_grad;

    // params: every layer's parameters in parameters() order, as one list.
    Network(std::size_t nin, const std::vector<std::size_t>& nouts, const std::vector<float>& params) {
        std::size_t in = nin, at = 0;
        for (std::size_t n : nouts) {
            layers.emplace_back(in, n, params.data() + at);
            at += (in + 1) * n;
            in = n;
        }
        input_grad.resize(nin);
    }

    // Gradients in parameters() order.
    std::vector<float> gradients() const {
        std::vector<float> g;
        for (const Layer& l : layers)
            for (std::size_t j = 0; j < l.nout; ++j) {
                g.insert(g.end(), l.w_grad.begin() + std::ptrdiff_t(j * l.nin),
                         l.w_grad.begin() + std::ptrdiff_t((j + 1) * l.nin));
                g.push_back(l.bias_grad[j]);
            }
        return g;
    }

    // Forward, the sum of the outputs (left to right) and the backward pass from it.
    template <Chains chains = Chains::serial>
    float sample(const float* x) {
        const float* in = x;
        for (Layer& l : layers) {
            l.forward(in);
            in = l.out.data();
        }
        Layer& last = layers.back();
        float loss = last.out[0];
        for (std::size_t j = 1; j < last.nout; ++j) loss = loss + last.out[j];
        // The additions of the loss, from the root down: each output gets 1 added to 0.
        for (std::size_t j = last.nout; j-- > 0;) last.out_grad[j] = 1.0f + last.out_grad[j];
        for (std::size_t i = 0; i < nin(); ++i) input_grad[i] = 0.0f;  // fresh leaves
        for (std::size_t l = layers.size(); l-- > 0;) {
            const float* lx = l == 0 ? x : layers[l - 1].out.data();
            float* lg = l == 0 ? input_grad.data() : layers[l - 1].out_grad.data();
            layers[l].template backward<chains>(lx, lg);
        }
        return loss;
    }

    std::size_t nin() const { return input_grad.size(); }
};

}  // namespace wide_floor
