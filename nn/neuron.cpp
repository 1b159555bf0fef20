#include "neuron.hpp"

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

#include "checked.hpp"

namespace quillon {

Neuron::Neuron(std::int32_t nin, bool nonlin_) : bias(make_leaf(0.0f)), nonlin(nonlin_) {
    if (nin < 0) throw_too_long();
    std::random_device device;
    std::mt19937 gen(device());
    // Uniform in [-b, b) with b = sqrt(6 / (nin + 1)); nin + 1 in 64 bits cannot overflow.
    const float q = 6.0f / static_cast<float>(static_cast<std::int64_t>(nin) + 1);
    const float b = static_cast<float>(std::sqrt(static_cast<double>(q)));
    const float lo = -b;
    const float range = b - lo;
    weights.reserve(static_cast<std::size_t>(nin));
    for (std::int32_t i = 0; i < nin; ++i) {
        const std::uint32_t u = gen();
        const float w = static_cast<float>(u >> 8) * 0x1p-24f * range + lo;
        weights.push_back(make_leaf(w));
    }
}

void check_inputs(const NodeList& x, std::size_t needed) {
    if (x.size() < needed) {
        throw std::invalid_argument("Expected at least " + std::to_string(needed) +
                                    " input nodes but got " + std::to_string(x.size()));
    }
    for (std::size_t i = 0; i < needed; ++i) {
        if (!x[i]) {
            throw std::invalid_argument("Input " + std::to_string(i) +
                                        " is None; expected a Node");
        }
    }
}

const NodePtr& Neuron::operator()(const NodeList& x) const {
    check_inputs(x, weights.size());
    return forward(x);
}

const NodePtr& Neuron::forward(const NodeList& x) const {
    static NodePtr slot;
    NodePtr s = bias;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        NodePtr p = ops::mul(weights[i], x[i]);
        s = ops::add(std::move(s), std::move(p));
    }
    slot = nonlin ? ops::relu(std::move(s)) : std::move(s);
    return slot;
}

const NodeList& Neuron::parameters() {
    static NodeList slot;
    slot.clear();
    slot.reserve(weights.size() + 1);
    slot.insert(slot.end(), weights.begin(), weights.end());
    slot.push_back(bias);
    return slot;
}

void Neuron::clear_weights() {
    const float bias_value = bias->data;
    std::vector<float> values;
    values.reserve(weights.size());
    for (const NodePtr& w : weights) values.push_back(w->data);
    // Build the replacements before letting go of the old nodes, so that running out
    // of memory leaves the neuron as it was.
    NodeList fresh;
    fresh.reserve(values.size());
    NodePtr fresh_bias = make_leaf(bias_value);
    for (float v : values) fresh.push_back(make_leaf(v));
    bias = std::move(fresh_bias);
    weights = std::move(fresh);
}

std::string Neuron::to_string() const {
    std::ostringstream out;
    out << "Neuron(";
    for (const NodePtr& w : weights) out << static_cast<double>(w->data) << ", ";
    out << "b = " << static_cast<double>(bias->data) << ")\n";
    return out.str();
}

}  // namespace quillon
