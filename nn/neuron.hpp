// A weighted sum of inputs plus a bias, optionally through the leaky rectifier.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../engine/weighted_sum.hpp"
#include "module.hpp"

namespace quillon {

class Neuron : public Module {
public:
    // A lone neuron, with a block of its own.
    Neuron(std::int32_t nin, bool nonlin);
    // A layer's neuron: nin >= 0 weights and the bias at block[first, first + nin], given
    // their initial values here.
    Neuron(const ParameterBlock& block, std::size_t first, std::uint32_t nin, bool nonlin);

    const NodePtr& operator()(const NodeList& x) const;
    // The same on a batch holding input_size() checked inputs, whose values are x
    // (input_values); this neuron's products go to its terms [first, first +
    // input_size()). No batch is needed without weights.
    NodePtr forward(const std::shared_ptr<SumBatch>& batch, std::size_t first, const float* x) const;
    const NodeList& parameters() override;
    void clear_weights();
    // Takes weights and bias from another block: the neuron's share of a layer's new one.
    // Sums evaluated before keep the old nodes.
    void move_to(std::shared_ptr<const SumWeights> fresh) noexcept { params = std::move(fresh); }
    const SumWeights& weights() const noexcept { return *params; }
    std::string to_string() const;

    std::size_t input_size() const noexcept { return params->n; }

    // The reservation parameters() makes, without listing anything.
    void reserve_listing();
    // Applies u to the weights in order, then to the bias: parameters() order, one array.
    void apply(const ParameterUpdate& u) const noexcept {
        u(params->first, std::size_t{params->n} + 1);
    }

protected:
    void update(const ParameterUpdate& u) override;

private:
    // Shared with every sum evaluated from them; replaced whole by clear_weights.
    std::shared_ptr<const SumWeights> params;
    bool nonlin;
};

// Rejects an input list that is too short or holds an empty handle where it is read.
void check_inputs(const NodeList& x, std::size_t needed);

// A batch for one evaluation: handles to the first `nin` inputs, room for `terms` terms.
// Given x to take, the handles move out of it instead of being copied.
std::shared_ptr<SumBatch> make_batch(const NodeList& x, std::size_t nin, std::size_t terms);
std::shared_ptr<SumBatch> make_batch(NodeList&& x, std::size_t nin, std::size_t terms);

}  // namespace quillon
