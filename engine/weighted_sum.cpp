// A neuron's weighted sum as one record: its packed evaluation, its gradient steps in the
// order of the chain it stands for, and the making of that chain on first read. See Note
// [Weighted sum record] (weighted_sum.hpp).

#include "engine/weighted_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "engine/ops.hpp"

namespace quillon {

WeightedSum::WeightedSum(std::shared_ptr<ParameterStore> store, std::uint32_t first,
                         std::shared_ptr<SumBatch> batch, std::size_t term, std::uint32_t n, bool rectified,
                         float sum) noexcept
    : Node(rectified ? rectify(sum) : sum, NodeList{}, Op::add),
      store_(std::move(store)),
      batch_(std::move(batch)),
      term_values_(batch_->term_values() + term),
      term_grads_(batch_->term_grads() + term),
      first_(first),
      n_(n),
      neuron_(static_cast<std::uint32_t>(term / n)),
      bias_value_(store_->values()[first + n]) {
    op_ = rectified ? Op::wsum_relu : Op::wsum;
}

WeightedSum::WeightedSum(TopOf, WeightedSum& rectifier) noexcept
    : Node(rectifier.sum_value(), NodeList{}, Op::add),
      store_(std::move(rectifier.store_)),
      batch_(std::move(rectifier.batch_)),
      term_values_(rectifier.term_values_),
      term_grads_(rectifier.term_grads_),
      first_(rectifier.first_),
      n_(rectifier.n_),
      neuron_(rectifier.neuron_),
      bias_value_(rectifier.bias_value_) {
    grad_ = rectifier.sum_grad_;
    op_ = Op::wsum;
}

WeightedSum::WeightedSum(OutputOf, const std::shared_ptr<SumBatch>& evaluation, std::uint32_t j) noexcept
    : Node(evaluation->out_values()[j], NodeList{}, Op::add),
      store_(evaluation->store),
      batch_(evaluation),
      term_values_(evaluation->term_values() + std::size_t{j} * evaluation->nin),
      term_grads_(evaluation->term_grads() + std::size_t{j} * evaluation->nin),
      first_(evaluation->first + j * static_cast<std::uint32_t>(evaluation->nin + 1)),
      n_(static_cast<std::uint32_t>(evaluation->nin)),
      neuron_(j),
      bias_value_(evaluation->bias_values()[j]),
      sum_grad_(evaluation->sum_grads()[j]) {
    grad_ = evaluation->out_grads()[j];
    op_ = Op::wsum_relu;
}

float WeightedSum::sum_value() const noexcept {
    float s = bias_value_;
    for (std::uint32_t k = 0; k < n_; ++k) s = plus(s, term_values_[k]);
    return s;
}

WeightedSum::~WeightedSum() {
    // Before the members go: the inputs this sum alone still holds must be released by
    // Node's iterative loop, not by the destructor of the list they are in.
    drop_record();
}

namespace {

// Whether f[0, n) are all +0.0 (bit patterns all zero): one pass that vector lanes take.
bool all_positive_zero(const float* f, std::size_t n) noexcept {
    std::uint32_t any = 0;
    for (std::size_t k = 0; k < n; ++k) any |= std::bit_cast<std::uint32_t>(f[k]);
    return any == 0;
}

// Sets the sign bit of the result if f is no finite float: an exponent of all ones, and
// only that, carries into it when one more is added.
inline std::uint32_t infinite_bit(float f) noexcept {
    return (std::bit_cast<std::uint32_t>(f) & 0x7f800000u) + 0x00800000u;
}

bool all_finite(const float* f, std::size_t n) noexcept {
    std::uint32_t carried = 0;
    for (std::size_t k = 0; k < n; ++k) carried |= infinite_bit(f[k]);
    return (carried & 0x80000000u) == 0;
}

// With g and v finite, g * v is no NaN and at most x_grad is one: the operand order cannot
// show, so plain arithmetic gives the NaN rule's bits (ops.hpp) without its tests, which
// would keep the loops below out of vector lanes.
inline float finite_mul_step(float g, float v, float x_grad) noexcept { return g * v + x_grad; }

// With g finite, neither g nor g * kSlope is NaN: rectify_step's bits in plain arithmetic.
inline float finite_rectify_step(float g, float out, float x_grad) noexcept {
    const float above = g + x_grad;
    const float below = g * kSlope + x_grad;
    return out > 0.0f ? above : below;
}

// to[k] = mul_step(g[k], v[k], to[k]) for k < n: distinct places, so in vector lanes.
void mul_steps(const float* __restrict g, const float* __restrict v, float* __restrict to, std::size_t n,
               bool finite) noexcept {
    if (finite) {
        for (std::size_t k = 0; k < n; ++k) to[k] = finite_mul_step(g[k], v[k], to[k]);
    } else {
        for (std::size_t k = 0; k < n; ++k) to[k] = mul_step(g[k], v[k], to[k]);
    }
}

// A first pass's steps of n terms whose gradients are all g: each term's gradient
// written, then its product's steps into its weight's gradient and, when the inputs
// are not made, into the input's packed one. Distinct places, so in vector lanes.
using MulStep = float (*)(float, float, float) noexcept;
template <MulStep WeightStep, MulStep InputStep>
void first_pass_loop(float g, const float* __restrict x, const float* __restrict w, float* __restrict tg,
                     float* __restrict wg, float* __restrict xg, std::size_t n) noexcept {
    if (xg == nullptr) {
        for (std::size_t k = 0; k < n; ++k) {
            tg[k] = g;
            wg[k] = WeightStep(g, x[k], wg[k]);
        }
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        tg[k] = g;
        wg[k] = WeightStep(g, x[k], wg[k]);
        xg[k] = InputStep(g, w[k], xg[k]);
    }
}

// Plain arithmetic (finite_mul_step) for the weights' steps where no x[k] * g can be NaN,
// for the inputs' where no w[k] * g can; the rule's mul_step elsewhere. Weights finite
// at evaluation and now imply inputs finite as read (SumBatch::finite_at).
void first_pass_steps(float g, const float* x, const float* w, float* tg, float* wg, float* xg, std::size_t n,
                      bool plain_weights, bool plain_inputs) noexcept {
    if (plain_inputs)
        first_pass_loop<finite_mul_step, finite_mul_step>(g, x, w, tg, wg, xg, n);
    else if (plain_weights)
        first_pass_loop<finite_mul_step, mul_step>(g, x, w, tg, wg, xg, n);
    else
        first_pass_loop<mul_step, mul_step>(g, x, w, tg, wg, xg, n);
}

}  // namespace

// See Note [Weighted sum record].
void WeightedSum::step_terms(ParameterStore& store, std::uint32_t first, std::uint32_t n, float* tg, SumBatch& batch,
                             float& untouched, float top, std::uint32_t lo, std::uint32_t hi) noexcept {
    const float* w = store.values() + first;
    float* wg = store.grads() + first;
    float& bias_grad = wg[n];
    // s_k's gradient: the top's own, or the one kept with p_(k+1). Carried in a register
    // from term to term: reading it back from the term just written would put a store and
    // a load into the one chain of dependent additions. Nothing else writes a term.
    float g = hi == n ? top : tg[hi];
    // s_k's step (add) gives g to s_(k-1) and p_k; to the bias, s_(-1), when k = 0: the
    // last step of the chain, kept out of the loops.
    const std::uint32_t stop = lo == 0 ? 1 : lo;
    const bool fresh = untouched != 0.0f;
    untouched = 0.0f;
    if (batch.plain) {
        // Where no product can be NaN, plain arithmetic gives the NaN rule's bits
        // (finite_mul_step): the term gradients finite, and the inputs as read at evaluation
        // or the weights as they are now finite, as every sum of the evaluation was.
        const bool inputs_finite = batch.finite_at != SumBatch::kNone;
        const bool weights_finite = batch.finite_at == store.values_version();
        // The chain: s_(k-1) (when k > 0) and p_k hold the same gradient, p_k's kept for both.
        if (fresh || all_positive_zero(tg + lo, hi - lo)) {
            // The first pass over fresh terms: g + 0 is g (a NaN stays one; no gradient is
            // ever -0: each is a sum into a +0 start), and adding +0 to that changes
            // nothing, so every addition of the chain gives the first one's result. Every
            // term's gradient is then g, so the products' steps read it from a register, in
            // the loop that writes it.
            g = add_step(g, 0.0f);
            if (lo == 0) bias_grad = add_step(g, bias_grad);
            const bool finite = std::isfinite(g);
            float* xg = batch.input_grads != nullptr ? batch.input_grads + lo : nullptr;
            first_pass_steps(g, batch.x() + lo, w + lo, tg + lo, wg + lo, xg, hi - lo, finite && inputs_finite,
                             finite && weights_finite);
            if (xg != nullptr) return;
            const NodeList& x = batch.inputs;
            if (finite && weights_finite) {
                for (std::uint32_t k = lo; k < hi; ++k) {
                    Node& xk = *x[k];
                    xk.grad_ = finite_mul_step(g, w[k], xk.grad_);
                }
            } else {
                for (std::uint32_t k = lo; k < hi; ++k) {
                    Node& xk = *x[k];
                    xk.grad_ = mul_step(g, w[k], xk.grad_);
                }
            }
            return;
        }
        for (std::uint32_t k = hi; k-- > stop;) {
            g = add_step(g, tg[k]);
            tg[k] = g;
        }
        if (lo == 0) {
            bias_grad = add_step(g, bias_grad);
            tg[0] = add_step(g, tg[0]);
        }
        // p_k's steps (mul): each adds into its own weight's and input's gradient.
        const bool finite = all_finite(tg + lo, hi - lo);
        mul_steps(tg + lo, batch.x() + lo, wg + lo, hi - lo, finite && inputs_finite);
        if (batch.input_grads != nullptr) {
            mul_steps(tg + lo, w + lo, batch.input_grads + lo, hi - lo, finite && weights_finite);
            return;
        }
        const NodeList& x = batch.inputs;
        if (finite && weights_finite) {
            for (std::uint32_t k = lo; k < hi; ++k) {
                Node& xk = *x[k];
                xk.grad_ = finite_mul_step(tg[k], w[k], xk.grad_);
            }
        } else {
            for (std::uint32_t k = lo; k < hi; ++k) {
                Node& xk = *x[k];
                xk.grad_ = mul_step(tg[k], w[k], xk.grad_);
            }
        }
        return;
    }
    // One term at a time, as the chain: an input may be a weight of this very sum, or a
    // parameter whose value a step has moved since the evaluation.
    const NodeList& x = batch.inputs;
    const auto step = [&](std::uint32_t k) {
        g = add_step(g, tg[k]);
        tg[k] = g;
        Node& xk = *x[k];
        wg[k] = mul_step(g, xk.data, wg[k]);
        float& xg = xk.grad_ref();
        xg = mul_step(g, w[k], xg);
    };
    for (std::uint32_t k = hi; k-- > stop;) step(k);
    if (lo == 0) {
        bias_grad = add_step(g, bias_grad);
        step(0);
    }
}

void WeightedSum::propagate_terms(std::uint32_t lo, std::uint32_t hi) noexcept {
    step_terms(*store_, first_, n_, term_grads_, *batch_, batch_->untouched()[neuron_], top_grad(), lo, hi);
}

// See Note [Weighted sum record].
void SumBatch::propagate_pending_terms(std::uint32_t j, std::uint32_t lo, std::uint32_t hi) noexcept {
    WeightedSum::step_terms(*store, first + j * static_cast<std::uint32_t>(nin + 1), static_cast<std::uint32_t>(nin),
               term_grads() + std::size_t{j} * nin, *this, untouched()[j], sum_grads()[j], lo, hi);
}

void SumBatch::propagate_pending_rectifier(std::uint32_t j) noexcept {
    float& sg = sum_grads()[j];
    sg = rectify_step(out_grads()[j], out_values()[j], sg);
}

void SumBatch::propagate_pending_block(std::uint32_t lo, std::uint32_t hi) noexcept {
    const bool gather = inputs_made();  // plain: distinct nodes, none a parameter
    if (gather) {
        float* g = leaf_grads();
        for (std::size_t k = 0; k < nin; ++k) g[k] = inputs[k]->grad_ref();
        input_grads = g;
    }
    // Each rectifier's step reads and writes only its own neuron's floats, which no other
    // neuron's terms touch: all of them first, in vector lanes, then the terms.
    const float* og = out_grads();
    const float* ov = out_values();
    float* sg = sum_grads();
    if (all_finite(og + lo, hi - lo)) {
        for (std::uint32_t j = lo; j < hi; ++j) sg[j] = finite_rectify_step(og[j], ov[j], sg[j]);
    } else {
        for (std::uint32_t j = lo; j < hi; ++j) sg[j] = rectify_step(og[j], ov[j], sg[j]);
    }
    for (std::uint32_t j = hi; j-- > lo;) propagate_pending_terms(j, 0, static_cast<std::uint32_t>(nin));
    if (gather) {
        for (std::size_t k = 0; k < nin; ++k) inputs[k]->grad_ref() = input_grads[k];
        input_grads = nullptr;
    }
}

void WeightedSum::propagate_rectifier() noexcept { sum_grad_ = rectify_step(grad_, data, sum_grad_); }

namespace {

// The operation a constant, so that the compiler sees the new node is no parameter.
template <Op op>
NodePtr pair_node(float value, NodePtr a, NodePtr b, float g) {
    NodeList operands;
    operands.reserve(2);
    operands.push_back(std::move(a));
    operands.push_back(std::move(b));
    NodePtr out = make_node(value, std::move(operands), kPrimitive<op>);
    out->grad_ref() = g;
    return out;
}

}  // namespace

// See Note [Weighted sum record].
void WeightedSum::materialise() {
    if (op() == Op::wsum_relu)
        materialise_rectifier();
    else
        materialise_chain();
}

void WeightedSum::materialise_rectifier() {
    // Room first: running out of memory leaves the record as it was.
    NodeList below;
    below.reserve(1);
    below.push_back(std::allocate_shared<WeightedSum>(NodeBlockAllocator<WeightedSum>{}, TopOf{}, *this));
    // All the record held has gone to the top sum.
    term_values_ = nullptr;
    term_grads_ = nullptr;
    n_ = 0;
    sum_grad_ = 0.0f;
    op_ = Op::relu;
    operands_ = std::move(below);
}

void WeightedSum::materialise_chain() {
    batch_->make_inputs();  // the rest is built aside, so this alone may stay done
    ParameterStore& store = *store_;
    const NodeList& x = batch_->inputs;
    // Built aside first: running out of memory half-way leaves the record as it was.
    NodePtr s = store.node(first_ + n_);
    float value = bias_value_;
    NodeList top;
    top.reserve(2);
    for (std::uint32_t k = 0; k < n_; ++k) {
        NodePtr p = pair_node<Op::mul>(term_values_[k], store.node(first_ + k), x[k], term_grads_[k]);
        if (k + 1 == n_) {
            top.push_back(std::move(s));
            top.push_back(std::move(p));
            break;
        }
        value = plus(value, term_values_[k]);
        s = pair_node<Op::add>(value, std::move(s), std::move(p), term_grads_[k + 1]);
    }
    NodeList none;
    release(none);  // the new nodes hold the inputs, so this releases no input
    operands_ = std::move(top);
}

void WeightedSum::release(NodeList& into) noexcept {
    if (batch_ && batch_.use_count() == 1) {
        // The last sum of its batch: the inputs go to `into` (the operands, while dying), moved,
        // without an allocation. Inputs not made are the outputs of evaluations below, each
        // held by the one above: the first inputs made at the foot of those this one alone
        // holds go instead (the batches themselves go without recursing, ~SumBatch).
        SumBatch* b = batch_.get();
        while (b->inputs.empty() && b->below && b->below.use_count() == 1) b = b->below.get();
        into.swap(b->inputs);
    }
    batch_.reset();
    store_.reset();  // parameter nodes do not hold it: its release does not recurse
    term_values_ = nullptr;
    term_grads_ = nullptr;
    n_ = 0;
    sum_grad_ = 0.0f;
    op_ = op_ == Op::wsum_relu ? Op::relu : Op::add;
}

bool WeightedSum::plain(const NodeList& inputs) noexcept {
    // Each input marked as it is met: a repeat finds its mark. Then every mark cleared.
    std::size_t k = 0;
    for (; k < inputs.size(); ++k) {
        Node& x = *inputs[k];
        if (x.mark_ || x.op_ == Op::param) break;
        x.mark_ = true;
    }
    const bool distinct = k == inputs.size();
    while (k-- > 0) inputs[k]->mark_ = false;
    return distinct;
}

// See Note [Weighted sum record].
void forward_sums(const float* w, std::size_t nin, std::size_t nout, const float* x, float* terms,
                  float* grads, float* sums) noexcept {
    const std::size_t stride = nin + 1;
    // The products, neuron by neuron over contiguous weights.
    for (std::size_t j = 0; j < nout; ++j) {
        const float* wj = w + j * stride;
        float* p = terms + j * nin;
        for (std::size_t k = 0; k < nin; ++k) p[k] = wj[k] * x[k];
    }
    std::fill(grads, grads + nout * nin, 0.0f);
    // The sums: each a chain of dependent additions, so a group of neurons at a time, one
    // chain per lane.
    constexpr std::size_t kLanes = 8;
    std::size_t j = 0;
    for (; j + kLanes <= nout; j += kLanes) {
        float s[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) s[l] = w[(j + l) * stride + nin];
        const float* p = terms + j * nin;
        for (std::size_t k = 0; k < nin; ++k)
            for (std::size_t l = 0; l < kLanes; ++l) s[l] = s[l] + p[l * nin + k];
        for (std::size_t l = 0; l < kLanes; ++l) sums[j + l] = s[l];
    }
    for (; j < nout; ++j) {
        float s = w[j * stride + nin];
        const float* p = terms + j * nin;
        for (std::size_t k = 0; k < nin; ++k) s = s + p[k];
        sums[j] = s;
    }
}

// See Note [Weighted sum record].
[[gnu::cold, gnu::noinline]] float sum_by_rule(const float* wj, std::size_t nin, const float* x,
                                               float* p) noexcept {
    float s = wj[nin];
    for (std::size_t k = 0; k < nin; ++k) {
        p[k] = times(wj[k], x[k]);
        s = plus(s, p[k]);
    }
    return s;
}

namespace {

void finish_batch(SumBatch& batch) {
    float* v = batch.floats.data();
    for (std::size_t k = 0; k < batch.nin; ++k) v[k] = batch.inputs[k]->data;
    batch.plain = WeightedSum::plain(batch.inputs);
}

std::shared_ptr<SumBatch> empty_batch(std::size_t nin, std::size_t terms) {
    auto batch = std::allocate_shared<SumBatch>(NodeAllocator<SumBatch>{});
    const std::size_t nout = terms / nin;
    batch->floats.resize(2 * nin + 2 * terms + 5 * nout);
    batch->nin = nin;
    batch->terms = terms;
    batch->nout = nout;
    return batch;
}

}  // namespace

SumBatch::~SumBatch() {
    // A chain of evaluations, each holding the one below: let go of them one by one.
    std::shared_ptr<SumBatch> next = std::move(below);
    while (next && next.use_count() == 1) next = std::move(next->below);
}

// See Note [Weighted sum record].
void SumBatch::make_inputs() {
    if (inputs_made()) return;
    NodeList made;
    made.reserve(nin);
    if (kind == Inputs::leaves) {
        const float* g = leaf_grads();
        for (std::size_t k = 0; k < nin; ++k) {
            made.push_back(make_leaf(x()[k]));
            made.back()->grad_ref() = g[k];
        }
    } else {
        for (std::size_t k = 0; k < nin; ++k) {
            made.push_back(std::allocate_shared<WeightedSum>(NodeBlockAllocator<WeightedSum>{}, WeightedSum::OutputOf{},
                                                             below, static_cast<std::uint32_t>(k)));
        }
    }
    inputs.swap(made);
    kind = Inputs::nodes;
    input_grads = nullptr;
}

std::shared_ptr<SumBatch> make_batch(const NodeList& x, std::size_t nin, std::size_t terms) {
    auto batch = empty_batch(nin, terms);
    batch->inputs.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(nin));
    finish_batch(*batch);
    return batch;
}

std::shared_ptr<SumBatch> make_batch(NodeList&& x, std::size_t nin, std::size_t terms) {
    auto batch = empty_batch(nin, terms);
    batch->inputs.reserve(nin);  // element by element: a list reserved longer keeps its room
    for (std::size_t k = 0; k < nin; ++k) batch->inputs.push_back(std::move(x[k]));
    finish_batch(*batch);
    return batch;
}

std::shared_ptr<SumBatch> make_leaf_batch(std::size_t nin, std::size_t terms) {
    auto batch = empty_batch(nin, terms);
    std::fill_n(batch->leaf_grads(), nin, 0.0f);  // fresh leaves
    batch->plain = true;                            // distinct new leaves
    batch->kind = SumBatch::Inputs::leaves;
    batch->input_grads = batch->leaf_grads();
    return batch;
}

std::shared_ptr<SumBatch> make_sums_batch(const std::shared_ptr<SumBatch>& below, std::size_t terms) {
    const std::size_t nin = below->nout;
    auto batch = empty_batch(nin, terms);
    std::copy_n(below->out_values(), nin, batch->x_values());
    batch->plain = true;  // distinct sums, none a parameter
    batch->kind = SumBatch::Inputs::sums;
    batch->below = below;
    batch->input_grads = below->out_grads();
    return batch;
}

// See Note [Weighted sum record].
void evaluate_sums(const std::shared_ptr<ParameterStore>& store, std::size_t first, std::size_t nout,
                   const std::shared_ptr<SumBatch>& batch, bool rectified, NodeList& out) {
    const std::size_t nin = batch->nin;
    thread_local std::vector<float> sums;
    sums.resize(nout);
    const float* w = store->values() + first;
    forward_sums(w, nin, nout, batch->x(), batch->term_values(), batch->term_grads(), sums.data());
    std::fill_n(batch->untouched(), nout, 1.0f);
    std::uint32_t carried = 0;
    for (std::size_t j = 0; j < nout; ++j) {
        if (sums[j] != sums[j])
            sums[j] = sum_by_rule(w + j * (nin + 1), nin, batch->x(), batch->term_values() + j * nin);
        carried |= infinite_bit(sums[j]);
        const auto at = static_cast<std::uint32_t>(first + j * (nin + 1));
        out.push_back(std::allocate_shared<WeightedSum>(NodeBlockAllocator<WeightedSum>{}, store, at, batch, j * nin,
                                                        static_cast<std::uint32_t>(nin), rectified, sums[j]));
    }
    batch->finite_at = (carried & 0x80000000u) == 0 ? store->values_version() : SumBatch::kNone;
}

// See Note [Weighted sum record].
void evaluate_pending_sums(const std::shared_ptr<ParameterStore>& store, std::size_t first, std::size_t nout,
                           const std::shared_ptr<SumBatch>& batch) {
    SumBatch& b = *batch;
    const std::size_t nin = b.nin;
    float* sums = b.out_values();
    const float* w = store->values() + first;
    forward_sums(w, nin, nout, b.x(), b.term_values(), b.term_grads(), sums);
    std::uint32_t carried = 0;
    for (std::size_t j = 0; j < nout; ++j) {
        if (sums[j] != sums[j]) sums[j] = sum_by_rule(w + j * (nin + 1), nin, b.x(), b.term_values() + j * nin);
        carried |= infinite_bit(sums[j]);
        b.bias_values()[j] = w[j * (nin + 1) + nin];
        sums[j] = rectify(sums[j]);
    }
    b.finite_at = (carried & 0x80000000u) == 0 ? store->values_version() : SumBatch::kNone;
    std::fill_n(b.sum_grads(), nout, 0.0f);
    std::fill_n(b.out_grads(), nout, 0.0f);
    std::fill_n(b.untouched(), nout, 1.0f);
    b.store = store;
    b.first = static_cast<std::uint32_t>(first);
}

}  // namespace quillon
