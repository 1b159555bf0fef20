// A layer: its neurons share one parameter store and read one batch of inputs, so that
// all their sums are evaluated at once.

#include "nn/layer.hpp"

#include <stdexcept>

#include "nn/checked.hpp"
#include "nn/input_checks.hpp"

namespace quillon {

namespace {

NodeList& parameters_slot() {
    static NodeList slot;
    return slot;
}

}  // namespace

Layer::Layer(std::int32_t nin, std::int32_t nout)
    : num_params_(checked_i32((static_cast<std::int64_t>(nin) + 1) * nout)) {
    neurons_.reserve(room_with_spare(nout));
    if (nout <= 0) return;
    if (nin < 0) throw_too_long();
    const auto n = static_cast<std::uint32_t>(nin);
    store_ = std::make_shared<ParameterStore>(static_cast<std::size_t>(num_params_));
    for (std::int32_t k = 0; k < nout; ++k)
        neurons_.emplace_back(store_, static_cast<std::size_t>(k) * (std::size_t{n} + 1), n, true);
}

const NodeList& Layer::operator()(const NodeList& x) const {
    static NodeList slot;
    evaluate(x, slot);
    return slot;
}

// The batch is taken before out is emptied, so that x may be out.
void Layer::evaluate(const NodeList& x, NodeList& out) const { evaluate(batch_for(x), out); }

std::shared_ptr<SumBatch> Layer::batch_for(const NodeList& x) const { return make_batch_for(x); }
std::shared_ptr<SumBatch> Layer::batch_for(NodeList&& x) const { return make_batch_for(std::move(x)); }

template <class Inputs>
std::shared_ptr<SumBatch> Layer::make_batch_for(Inputs&& x) const {
    if (neurons_.empty()) return nullptr;
    // Neurons of a layer all read the same inputs: check once, before anything is built.
    const std::size_t nin = neurons_.front().input_size();
    check_inputs(x, nin);
    // One batch for the whole evaluation: the inputs once, the neurons' terms side by side.
    return nin == 0 ? nullptr : make_batch(std::forward<Inputs>(x), nin, nin * neurons_.size());
}

void Layer::evaluate_pending(const std::shared_ptr<SumBatch>& batch) const {
    evaluate_pending_sums(store_, 0, neurons_.size(), batch);
}

void Layer::evaluate(const std::shared_ptr<SumBatch>& batch, NodeList& out) const {
    out.clear();
    reserve_slot(out, neurons_.size());
    if (batch) {
        evaluate_sums(store_, 0, neurons_.size(), batch, true, out);
    } else {
        for (const Neuron& n : neurons_) out.push_back(n.bias_output());
    }
}

const NodeList& Layer::parameters() {
    NodeList& slot = parameters_slot();
    slot.clear();
    reserve_slot(slot, room_with_spare(num_params_));
    for (std::size_t k = 0; k < params_size(); ++k) slot.push_back(store_->node(k));
    return slot;
}

void Layer::reserve_listing() {
    parameters_slot().reserve(room_with_spare(num_params_));
}

void Layer::apply(const ParameterUpdate& u) noexcept {
    if (store_) u(*store_, 0, params_size());
}

void Layer::update(const ParameterUpdate& u) {
    reserve_listing();
    apply(u);
}

void Layer::clear_neurons() {
    if (neurons_.empty()) return;
    // Everything new is made before anything changes, so that running out of memory
    // leaves the layer as it was. Sums evaluated before keep the old nodes.
    std::shared_ptr<ParameterStore> fresh = store_->copy();
    for (Neuron& n : neurons_) n.move_to(fresh);
    store_ = std::move(fresh);
}

std::size_t Layer::input_size(std::size_t i) const {
    if (i >= neurons_.size()) {
        throw std::out_of_range("Neuron index " + std::to_string(i) +
                                " is out of range for a layer of " +
                                std::to_string(neurons_.size()) + " neurons");
    }
    return neurons_[i].input_size();
}

std::string Layer::to_string() const {
    std::string out = "Layer(\n";
    for (const Neuron& n : neurons_) out += "  " + n.to_string();
    return out;
}

}  // namespace quillon
