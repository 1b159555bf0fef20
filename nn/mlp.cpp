#include "mlp.hpp"

#include <stdexcept>

#include "checked.hpp"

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

MLP::MLP(std::int32_t nin, std::vector<std::int32_t> nouts) : total_params(0) {
    if (nouts.empty()) throw std::invalid_argument("MLP needs at least one layer size, got none");
    layers.reserve(nouts.size() + 1);
    std::int64_t total = 0;
    std::int32_t fan_in = nin;
    for (std::int32_t nout : nouts) {
        layers.emplace_back(fan_in, nout);
        total = checked_i32(total + static_cast<std::int64_t>(nout) * fan_in);
        fan_in = nout;
    }
    total_params = static_cast<std::int32_t>(total);
}

const NodeList& MLP::operator()(const NodeList& x) const { return evaluate(x); }
const NodeList& MLP::operator()(NodeList&& x) const { return evaluate(std::move(x)); }

template <class Inputs>
const NodeList& MLP::evaluate(Inputs&& x) const {
    // Each layer's outputs are only the next one's inputs: its batch takes their handles
    // rather than copying them (a copy and a release of each, both atomic).
    auto& [slot, between] = evaluation_slots();
    layers.front().evaluate(std::forward<Inputs>(x), between);  // x may be slot, never between
    for (std::size_t i = 1; i < layers.size(); ++i) {
        layers[i].evaluate(std::move(between), slot);
        between.swap(slot);
    }
    slot.swap(between);
    between.clear();
    return slot;
}

const NodeList& MLP::parameters() {
    NodeList& slot = parameters_slot();
    slot.clear();
    reserve_slot(slot, reserve_count(checked_i32(static_cast<std::int64_t>(total_params) + 1)));
    for (Layer& layer : layers) {
        const NodeList& p = layer.parameters();
        slot.insert(slot.end(), p.begin(), p.end());
    }
    return slot;
}

void MLP::update(const ParameterUpdate& u) {
    parameters_slot().reserve(reserve_count(checked_i32(static_cast<std::int64_t>(total_params) + 1)));
    for (Layer& layer : layers) layer.reserve_listing();
    for (const Layer& layer : layers) layer.apply(u);
}

std::string MLP::to_string() const {
    std::string out = "MLP(\n";
    for (const Layer& layer : layers) out += layer.to_string();
    out += "))\nTotal Parameters: " + std::to_string(total_params);
    return out;
}

}  // namespace quillon
