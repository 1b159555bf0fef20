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
      bias_value_(rectifier.bias_value_) {
    grad_ = rectifier.sum_grad_;
    op_ = Op::wsum;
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

// to[k] = mul_step(g[k], v[k], to[k]) for k < n: distinct places, so in vector lanes.
void mul_steps(const float* __restrict g, const float* __restrict v, float* __restrict to, std::size_t n,
               bool finite) noexcept {
    if (finite) {
        for (std::size_t k = 0; k < n; ++k) to[k] = finite_mul_step(g[k], v[k], to[k]);
    } else {
        for (std::size_t k = 0; k < n; ++k) to[k] = mul_step(g[k], v[k], to[k]);
    }
}

}  // namespace

// See Note [Weighted sum record].
void WeightedSum::propagate_terms(std::uint32_t lo, std::uint32_t hi) noexcept {
    const float* w = store_->values() + first_;
    float* wg = store_->grads() + first_;
    float& bias_grad = wg[n_];
    float* tg = term_grads_;
    const NodeList& x = batch_->inputs;
    // s_k's gradient: the top's own, or the one kept with p_(k+1). Carried in a register
    // from term to term: reading it back from the term just written would put a store and
    // a load into the one chain of dependent additions. Nothing else writes a term.
    float g = hi == n_ ? top_grad() : tg[hi];
    // s_k's step (add) gives g to s_(k-1) and p_k; to the bias, s_(-1), when k = 0: the
    // last step of the chain, kept out of the loops.
    const std::uint32_t stop = lo == 0 ? 1 : lo;
    if (batch_->plain) {
        // Whether every term gradient of the run is finite (finite_mul_step).
        bool finite = true;
        // The chain: s_(k-1) (when k > 0) and p_k hold the same gradient, p_k's kept for both.
        if (all_positive_zero(tg + lo, hi - lo)) {
            // The first pass over fresh terms: g + 0 is g, bit for bit (no gradient is ever
            // -0: each is a sum into a +0 start; a NaN one is quiet), so every addition of
            // the chain gives g.
            std::fill(tg + lo, tg + hi, g);
            if (lo == 0) bias_grad = add_step(g, bias_grad);
            finite = std::isfinite(g);
        } else {
            for (std::uint32_t k = hi; k-- > stop;) {
                g = add_step(g, tg[k]);
                tg[k] = g;
            }
            if (lo == 0) {
                bias_grad = add_step(g, bias_grad);
                tg[0] = add_step(g, tg[0]);
            }
            finite = all_finite(tg + lo, hi - lo);
        }
        // p_k's steps (mul): each adds into its own weight's and input's gradient.
        // The inputs' values are as read at evaluation; the weights may have moved since.
        mul_steps(tg + lo, batch_->x() + lo, wg + lo, hi - lo, finite && batch_->finite_at != SumBatch::kNone);
        if (finite && batch_->finite_at == store_->values_version()) {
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

void WeightedSum::propagate_rectifier() noexcept { sum_grad_ = rectify_step(grad_, data, sum_grad_); }

namespace {

// The operation a constant, so that the compiler sees the new node is no parameter.
template <Op op>
NodePtr pair_node(float value, NodePtr a, NodePtr b, float g) {
    NodeList operands;
    operands.reserve(2);
    operands.push_back(std::move(a));
    operands.push_back(std::move(b));
    NodePtr out = make_node(value, std::move(operands), op);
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
    below.push_back(std::allocate_shared<WeightedSum>(NodeAllocator<WeightedSum>{}, TopOf{}, *this));
    // All the record held has gone to the top sum.
    term_values_ = nullptr;
    term_grads_ = nullptr;
    n_ = 0;
    sum_grad_ = 0.0f;
    op_ = Op::relu;
    operands_ = std::move(below);
}

void WeightedSum::materialise_chain() {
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
        // without an allocation.
        into.swap(batch_->inputs);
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

namespace {

// forward_sums leaves the order of each + and * to the compiler, which shows only when
// both operands are NaN, and then in a NaN sum: neuron j's terms and sum again by the NaN
// rule (ops.hpp), term by term as its chain.
[[gnu::cold, gnu::noinline]] float sum_by_rule(const float* wj, std::size_t nin, const float* x,
                                               float* p) noexcept {
    float s = wj[nin];
    for (std::size_t k = 0; k < nin; ++k) {
        p[k] = times(wj[k], x[k]);
        s = plus(s, p[k]);
    }
    return s;
}

void finish_batch(SumBatch& batch) {
    float* v = batch.floats.data();
    for (std::size_t k = 0; k < batch.inputs.size(); ++k) v[k] = batch.inputs[k]->data;
    batch.plain = WeightedSum::plain(batch.inputs);
}

}  // namespace

std::shared_ptr<SumBatch> make_batch(const NodeList& x, std::size_t nin, std::size_t terms) {
    auto batch = std::allocate_shared<SumBatch>(NodeAllocator<SumBatch>{});
    batch->inputs.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(nin));
    batch->floats.resize(nin + 2 * terms);
    batch->terms = terms;
    finish_batch(*batch);
    return batch;
}

std::shared_ptr<SumBatch> make_batch(NodeList&& x, std::size_t nin, std::size_t terms) {
    auto batch = std::allocate_shared<SumBatch>(NodeAllocator<SumBatch>{});
    batch->inputs.reserve(nin);  // element by element: a list reserved longer keeps its room
    batch->floats.resize(nin + 2 * terms);
    batch->terms = terms;
    for (std::size_t k = 0; k < nin; ++k) batch->inputs.push_back(std::move(x[k]));
    finish_batch(*batch);
    return batch;
}

void evaluate_sums(const std::shared_ptr<ParameterStore>& store, std::size_t first, std::size_t nout,
                   const std::shared_ptr<SumBatch>& batch, bool rectified, NodeList& out) {
    const std::size_t nin = batch->inputs.size();
    thread_local std::vector<float> sums;
    sums.resize(nout);
    const float* w = store->values() + first;
    forward_sums(w, nin, nout, batch->x(), batch->term_values(), batch->term_grads(), sums.data());
    std::uint32_t carried = 0;
    for (std::size_t j = 0; j < nout; ++j) {
        if (sums[j] != sums[j])
            sums[j] = sum_by_rule(w + j * (nin + 1), nin, batch->x(), batch->term_values() + j * nin);
        carried |= infinite_bit(sums[j]);
        const auto at = static_cast<std::uint32_t>(first + j * (nin + 1));
        out.push_back(std::allocate_shared<WeightedSum>(NodeAllocator<WeightedSum>{}, store, at, batch, j * nin,
                                                        static_cast<std::uint32_t>(nin), rectified, sums[j]));
    }
    batch->finite_at = (carried & 0x80000000u) == 0 ? store->values_version() : SumBatch::kNone;
}

}  // namespace quillon
