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
    // The first neuron of the first layer fixes the input length; without it there is none.
    if (layers_.front().size() == 0) {
        throw std::length_error(
            "Input dimension unknown: the first layer has no neurons, so it reads no inputs");
    }
    return (*this)(array_leaves(x, n, layers_.front().input_size(0)));
}

const NodeList& MLP::operator()(const NodeList& x) const { return evaluate(x); }
const NodeList& MLP::operator()(NodeList&& x) const { return evaluate(std::move(x)); }

template <class Inputs>
const NodeList& MLP::evaluate(Inputs&& x) const {
    // Each layer's outputs are only the next one's inputs: its batch takes their handles
    // rather than copying them (a copy and a release of each, both atomic).
    auto& [slot, between] = evaluation_slots();
    layers_.front().evaluate(std::forward<Inputs>(x), between);  // x may be slot, never between
    for (std::size_t i = 1; i < layers_.size(); ++i) {
        layers_[i].evaluate(std::move(between), slot);
        between.swap(slot);
    }
    slot.swap(between);
    between.clear();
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
