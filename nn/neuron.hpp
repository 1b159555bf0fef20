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
    // A lone neuron, with a store of its own.
    Neuron(std::int32_t nin, bool nonlin);
    // A layer's neuron: nin >= 0 weights and the bias at store[first, first + nin] of its
    // layer's store, given their initial values here.
    Neuron(std::shared_ptr<ParameterStore> store, std::size_t first, std::uint32_t nin, bool nonlin);

    const NodePtr& operator()(const NodeList& x) const;
    // The output of a neuron without weights: its bias node, or the rectifier over it.
    NodePtr bias_output() const;
    const NodeList& parameters() override;
    void clear_weights();
    // Moves to the same place in another store: the neuron's share of its layer's new one.
    // Sums evaluated before keep the old store.
    void move_to(std::shared_ptr<ParameterStore> fresh) noexcept { store_ = std::move(fresh); }
    std::string to_string() const;

    std::size_t input_size() const noexcept { return n_; }

    // The reservation parameters() makes, without listing anything.
    void reserve_listing();
    // Applies u to the weights in order, then to the bias: parameters() order.
    void apply(const ParameterUpdate& u) noexcept { u(*store_, first_, std::size_t{n_} + 1); }

protected:
    void update(const ParameterUpdate& u) override;

private:
    // Shared with the neuron's layer (if any) and with every sum evaluated from it.
    std::shared_ptr<ParameterStore> store_;
    std::uint32_t first_;  // w_0's index in the store; the bias follows the weights
    std::uint32_t n_;
    bool nonlin_;
};


}  // namespace quillon
