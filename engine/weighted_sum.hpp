// A neuron's weighted sum, s = b + w0*x0 + ... + w(n-1)*x(n-1), kept as one record.
//
// KEEP IN STEP. The record stands for a chain of nodes in four places that must agree
// with each other and with the rule table (ops.cpp); each of them cites this note:
//   - the constructor: the chain's values;
//   - ReversePass::post_order (backward.cpp): where the terms fall in the pass;
//   - propagate_terms and propagate_rectifier: the chain's gradient steps, computed with
//     the rule table's own add_step, mul_step and rectify_step (ops.hpp);
//   - materialise: the nodes prev() shows.
// benchmarks/native/wide_floor.hpp repeats the float operations once more. The exactness
// harness of tests/helpers.py holds all of them bit for bit to the same chains built by
// hand from Node operators, in every order of observation; `make bench` holds the floor
// to them.
//
// Evaluated node by node, the sum is a chain of 2n nodes: p_k = w_k * x_k ("*", prev
// [w_k, x_k]) and s_k = s_(k-1) + p_k ("+", prev [s_(k-1), p_k]), with s_(-1) the bias.
// Nothing outside can reach p_k or s_k (k < n-1) except by walking prev() down from the
// top sum s_(n-1), so the top sum is a real node (a WeightedSum, op `wsum`, label "+",
// prev empty) and everything below it is a record:
//
//   - the weights and bias it read (the neuron's SumWeights, shared, never copied);
//   - the inputs it read (a SumBatch: one list per layer evaluation, shared by its neurons);
//   - per term k, the value of p_k and its gradient. s_(k-1)'s gradient is not kept: in
//     the chain both receive exactly the same additions (s_k's gradient) from the same
//     start (0), so they are always equal, and s_(k-1)'s value is rebuilt from the bias
//     value at evaluation and the p values, with the same float additions.
//
// The reverse pass walks a record term by term in the order it would walk those nodes
// (backward.cpp), with the same float operations. The first read of the operands
// (operands(): Python's prev(), for instance) makes the 2n-1 nodes below the top with the
// values and gradients they would have had and wires them as the evaluation would have;
// the record is dropped and the top sum becomes an ordinary "+" node for good.
//
// Under the neuron's rectifier, r = relu(s), the record is r itself (op `wsum_relu`,
// label "LeakyReLU"): the top sum s, which only r reaches, is kept as its value (rebuilt
// like the others) and its gradient (sum_grad_). The pass runs r's step into sum_grad_
// before the terms, as it would run r's before s's. The first read of r's operands makes
// s alone, a `wsum` record taking the rest over, and r an ordinary "LeakyReLU" node.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/node.hpp"
#include "engine/sum_weights.hpp"

namespace quillon {

// One product of a record: p_k's value and the gradient it has accumulated. Written
// whole by the sum that owns it when it is computed, never read before.
struct SumTerm {
    float value;
    float grad;
};

// Room for terms, left as it comes: filling it first would only be written over.
template <class T>
struct TermAllocator : NodeAllocator<T> {
    TermAllocator() noexcept = default;
    template <class U>
    TermAllocator(const TermAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = TermAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
};

// What one evaluation of a layer (or of a lone neuron) shares between its sums: the
// handles of the inputs it read, and the terms of all its neurons, one run per neuron.
struct SumBatch {
    NodeList inputs;
    std::vector<SumTerm, TermAllocator<SumTerm>> terms;
    // The last reverse pass that visited every input (backward.cpp); 0 for none.
    std::uint64_t visited_in_pass = 0;
};

class WeightedSum : public Node {
public:
    // The sum of weights->bias() and weights->weight(k) * batch->inputs[k] over n >= 1 terms,
    // whose values go to terms[0, n) (part of batch->terms) as they are computed;
    // rectified, the record is the rectifier over that sum. x[k] is the value of input k.
    WeightedSum(std::shared_ptr<const SumWeights> weights, std::shared_ptr<SumBatch> batch,
                SumTerm* terms, std::uint32_t n, bool rectified, const float* x) noexcept;
    // The top sum of a rectified record, taking over everything below it.
    struct TopOf {};
    WeightedSum(TopOf, WeightedSum& rectifier) noexcept;
    ~WeightedSum();
    WeightedSum(const WeightedSum&) = delete;
    WeightedSum& operator=(const WeightedSum&) = delete;

    // The record behind a node whose op is `wsum` or `wsum_relu`: only a WeightedSum
    // sets those tags (Node::op_ is private), so the tag alone says what the node is.
    static WeightedSum& of(Node& n) noexcept { return static_cast<WeightedSum&>(n); }

    std::uint32_t size() const noexcept { return n_; }
    SumBatch& batch() const noexcept { return *batch_; }

    // The gradient steps of s_k and then p_k for k = hi-1 down to lo: the chain's
    // steps in the order the reverse pass runs them. Keep in step (note above).
    void propagate_terms(std::uint32_t lo, std::uint32_t hi) noexcept;
    // The rectifier's step of a `wsum_relu` record, into the top sum's gradient.
    void propagate_rectifier() noexcept;

    // Makes what is below this node: the chain under an ordinary "+" node, or the top
    // sum (a record) under an ordinary "LeakyReLU" node. Keep in step (note above).
    void materialise();

    // Releases the record (see Node::drop_record).
    void release(NodeList& into) noexcept;

private:
    std::shared_ptr<const SumWeights> weights_;
    std::shared_ptr<SumBatch> batch_;
    SumTerm* terms_;
    std::uint32_t n_;
    float bias_value_;  // the bias's value at evaluation: s_(-1) when rebuilding the chain
    float sum_grad_ = 0.0f;  // of a `wsum_relu` record: the top sum's gradient

    // The value of the top sum, s_(n-1), with the evaluation's float additions.
    float sum_value() const noexcept;
    // The gradient s_(n-1) has: the node's own, or under the rectifier sum_grad_.
    float top_grad() const noexcept { return op_ == Op::wsum_relu ? sum_grad_ : grad; }
    void materialise_chain();
    void materialise_rectifier();
};

// The sum as a new record; n = weights->n >= 1 terms, their inputs the
// first n of batch->inputs, their products stored at batch->terms[first, first + n).
// Rectified, the result is relu of that sum, kept in the same record. x: the inputs' values,
// read once for all the sums of a batch (input_values).
NodePtr make_weighted_sum(std::shared_ptr<const SumWeights> weights,
                          std::shared_ptr<SumBatch> batch, std::size_t first, bool rectified,
                          const float* x);

// A batch for one evaluation: handles to the first `nin` inputs, room for `terms` terms.
// Given x to take, the handles move out of it instead of being copied.
std::shared_ptr<SumBatch> make_batch(const NodeList& x, std::size_t nin, std::size_t terms);
std::shared_ptr<SumBatch> make_batch(NodeList&& x, std::size_t nin, std::size_t terms);

// The values of a batch's inputs, side by side, valid until the next call on this thread.
const float* input_values(const SumBatch& batch);

}  // namespace quillon
