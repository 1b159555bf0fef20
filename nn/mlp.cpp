// An MLP: its layers evaluated in turn, each reading the outputs of the one before,
// from a list of nodes or an array; its parameters, updates and text form.

#include "nn/mlp.hpp"

#include <stdexcept>

#include "nn/checked.hpp"

namespace quillon {

namespace {

NodeList& parameters_slot() {
    static NodeList slot;
    return slot;
}

// The evaluation's result slot, and the outputs of the layer before, which the next
// layer's batch takes. One pair for both kinds of call.
struct EvaluationSlots {
    NodeList result;
    NodeList between;
};

EvaluationSlots& evaluation_slots() {
    static EvaluationSlots slots;
    return slots;
}

}  // namespace

MLP::MLP(std::int32_t nin, std::vector<std::int32_t> nouts) : total_params_(0) {
    if (nouts.empty()) throw std::invalid_argument("MLP needs at least one layer size, got none");
    layers_.reserve(room_with_spare(static_cast<std::int64_t>(nouts.size())));
    std::int64_t total = 0;
    std::int32_t fan_in = nin;
    for (std::int32_t nout : nouts) {
        layers_.emplace_back(fan_in, nout);
        total = checked_i32(total + static_cast<std::int64_t>(nout) * fan_in);
        fan_in = nout;
    }
    total_params_ = static_cast<std::int32_t>(total);
}

NodeList MLP::operator()(const ArrayView& x) const {
    const std::size_t n = array_length(x);
    check_input_length(n);
    const Layer& first = layers_.front();
    return evaluate(array_batch(x, n, first.input_size(0), first.size()));
}

void MLP::check_input_length(std::size_t n) const {
    // The first neuron of the first layer fixes the input length; without it there is none.
    if (layers_.front().size() == 0) {
        throw std::length_error(
            "Input dimension unknown: the first layer has no neurons, so it reads no inputs");
    }
    check_array_length(n, layers_.front().input_size(0));
}

const NodeList& MLP::operator()(const NodeList& x) const { return evaluate(layers_.front().batch_for(x)); }
const NodeList& MLP::operator()(NodeList&& x) const { return evaluate(layers_.front().batch_for(std::move(x))); }

const NodeList& MLP::evaluate(std::shared_ptr<SumBatch> batch) const {
    // A layer's outputs that the next layer reads stay in its batch: only the last
    // layer's are nodes from the start (weighted_sum.hpp). Outputs made (a layer without
    // weights gives its biases' nodes) go to the next layer's batch, which takes their
    // handles rather than copying them (a copy and a release of each, both atomic).
    auto& [slot, between] = evaluation_slots();
    for (std::size_t i = 0; i + 1 < layers_.size(); ++i) {
        const Layer& next = layers_[i + 1];
        if (batch && next.reads_inputs()) {
            layers_[i].evaluate_pending(batch);
            batch = make_sums_batch(batch, batch->nout * next.size());
            continue;
        }
        layers_[i].evaluate(batch, between);
        batch = next.batch_for(std::move(between));
        between.clear();
    }
    layers_.back().evaluate(batch, slot);
    return slot;
}

const NodeList& MLP::parameters() {
    NodeList& slot = parameters_slot();
    slot.clear();
    reserve_slot(slot, room_with_spare(total_params_));
    for (Layer& layer : layers_) {
        const NodeList& p = layer.parameters();
        slot.insert(slot.end(), p.begin(), p.end());
    }
    return slot;
}

void MLP::update(const ParameterUpdate& u) {
    parameters_slot().reserve(room_with_spare(total_params_));
    for (Layer& layer : layers_) layer.reserve_listing();
    for (Layer& layer : layers_) layer.apply(u);
}

std::string MLP::to_string() const {
    std::string out = "MLP(\n";
    for (const Layer& layer : layers_) out += layer.to_string();
    out += "))\nTotal Parameters: " + std::to_string(total_params_);
    return out;
}

}  // namespace quillon
