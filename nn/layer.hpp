// A row of rectified neurons that all read the same inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn/neuron.hpp"

namespace quillon {

class Layer : public Module {
public:
    Layer(std::int32_t nin, std::int32_t nout);

    const NodeList& operator()(const NodeList& x) const;
    // The same into out, which may be x.
    void evaluate(const NodeList& x, NodeList& out) const;
    // The same on the batch batch_for made (null: the layer reads no inputs).
    void evaluate(const std::shared_ptr<SumBatch>& batch, NodeList& out) const;
    // The batch an evaluation on x reads, after checking x; null when the layer reads no
    // inputs (no neurons, or neurons without weights). Given x to take, the handles move.
    std::shared_ptr<SumBatch> batch_for(const NodeList& x) const;
    std::shared_ptr<SumBatch> batch_for(NodeList&& x) const;
    // An evaluation on a batch (not null) whose outputs stay in it, made only when prev()
    // below the next layer's sums shows them (weighted_sum.hpp).
    void evaluate_pending(const std::shared_ptr<SumBatch>& batch) const;
    // Whether the layer's evaluations read their inputs: it has neurons with weights.
    bool reads_inputs() const noexcept { return !neurons_.empty() && neurons_.front().input_size() > 0; }
    const NodeList& parameters() override;
    void clear_neurons();
    std::size_t size() const noexcept { return neurons_.size(); }
    std::size_t input_size(std::size_t i) const;
    std::string to_string() const;

    // As for Neuron: the reservations of parameters(), and the update in its order.
    void reserve_listing();
    void apply(const ParameterUpdate& u) noexcept;

protected:
    void update(const ParameterUpdate& u) override;

private:
    template <class Inputs>
    std::shared_ptr<SumBatch> make_batch_for(Inputs&& x) const;

    std::vector<Neuron> neurons_;
    std::int32_t num_params_;
    // Every neuron's weights and bias, in parameters() order: params_size() of them,
    // neuron j's from j * (nin + 1). Shared with the neurons; none without neurons.
    std::shared_ptr<ParameterStore> store_;
    // Without neurons there is no block, whatever num_params_ says (it may be anything
    // for nout <= 0); with them, num_params_ >= 0 counts it.
    std::size_t params_size() const noexcept {
        return neurons_.empty() ? 0 : static_cast<std::size_t>(num_params_);
    }
};

}  // namespace quillon
