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

// Weights uniform in [-b, b) with b = sqrt(6 / (nin + 1)); the bias stays 0.
void draw_weights(Node* w, std::uint32_t nin) {
    std::random_device device;
    std::mt19937 gen(device());
    // nin + 1 in 64 bits cannot overflow.
    const float q = 6.0f / static_cast<float>(static_cast<std::int64_t>(nin) + 1);
    const float b = static_cast<float>(std::sqrt(static_cast<double>(q)));
    const float lo = -b;
    const float range = b - lo;
    for (std::uint32_t i = 0; i < nin; ++i) {
        const std::uint32_t u = gen();
        w[i].data = static_cast<float>(u >> 8) * 0x1p-24f * range + lo;
    }
}

std::shared_ptr<const SumWeights> share_of(const ParameterBlock& block, std::size_t first, std::uint32_t nin) {
    return std::make_shared<const SumWeights>(SumWeights{block, block.get() + first, nin});
}

}  // namespace

Neuron::Neuron(std::int32_t nin, bool nonlin_) : nonlin(nonlin_) {
    if (nin < 0) throw_too_long();
    const auto n = static_cast<std::uint32_t>(nin);
    params = share_of(make_parameter_block(std::size_t{n} + 1), 0, n);
    draw_weights(params->first, n);
}

Neuron::Neuron(const ParameterBlock& block, std::size_t first, std::uint32_t nin, bool nonlin_)
    : params(share_of(block, first, nin)), nonlin(nonlin_) {
    draw_weights(params->first, nin);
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

std::shared_ptr<SumBatch> make_batch(NodeList&& x, std::size_t nin, std::size_t terms) {
    auto batch = std::allocate_shared<SumBatch>(NodeAllocator<SumBatch>{});
    batch->inputs.reserve(nin);  // element by element: a list reserved longer keeps its room
    batch->terms.resize(terms);
    for (std::size_t k = 0; k < nin; ++k) batch->inputs.push_back(std::move(x[k]));
    return batch;
}

const NodePtr& Neuron::operator()(const NodeList& x) const {
    const std::size_t nin = input_size();
    check_inputs(x, nin);
    static NodePtr slot;
    const std::shared_ptr<SumBatch> batch = nin == 0 ? nullptr : make_batch(x, nin, nin);
    slot = forward(batch, 0, batch ? input_values(*batch) : nullptr);
    return slot;
}

NodePtr Neuron::forward(const std::shared_ptr<SumBatch>& batch, std::size_t first, const float* x) const {
    if (params->n == 0) {
        // Without weights the sum is the bias node itself.
        NodePtr bias = params->handle(params->bias());
        return nonlin ? relu(std::move(bias)) : bias;
    }
    // The rectifier, if any, is kept in the sum's record.
    return make_weighted_sum(params, batch, first, nonlin, x);
}

const NodeList& Neuron::parameters() {
    NodeList& slot = parameters_slot();
    slot.clear();
    reserve_slot(slot, std::size_t{params->n} + 1);
    for (std::uint32_t k = 0; k <= params->n; ++k) slot.push_back(params->handle(params->first[k]));
    return slot;
}

void Neuron::reserve_listing() { parameters_slot().reserve(std::size_t{params->n} + 1); }

void Neuron::update(const ParameterUpdate& u) {
    reserve_listing();
    apply(u);
}

void Neuron::clear_weights() {
    // Build the replacements before letting go of the old nodes, so that running out
    // of memory leaves the neuron as it was. Sums evaluated before keep the old ones.
    const std::uint32_t n = params->n;
    const ParameterBlock block = make_parameter_block(std::size_t{n} + 1);
    for (std::uint32_t k = 0; k <= n; ++k) block[k].data = params->first[k].data;
    params = share_of(block, 0, n);
}

std::string Neuron::to_string() const {
    std::ostringstream out;
    out << "Neuron(";
    for (std::uint32_t k = 0; k < params->n; ++k) out << static_cast<double>(params->first[k].data) << ", ";
    out << "b = " << static_cast<double>(params->bias().data) << ")\n";
    return out.str();
}

}  // namespace quillon
