// A weighted sum of inputs plus a bias, optionally through the leaky rectifier.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/weighted_sum.hpp"
#include "nn/module.hpp"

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
    void move_to(std::shared_ptr<const SumWeights> fresh) noexcept { params_ = std::move(fresh); }
    const SumWeights& weights() const noexcept { return *params_; }
    std::string to_string() const;

    std::size_t input_size() const noexcept { return params_->n; }

    // The reservation parameters() makes, without listing anything.
    void reserve_listing();
    // Applies u to the weights in order, then to the bias: parameters() order, one array.
    void apply(const ParameterUpdate& u) const noexcept {
        u(params_->first, std::size_t{params_->n} + 1);
    }

protected:
    void update(const ParameterUpdate& u) override;

private:
    // Shared with every sum evaluated from them; replaced whole by clear_weights.
    std::shared_ptr<const SumWeights> params_;
    bool nonlin_;
};


}  // namespace quillon
