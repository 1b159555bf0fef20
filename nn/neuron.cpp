// A neuron: its weights drawn at construction, its evaluation as one weighted-sum record,
// its parameters, updates and text form.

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

// A neuron's weights, from a generator seeded by the random device; the bias stays 0.
void draw_weights(ParameterStore& store, std::size_t first, std::uint32_t nin) {
    std::random_device device;
    std::mt19937 gen(device());
    quillon::draw_weights(store, first, nin, gen);
}

}  // namespace

void draw_weights(ParameterStore& store, std::size_t first, std::uint32_t nin, std::mt19937& gen) noexcept {
    // nin + 1 in 64 bits cannot overflow.
    const float q = 6.0f / static_cast<float>(static_cast<std::int64_t>(nin) + 1);
    const float b = static_cast<float>(std::sqrt(static_cast<double>(q)));
    const float lo = -b;
    const float range = b - lo;
    for (std::uint32_t i = 0; i < nin; ++i) {
        const std::uint32_t u = gen();
        store.set_value(first + i, static_cast<float>(u >> 8) * 0x1p-24f * range + lo);
    }
}

Neuron::Neuron(std::int32_t nin, bool nonlin) : first_(0), nonlin_(nonlin) {
    // Tested before the cast, which would turn -1 into 4294967295 weights.
    if (nin < 0) throw_too_long();
    n_ = static_cast<std::uint32_t>(nin);
    store_ = std::make_shared<ParameterStore>(std::size_t{n_} + 1);
    draw_weights(*store_, 0, n_);
}

Neuron::Neuron(std::shared_ptr<ParameterStore> store, std::size_t first, std::uint32_t nin, bool nonlin)
    : store_(std::move(store)), first_(static_cast<std::uint32_t>(first)), n_(nin), nonlin_(nonlin) {
    // The argument store is empty after the move, so the member is used.
    draw_weights(*store_, first_, nin);
}

const NodePtr& Neuron::operator()(const NodeList& x) const {
    check_inputs(x, n_);
    static NodePtr slot;
    if (n_ == 0) {
        slot = bias_output();
        return slot;
    }
    static NodeList one;
    one.clear();
    one.reserve(1);
    evaluate_sums(store_, first_, 1, make_batch(x, n_, n_), nonlin_, one);
    slot = std::move(one.front());
    one.clear();
    return slot;
}

NodePtr Neuron::bias_output() const {
    // Without weights the sum is the bias node itself.
    NodePtr bias = store_->node(first_ + n_);
    return nonlin_ ? relu(std::move(bias)) : bias;
}

const NodeList& Neuron::parameters() {
    NodeList& slot = parameters_slot();
    slot.clear();
    reserve_slot(slot, std::size_t{n_} + 1);
    for (std::uint32_t k = 0; k <= n_; ++k) slot.push_back(store_->node(first_ + k));
    return slot;
}

// A plain reserve keeps the slot's contents and, unlike reserve_slot, never lets go of large room.
void Neuron::reserve_listing() { parameters_slot().reserve(std::size_t{n_} + 1); }

void Neuron::update(const ParameterUpdate& u) {
    reserve_listing();
    apply(u);
}

void Neuron::clear_weights() {
    // A lone neuron's store is its own: the copy replaces it whole. Sums evaluated before
    // keep the old one.
    store_ = store_->copy();
}

std::string Neuron::to_string() const {
    std::ostringstream out;
    out << "Neuron(";
    const float* v = store_->values() + first_;
    // Each weight brings its own separator, so with n_ = 0 the text starts at the bias.
    for (std::uint32_t k = 0; k < n_; ++k) out << static_cast<double>(v[k]) << ", ";
    out << "b = " << static_cast<double>(v[n_]) << ")\n";
    return out.str();
}

}  // namespace quillon
