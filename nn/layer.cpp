#include "layer.hpp"

#include <stdexcept>

#include "checked.hpp"

namespace quillon {

Layer::Layer(std::int32_t nin, std::int32_t nout)
    : num_params(checked_i32((static_cast<std::int64_t>(nin) + 1) * nout)) {
    const std::size_t room = reserve_count(checked_i32(static_cast<std::int64_t>(nout) + 1));
    neurons.reserve(room);
    for (std::int32_t k = 0; k < nout; ++k) neurons.emplace_back(nin, true);
}

const NodeList& Layer::operator()(const NodeList& x) const {
    static NodeList slot;
    // Neurons of a layer all read the same inputs: check once, before anything is built.
    if (!neurons.empty()) check_inputs(x, neurons.front().input_size());
    slot.clear();
    slot.reserve(neurons.size());
    for (const Neuron& n : neurons) slot.push_back(n.forward(x));
    return slot;
}

const NodeList& Layer::parameters() {
    static NodeList slot;
    slot.clear();
    slot.reserve(reserve_count(checked_i32(static_cast<std::int64_t>(num_params) + 1)));
    for (Neuron& n : neurons) {
        const NodeList& p = n.parameters();
        slot.insert(slot.end(), p.begin(), p.end());
    }
    return slot;
}

void Layer::clear_neurons() {
    for (Neuron& n : neurons) n.clear_weights();
}

std::size_t Layer::input_size(std::size_t i) const {
    if (i >= neurons.size()) {
        throw std::out_of_range("Neuron index " + std::to_string(i) +
                                " is out of range for a layer of " +
                                std::to_string(neurons.size()) + " neurons");
    }
    return neurons[i].input_size();
}

std::string Layer::to_string() const {
    std::string out = "Layer(\n";
    for (const Neuron& n : neurons) out += "  " + n.to_string();
    return out;
}

}  // namespace quillon
