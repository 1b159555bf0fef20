#include "nn/neuron.hpp"

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/ops.hpp"
#include "nn/checked.hpp"
#include "nn/input_checks.hpp"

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

}  // namespace

Neuron::Neuron(std::int32_t nin, bool nonlin) : nonlin_(nonlin) {
    if (nin < 0) throw_too_long();
    const auto n = static_cast<std::uint32_t>(nin);
    params_ = weights_in(make_parameter_block(std::size_t{n} + 1), 0, n);
    draw_weights(params_->first, n);
}

Neuron::Neuron(const ParameterBlock& block, std::size_t first, std::uint32_t nin, bool nonlin)
    : params_(weights_in(block, first, nin)), nonlin_(nonlin) {
    draw_weights(params_->first, nin);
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
    if (params_->n == 0) {
        // Without weights the sum is the bias node itself.
        NodePtr bias = params_->handle(params_->bias());
        return nonlin_ ? relu(std::move(bias)) : bias;
    }
    // The rectifier, if any, is kept in the sum's record.
    return make_weighted_sum(params_, batch, first, nonlin_, x);
}

const NodeList& Neuron::parameters() {
    NodeList& slot = parameters_slot();
    slot.clear();
    reserve_slot(slot, std::size_t{params_->n} + 1);
    for (std::uint32_t k = 0; k <= params_->n; ++k) slot.push_back(params_->handle(params_->first[k]));
    return slot;
}

void Neuron::reserve_listing() { parameters_slot().reserve(std::size_t{params_->n} + 1); }

void Neuron::update(const ParameterUpdate& u) {
    reserve_listing();
    apply(u);
}

void Neuron::clear_weights() {
    // Build the replacements before letting go of the old nodes, so that running out
    // of memory leaves the neuron as it was. Sums evaluated before keep the old ones.
    const std::uint32_t n = params_->n;
    params_ = weights_in(copy_parameter_block(params_->first, std::size_t{n} + 1), 0, n);
}

std::string Neuron::to_string() const {
    std::ostringstream out;
    out << "Neuron(";
    for (std::uint32_t k = 0; k < params_->n; ++k) out << static_cast<double>(params_->first[k].data) << ", ";
    out << "b = " << static_cast<double>(params_->bias().data) << ")\n";
    return out.str();
}

}  // namespace quillon
