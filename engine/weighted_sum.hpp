// A neuron's weighted sum, s = b + w0*x0 + ... + w(n-1)*x(n-1), kept as one record.
//
// Note [Weighted sum record]. The record stands for a chain of nodes in the places below, which
// must agree with each other and with the rule table (ops.cpp); each of them cites this
// note by name:
//   - forward_sums, and evaluate_sums and evaluate_pending_sums redoing a NaN sum by the
//     NaN rule: the chain's values;
//   - ReversePass::post_order (backward.cpp): where the terms fall in the pass;
//   - propagate_terms and propagate_rectifier: the chain's gradient steps, computed with
//     the rule table's own add_step, mul_step and rectify_step (ops.hpp);
//   - materialise (with SumBatch::make_inputs for inputs not made): the nodes prev() shows;
//   - SumBatch's propagate_pending_terms, _rectifier and _block: the steps of sums not made;
//   - evaluate_rows (nn/row_evaluation.cpp): the values alone, many inputs at a time.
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
//   - the weights and bias it read: its neuron's part of the module's ParameterStore
//     (parameters.hpp), shared, never copied;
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
// Packed: a layer's evaluation computes all its neurons' sums at once (forward_sums),
// from the store's values and the inputs' values gathered once, into the batch's term
// arrays: values and gradients side by side per neuron, in input order. A run of terms
// then takes its steps in three loops, each over contiguous floats: the chain of term
// gradients (one dependent addition each, as in the chain), the weights' gradients and
// the inputs' gradients. Splitting the one loop of steps into these changes no float
// operation and, per gradient, no order of additions, provided no two of the loops add
// into the same place: the batch is `plain` when its inputs are distinct nodes and none
// is a parameter (a parameter's gradient may be a weight's of this very record, and its
// value may move with a step before the pass). Otherwise the run takes the steps one
// term at a time, as the chain would, reading every value through the nodes. On a first
// pass every term gradient is +0, and the chain's additions all give the first one's
// result: g + 0 is g, bit for bit, since no gradient is ever -0 (each is a sum into a +0
// start) and a NaN one is quiet. Every + and * here follows the NaN rule (ops.hpp).
//
// Under the neuron's rectifier, r = relu(s), the record is r itself (op `wsum_relu`,
// label "LeakyReLU"): the top sum s, which only r reaches, is kept as its value (rebuilt
// like the others) and its gradient (sum_grad_). The pass runs r's step into sum_grad_
// before the terms, as it would run r's before s's. The first read of r's operands makes
// s alone, a `wsum` record taking the rest over, and r an ordinary "LeakyReLU" node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/node.hpp"
#include "engine/parameters.hpp"

namespace quillon {

// Room for floats, left as it comes: filling it first would only be written over.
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
// inputs it read, their values, and the terms of all its neurons.
//
// Inputs only prev() below this layer's sums can show are made only then (make_inputs):
// an array call's leaves (kind `leaves`), and in a network, the rectified sums of the
// layer below (kind `sums`: the outputs of `below`, an evaluation whose sums are not made
// as nodes, evaluate_pending_sums). Until then `inputs` is empty, their gradients are
// packed (input_grads), and the reverse pass walks a sum not made from its evaluation's
// arrays, in the order and with the steps its record would take. Made, each input takes
// its value and the gradients it has so far, and every later step adds to the node, so
// each gradient sees the same additions in the same order whether or not it was made.
struct SumBatch {
    enum class Inputs : std::uint8_t { nodes, leaves, sums };

    SumBatch() noexcept = default;
    ~SumBatch();
    SumBatch(const SumBatch&) = delete;
    SumBatch& operator=(const SumBatch&) = delete;

    NodeList inputs;  // kind `nodes`: their handles; empty otherwise
    // Kind `sums`: the evaluation whose outputs the inputs are.
    std::shared_ptr<SumBatch> below;
    // Of an evaluation whose sums are not made: its neurons' parameters, from `first` on.
    std::shared_ptr<ParameterStore> store;
    // The inputs' values as read, each neuron's term values, each neuron's term gradients
    // (nin + 2 * terms floats); the gradients of leaves not made (nin); then per neuron,
    // for sums not made: the bias value at evaluation, the top sum's gradient, the
    // output's value and the output's gradient (4 * nout); and per neuron, 1 while no
    // step has written its term gradients, which are all +0 until then, else 0 (nout).
    std::vector<float, TermAllocator<float>> floats;
    std::size_t nin = 0;
    std::size_t terms = 0;
    std::size_t nout = 0;
    std::uint32_t first = 0;
    Inputs kind = Inputs::nodes;
    // The inputs are distinct nodes and none is a parameter: the packed steps may run.
    // Always so for inputs not made.
    bool plain = false;
    // The store's values_version() at evaluation if every sum was finite, else kNone: a
    // finite sum had finite products, so finite inputs and weights (w * x is infinite or
    // NaN for an infinite or NaN w or x, whatever the other). The reverse pass takes plain
    // arithmetic for the NaN rule where that holds (weighted_sum.cpp), for sums made or not.
    std::uint64_t finite_at = kNone;
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    // The last reverse pass that visited every input (backward.cpp); 0 for none.
    std::uint64_t visited_in_pass = 0;
    // Inputs not made: where their gradients are (this batch's leaf gradients, or the
    // output gradients of `below`); null for made inputs, except while a block of steps
    // has gathered theirs (propagate_pending_block).
    float* input_grads = nullptr;

    const float* x() const noexcept { return floats.data(); }
    float* x_values() noexcept { return floats.data(); }
    float* term_values() noexcept { return floats.data() + nin; }
    float* term_grads() noexcept { return floats.data() + nin + terms; }
    float* leaf_grads() noexcept { return floats.data() + nin + 2 * terms; }
    float* bias_values() noexcept { return floats.data() + 2 * nin + 2 * terms; }
    float* sum_grads() noexcept { return bias_values() + nout; }
    float* out_values() noexcept { return bias_values() + 2 * nout; }
    float* out_grads() noexcept { return bias_values() + 3 * nout; }
    float* untouched() noexcept { return bias_values() + 4 * nout; }
    bool inputs_made() const noexcept { return kind == Inputs::nodes; }

    // Makes the inputs if they are not made yet; std::bad_alloc changes nothing.
    void make_inputs();

    // The steps of neuron j's sum, not made, for terms [lo, hi), and of its rectifier:
    // those of WeightedSum::propagate_terms and propagate_rectifier (a network's hidden
    // layers are rectified). See Note [Weighted sum record].
    void propagate_pending_terms(std::uint32_t j, std::uint32_t lo, std::uint32_t hi) noexcept;
    void propagate_pending_rectifier(std::uint32_t j) noexcept;
    // Neurons j = hi-1 down to lo, each its rectifier then all its terms, the batch plain.
    // Nothing else runs between their steps, so made inputs' gradients are gathered into
    // the packed room (leaf_grads) first and written back after, changing no addition.
    // See Note [Weighted sum record].
    void propagate_pending_block(std::uint32_t lo, std::uint32_t hi) noexcept;
};

class WeightedSum : public Node {
public:
    // The sum of n >= 1 terms over the first n of batch->inputs, with the weights and bias
    // at store[first, first + n], whose products and their gradients are at term index
    // `term` of the batch, and whose value is `sum` (forward_sums); rectified, the record
    // is the rectifier over that sum.
    WeightedSum(std::shared_ptr<ParameterStore> store, std::uint32_t first,
                std::shared_ptr<SumBatch> batch, std::size_t term, std::uint32_t n, bool rectified,
                float sum) noexcept;
    // The top sum of a rectified record, taking over everything below it.
    struct TopOf {};
    WeightedSum(TopOf, WeightedSum& rectifier) noexcept;
    // Neuron j's output of an evaluation whose sums were not made, with the value and
    // the gradients it has there.
    struct OutputOf {};
    WeightedSum(OutputOf, const std::shared_ptr<SumBatch>& evaluation, std::uint32_t j) noexcept;
    ~WeightedSum();
    WeightedSum(const WeightedSum&) = delete;
    WeightedSum& operator=(const WeightedSum&) = delete;

    // The record behind a node whose op is `wsum` or `wsum_relu`: only a WeightedSum
    // sets those tags (Node::op_ is private), so the tag alone says what the node is.
    static WeightedSum& of(Node& n) noexcept { return static_cast<WeightedSum&>(n); }

    std::uint32_t size() const noexcept { return n_; }
    SumBatch& batch() const noexcept { return *batch_; }

    // The gradient steps of s_k and then p_k for k = hi-1 down to lo: the chain's
    // steps in the order the reverse pass runs them. See Note [Weighted sum record].
    void propagate_terms(std::uint32_t lo, std::uint32_t hi) noexcept;
    // The rectifier's step of a `wsum_relu` record, into the top sum's gradient. See
    // Note [Weighted sum record].
    void propagate_rectifier() noexcept;
    // The steps of s_k and then p_k for k = hi-1 down to lo of a sum of n terms with
    // weights at store[first, first + n] and term gradients tg, over batch's inputs,
    // s_(n-1)'s gradient being `top`: a record's, or a sum's not made (SumBatch).
    static void step_terms(ParameterStore& store, std::uint32_t first, std::uint32_t n, float* tg,
                           SumBatch& batch, float& untouched, float top, std::uint32_t lo,
                           std::uint32_t hi) noexcept;

    // Makes what is below this node: the chain under an ordinary "+" node, or the top
    // sum (a record) under an ordinary "LeakyReLU" node. See Note [Weighted sum record].
    void materialise();

    // Releases the record (see Node::drop_record).
    void release(NodeList& into) noexcept;

    // Whether a batch with these inputs is plain: distinct nodes, none a parameter.
    static bool plain(const NodeList& inputs) noexcept;

private:
    std::shared_ptr<ParameterStore> store_;
    std::shared_ptr<SumBatch> batch_;
    float* term_values_;
    float* term_grads_;
    std::uint32_t first_;  // w_0's index in the store; the bias is at first_ + n_
    std::uint32_t n_;
    std::uint32_t neuron_;  // its index in the batch: its terms from neuron_ * n_
    float bias_value_;  // the bias's value at evaluation: s_(-1) when rebuilding the chain
    float sum_grad_ = 0.0f;  // of a `wsum_relu` record: the top sum's gradient

    // The value of the top sum, s_(n-1), with the evaluation's float additions.
    float sum_value() const noexcept;
    // The gradient s_(n-1) has: the node's own, or under the rectifier sum_grad_.
    float top_grad() const noexcept { return op() == Op::wsum_relu ? sum_grad_ : grad_; }
    void materialise_chain();
    void materialise_rectifier();
};

// The values of nout neurons' sums over the same nin >= 1 inputs x: neuron j's weights
// are w[j * (nin + 1) + k], its bias follows them; its term values go to
// terms[j * nin + k] and its term gradients, zeroed, to grads[j * nin + k]. Each sum
// is bias + p_0 + ... + p_(nin-1), left to right, as its chain of nodes; lanes run
// across neurons, so each sum keeps its order. See Note [Weighted sum record].
void forward_sums(const float* w, std::size_t nin, std::size_t nout, const float* x, float* terms,
                  float* grads, float* sums) noexcept;

// forward_sums (and any other loop over the same sums) leaves the order of each + and *
// to the compiler, which shows only when both operands are NaN, and then in a NaN sum:
// the sum again by the NaN rule (ops.hpp), term by term as its chain, its term values
// into p[0, nin). See Note [Weighted sum record].
float sum_by_rule(const float* wj, std::size_t nin, const float* x, float* p) noexcept;

// A batch for one evaluation: handles to the first `nin` inputs, their values, room for
// `terms` terms. Given x to take, the handles move out of it instead of being copied.
std::shared_ptr<SumBatch> make_batch(const NodeList& x, std::size_t nin, std::size_t terms);
std::shared_ptr<SumBatch> make_batch(NodeList&& x, std::size_t nin, std::size_t terms);
// A batch over nin leaves not made yet, whose values the caller writes to x_values().
std::shared_ptr<SumBatch> make_leaf_batch(std::size_t nin, std::size_t terms);
// A batch over the outputs of `below` (evaluated by evaluate_pending_sums), not made yet.
std::shared_ptr<SumBatch> make_sums_batch(const std::shared_ptr<SumBatch>& below, std::size_t terms);

// The sums of the neurons with parameters at store[first_j, first_j + nin] (first_j =
// first + j * (nin + 1)), j < nout, on batch: one record each, rectified or not, into out.
// The batch holds nin >= 1 inputs (made or pending) and room for nout * nin terms.
void evaluate_sums(const std::shared_ptr<ParameterStore>& store, std::size_t first, std::size_t nout,
                   const std::shared_ptr<SumBatch>& batch, bool rectified, NodeList& out);

// The same without making the records: each neuron's output (rectified) stays in the
// batch's arrays, to be read by the next layer's batch (make_sums_batch), and made only
// once prev() below that layer shows it.
void evaluate_pending_sums(const std::shared_ptr<ParameterStore>& store, std::size_t first, std::size_t nout,
                           const std::shared_ptr<SumBatch>& batch);

}  // namespace quillon
