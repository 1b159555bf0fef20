#include "neuron.hpp"

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

#include "../engine/ops.hpp"
#include "checked.hpp"

namespace quillon {

namespace {

NodeList& parameters_slot() {
    static NodeList slot;
    return slot;
}

}  // namespace

Neuron::Neuron(std::int32_t nin, bool nonlin_) : nonlin(nonlin_) {
    auto fresh = std::make_shared<SumWeights>();
    fresh->bias = make_leaf(0.0f);
    NodeList& weights = fresh->weights;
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
    params = std::move(fresh);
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

std::shared_ptr<SumBatch> make_batch(const NodeList& x, std::size_t nin, std::size_t terms) {
    auto batch = std::allocate_shared<SumBatch>(NodeAllocator<SumBatch>{});
    batch->inputs.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(nin));
    batch->terms.resize(terms);
    return batch;
}

const NodePtr& Neuron::operator()(const NodeList& x) const {
    const std::size_t nin = input_size();
    check_inputs(x, nin);
    return forward(nin == 0 ? nullptr : make_batch(x, nin, nin), 0);
}

const NodePtr& Neuron::forward(const std::shared_ptr<SumBatch>& batch, std::size_t first) const {
    static NodePtr slot;
    if (params->weights.empty()) {
        // Without weights the sum is the bias node itself.
        slot = nonlin ? relu(params->bias) : params->bias;
    } else {
        // The rectifier, if any, is kept in the sum's record.
        slot = make_weighted_sum(params, batch, first, nonlin);
    }
    return slot;
}

const NodeList& Neuron::parameters() {
    NodeList& slot = parameters_slot();
    slot.clear();
    reserve_slot(slot, params->weights.size() + 1);
    slot.insert(slot.end(), params->weights.begin(), params->weights.end());
    slot.push_back(params->bias);
    return slot;
}

void Neuron::reserve_listing() { parameters_slot().reserve(params->weights.size() + 1); }

void Neuron::update(const ParameterUpdate& u) {
    reserve_listing();
    apply(u);
}

void Neuron::clear_weights() {
    // Build the replacements before letting go of the old nodes, so that running out
    // of memory leaves the neuron as it was. Sums evaluated before keep the old ones.
    auto fresh = std::make_shared<SumWeights>();
    fresh->weights.reserve(params->weights.size());
    fresh->bias = make_leaf(params->bias->data);
    for (const NodePtr& w : params->weights) fresh->weights.push_back(make_leaf(w->data));
    params = std::move(fresh);
}

std::string Neuron::to_string() const {
    std::ostringstream out;
    out << "Neuron(";
    for (const NodePtr& w : params->weights) out << static_cast<double>(w->data) << ", ";
    out << "b = " << static_cast<double>(params->bias->data) << ")\n";
    return out.str();
}

}  // namespace quillon
