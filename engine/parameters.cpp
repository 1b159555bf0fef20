// A module's packed parameters: one zeroed block per store, the node of a parameter made
// while held, and the two updates, step's descent and zero_grad's reset (parameters.hpp).

#include "engine/parameters.hpp"

#include <cstdlib>
#include <algorithm>
#include <new>

#include "engine/ops.hpp"

namespace quillon {

namespace {

void* zeroed(std::size_t n) {
    static_assert(sizeof(ParamNode*) == 2 * sizeof(float), "a slot and two floats per parameter");
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(-1) / (4 * sizeof(float))) throw std::bad_alloc();
    void* p = std::calloc(n, sizeof(ParamNode*) + 2 * sizeof(float));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void ParameterStore::Free::operator()(void* p) const noexcept { std::free(p); }

// With n = 3 the slots take bytes 0 to 23, the values 24 to 35 and the gradients 36 to 47.
ParameterStore::ParameterStore(std::size_t n)
    : memory_(zeroed(n)),
      n_(n),
      nodes_(static_cast<ParamNode**>(memory_.get())),
      values_(reinterpret_cast<float*>(nodes_ + n)),
      grads_(values_ + n) {}

ParameterStore::~ParameterStore() {
    if (live_ != 0) {
        for (std::size_t k = 0; k < n_; ++k)
            if (nodes_[k] != nullptr) nodes_[k]->detach();
    }
    // Counted as that many released nodes once the arrays are gone, so that a network
    // dropped gives its memory back as a graph of its size would (node_allocator.hpp).
    memory_.reset();
    note_released(n_);
}

std::shared_ptr<ParameterStore> ParameterStore::copy() const {
    auto fresh = std::make_shared<ParameterStore>(n_);
    std::copy(values_, values_ + n_, fresh->values_);
    return fresh;
}

NodePtr ParameterStore::node(std::size_t k) {
    if (ParamNode* live = nodes_[k]) {
        if (NodePtr held = live->self_.lock()) return held;
    }
    auto made = std::allocate_shared<ParamNode>(NodeBlockAllocator<ParamNode>{}, values_[k], grads_ + k, this,
                                                static_cast<std::uint32_t>(k));
    made->self_ = made;
    if (nodes_[k] == nullptr) ++live_;
    nodes_[k] = made.get();
    return made;
}

void ParameterStore::set_value(std::size_t k, float v) noexcept {
    values_[k] = v;
    ++version_;
    if (nodes_[k] != nullptr) nodes_[k]->data = v;
}

void ParameterStore::descend(float lr, std::size_t first, std::size_t n) noexcept {
    float* v = values_ + first;
    float* g = grads_ + first;
    ++version_;
    if (lr == lr) {
        // lr * g[k] has at most one NaN operand: the order cannot show (ops.hpp).
        for (std::size_t k = 0; k < n; ++k) {
            const float delta = lr * g[k];
            v[k] = v[k] - delta;
            g[k] = 0.0f;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const float delta = nan_times(lr, g[k]);
            v[k] = v[k] - delta;
            g[k] = 0.0f;
        }
    }
    refresh_nodes(first, n);
}

void ParameterStore::refresh_nodes(std::size_t first, std::size_t n) noexcept {
    if (live_ == 0) return;
    ParamNode* const* nodes = nodes_ + first;
    const float* v = values_ + first;
    for (std::size_t k = 0; k < n; ++k)
        if (nodes[k] != nullptr) nodes[k]->data = v[k];
}

void ParameterStore::zero_grads(std::size_t first, std::size_t n) noexcept {
    float* g = grads_ + first;
    for (std::size_t k = 0; k < n; ++k) g[k] = 0.0f;
}

ParamNode::~ParamNode() {
    if (store_ != nullptr && store_->nodes_[index_] == this) {
        store_->nodes_[index_] = nullptr;
        --store_->live_;
    }
}

}  // namespace quillon
