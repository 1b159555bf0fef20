// A module's parameters: values and gradients in packed float arrays, and a node for
// each parameter only while something holds one.
//
// Ownership, once for all modules: a lone Neuron has a ParameterStore of its own; a Layer
// has one for all its neurons, which share it (each reads its part: n weights, then the
// bias); an MLP's layers each have theirs. The store is held (shared) by its module and
// by every weighted sum evaluated from it, and by nothing else: a parameter's node only
// refers to it. clear_weights and clear_neurons move a module to a copy, so that sums
// evaluated before keep the store they read. When the last holder goes, the store gives
// each parameter node still alive its value and gradient to keep, so that one node kept
// alive costs its own block and never its whole layer's arrays.
//
// The packed arrays are the parameters' truth: values[k] and grads[k], in parameters()
// order, for the records' vector loops (weighted_sum.hpp), step and zero_grad. A
// parameter's node reads its gradient from the store while attached (Node::grad_ref) and
// keeps a copy of its value in Node::data, which only this store writes (set_value and
// descend), so that the copy stays exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/node.hpp"

namespace quillon {

class ParameterStore {
public:
    // n parameters holding 0; std::bad_alloc if there is no room.
    explicit ParameterStore(std::size_t n);
    ~ParameterStore();
    ParameterStore(const ParameterStore&) = delete;
    ParameterStore& operator=(const ParameterStore&) = delete;

    // A new store with this one's values and zero gradients: what clear_weights moves to.
    std::shared_ptr<ParameterStore> copy() const;

    std::size_t size() const noexcept { return n_; }
    const float* values() const noexcept { return values_; }
    // Counts the changes of values(): equal counts, equal values.
    std::uint64_t values_version() const noexcept { return version_; }
    float* grads() noexcept { return grads_; }
    const float* grads() const noexcept { return grads_; }

    // The node of parameter k: the live one if there is one, else a new one (which may
    // throw std::bad_alloc, changing nothing).
    NodePtr node(std::size_t k);

    // Sets parameter k's value (initialisation).
    void set_value(std::size_t k, float v) noexcept;

    // What step does to parameters [first, first + n): data = data - lr * grad, then
    // grad = 0.
    void descend(float lr, std::size_t first, std::size_t n) noexcept;
    // What zero_grad does to them: grad = 0.
    void zero_grads(std::size_t first, std::size_t n) noexcept;

    // Any other update of the values in place: f(values, grads, size()) changes them as it
    // likes, then the store does what descend does after its loop (a new values_version(),
    // every live node's copy refreshed), so that nothing reads a stale value.
    template <class F>
    void rewrite(F&& f) noexcept {
        static_assert(noexcept(f(values_, grads_, n_)), "an update that throws would leave the nodes stale");
        f(values_, grads_, n_);
        ++version_;
        refresh_nodes(0, n_);
    }

private:
    friend class ParamNode;

    // Gives the live nodes of parameters [first, first + n) their values.
    void refresh_nodes(std::size_t first, std::size_t n) noexcept;

    struct Free {
        void operator()(void* p) const noexcept;
    };
    // One allocation, zeroed, from the general heap, which refuses a size beyond the
    // machine at once: each parameter's live node (or null; a node clears its own slot
    // when it goes), then the values, then the gradients. 16 bytes a parameter.
    std::unique_ptr<void, Free> memory_;
    std::size_t n_;
    ParamNode** nodes_;
    float* values_;
    float* grads_;
    std::size_t live_ = 0;
    std::uint64_t version_ = 0;
};

}  // namespace quillon
