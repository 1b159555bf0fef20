#include "engine/weighted_sum.hpp"

#include <utility>

#include "engine/ops.hpp"

namespace quillon {

WeightedSum::WeightedSum(std::shared_ptr<const SumWeights> weights, std::shared_ptr<SumBatch> batch,
                         SumTerm* terms, std::uint32_t n, bool rectified, const float* x) noexcept
    : Node(0.0f, NodeList{}, Op::add),
      weights_(std::move(weights)),
      batch_(std::move(batch)),
      terms_(terms),
      n_(n),
      bias_value_(weights_->bias().data) {
    // The same float operations, in the same order, as the chain of nodes:
    // p_k = w_k * x_k, s_k = s_(k-1) + p_k. Keep in step (weighted_sum.hpp).
    const Node* w = weights_->first;
    float s = bias_value_;
    for (std::uint32_t k = 0; k < n_; ++k) {
        const float p = w[k].data * x[k];
        terms_[k] = SumTerm{p, 0.0f};
        s = s + p;
    }
    data = rectified ? rectify(s) : s;
    op_ = rectified ? Op::wsum_relu : Op::wsum;
}

WeightedSum::WeightedSum(TopOf, WeightedSum& rectifier) noexcept
    : Node(rectifier.sum_value(), NodeList{}, Op::add),
      weights_(std::move(rectifier.weights_)),
      batch_(std::move(rectifier.batch_)),
      terms_(rectifier.terms_),
      n_(rectifier.n_),
      bias_value_(rectifier.bias_value_) {
    grad = rectifier.sum_grad_;
    op_ = Op::wsum;
}

float WeightedSum::sum_value() const noexcept {
    float s = bias_value_;
    for (std::uint32_t k = 0; k < n_; ++k) s = s + terms_[k].value;
    return s;
}

WeightedSum::~WeightedSum() {
    // Before the members go: the inputs this sum alone still holds must be released by
    // Node's iterative loop, not by the destructor of the list they are in.
    drop_record();
}

void WeightedSum::propagate_terms(std::uint32_t lo, std::uint32_t hi) noexcept {
    Node* w = weights_->first;
    const NodeList& x = batch_->inputs;
    // s_k's gradient: the top's own, or the one kept with p_(k+1). Carried in a register
    // from term to term: reading it back from the term just written would put a store and
    // a load into the one chain of dependent additions. Nothing else writes a term.
    float g = hi == n_ ? top_grad() : terms_[hi].grad;
    const auto step = [&](std::uint32_t k) {
        // s_(k-1) (when k > 0) and p_k hold the same gradient: p_k's is kept for both.
        SumTerm& t = terms_[k];
        g = add_step(g, t.grad);
        t.grad = g;
        // p_k's step (mul), reading the operands' data as they are now.
        Node& wk = w[k];
        Node& xk = *x[k];
        wk.grad = mul_step(g, xk.data, wk.grad);
        xk.grad = mul_step(g, wk.data, xk.grad);
    };
    // s_k's step (add) gives g to s_(k-1) and p_k; to the bias, s_(-1), when k = 0: the
    // last step of the chain, kept out of the loop.
    for (std::uint32_t k = hi; k-- > (lo == 0 ? 1 : lo);) step(k);
    if (lo == 0) {
        weights_->bias().grad = add_step(g, weights_->bias().grad);
        step(0);
    }
}

void WeightedSum::propagate_rectifier() noexcept { sum_grad_ = rectify_step(grad, data, sum_grad_); }

namespace {

NodePtr pair_node(float value, NodePtr a, NodePtr b, Op op, float g) {
    NodeList operands;
    operands.reserve(2);
    operands.push_back(std::move(a));
    operands.push_back(std::move(b));
    NodePtr out = make_node(value, std::move(operands), op);
    out->grad = g;
    return out;
}

}  // namespace

void WeightedSum::materialise() {
    if (op_ == Op::wsum_relu)
        materialise_rectifier();
    else
        materialise_chain();
}

void WeightedSum::materialise_rectifier() {
    // Room first: running out of memory leaves the record as it was.
    NodeList below;
    below.reserve(1);
    below.push_back(std::allocate_shared<WeightedSum>(NodeAllocator<WeightedSum>{}, TopOf{}, *this));
    // All the record held has gone to the top sum.
    terms_ = nullptr;
    n_ = 0;
    sum_grad_ = 0.0f;
    op_ = Op::relu;
    operands_ = std::move(below);
}

void WeightedSum::materialise_chain() {
    const SumWeights& w = *weights_;
    const NodeList& x = batch_->inputs;
    // Built aside first: running out of memory half-way leaves the record as it was.
    NodePtr s = w.handle(w.bias());
    float value = bias_value_;
    NodeList top;
    top.reserve(2);
    for (std::uint32_t k = 0; k < n_; ++k) {
        NodePtr p = pair_node(terms_[k].value, w.handle(w.weight(k)), x[k], Op::mul, terms_[k].grad);
        if (k + 1 == n_) {
            top.push_back(std::move(s));
            top.push_back(std::move(p));
            break;
        }
        value = value + terms_[k].value;
        s = pair_node(value, std::move(s), std::move(p), Op::add, terms_[k + 1].grad);
    }
    NodeList none;
    release(none);  // the new nodes hold the inputs, so this releases no input
    operands_ = std::move(top);
}

void WeightedSum::release(NodeList& into) noexcept {
    if (batch_ && batch_.use_count() == 1) {
        // The last sum of its batch: the inputs go to `into` (the operands, while dying), moved,
        // without an allocation.
        into.swap(batch_->inputs);
    }
    batch_.reset();
    weights_.reset();  // leaves only: their release does not recurse
    terms_ = nullptr;
    n_ = 0;
    sum_grad_ = 0.0f;
    op_ = op_ == Op::wsum_relu ? Op::relu : Op::add;
}

NodePtr make_weighted_sum(std::shared_ptr<const SumWeights> weights, std::shared_ptr<SumBatch> batch,
                          std::size_t first, bool rectified, const float* x) {
    const std::uint32_t n = weights->n;
    SumTerm* terms = batch->terms.data() + first;
    return std::allocate_shared<WeightedSum>(NodeAllocator<WeightedSum>{}, std::move(weights),
                                             std::move(batch), terms, n, rectified, x);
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

const float* input_values(const SumBatch& batch) {
    // Gathered once per batch: every neuron of a layer reads all of them.
    thread_local std::vector<float> values;
    values.resize(batch.inputs.size());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = batch.inputs[k]->data;
    return values.data();
}

}  // namespace quillon
