// The optimisers' kernels, layer store by layer store. The conditions that hold for a
// whole step are template parameters, so that each loop is straight-line code the
// compiler can vectorise without reassociating anything.

#include "nn/optimiser_steps.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace quillon {

namespace {

// Whether all n values are finite, without an early exit, so that the loop vectorises.
bool all_finite(const float* p, std::size_t n) noexcept {
    std::uint32_t bad = 0;
    // A float is infinite or NaN exactly when its eight exponent bits are all ones: 1.0f is
    // 0x3f800000 and passes, while infinity is 0x7f800000 and sets bad.
    for (std::size_t k = 0; k < n; ++k) bad |= (std::bit_cast<std::uint32_t>(p[k]) & 0x7f800000u) == 0x7f800000u;
    return bad == 0;
}

// Runs step(values, grads, offset, n) on every layer's store, offset being where its
// parameters start in parameters() order; whether every new value is finite.
template <class Step>
bool each_store(const MLP& model, Step&& step) noexcept {
    bool finite = true;
    std::size_t offset = 0;
    for (const Layer& layer : model.layers()) {
        ParameterStore* store = layer.store().get();
        // A layer without neurons has no store. It is skipped without moving offset, just as
        // parameter_count leaves it out.
        if (store == nullptr) continue;
        store->rewrite([&](float* p, float* g, std::size_t n) noexcept {
            step(p, g, offset, n);
            // One bad store makes the result false for good, but the later stores are still
            // stepped.
            finite = all_finite(p, n) && finite;
            // With stores of 6 and 3 parameters, the second starts at 6 in the flat buffers.
            offset += n;
        });
    }
    return finite;
}

// First seeds buf with the gradient, undampened, and never reads its old contents.
template <bool Decay, bool Momentum, bool Nesterov, bool First>
void sgd_loop(float* p, float* grad, float* buf, std::size_t n, const SgdScalars& s) noexcept {
    const float L = s.lr, M = s.momentum, D = s.dampening_factor, W = s.weight_decay;
    for (std::size_t k = 0; k < n; ++k) {
        float g = grad[k];
        if constexpr (Decay) g = g + (W * p[k]);
        if constexpr (Momentum) {
            float b;
            if constexpr (First)
                b = g;
            else
                b = (M * buf[k]) + (D * g);
            // With M = 0.9, D = 1, buf = 2 and g = 1, b is 2.8. The step then uses 2.8, or 1 + 0.9
            // * 2.8 = 3.52 with Nesterov.
            buf[k] = b;
            if constexpr (Nesterov)
                g = g + (M * b);
            else
                g = b;
        }
        p[k] = p[k] - (L * g);
        // The step uses up the gradient, so the same pass resets it.
        grad[k] = 0.0f;
    }
}

template <bool Decay, bool Momentum>
void sgd_pick(float* p, float* g, float* buf, std::size_t n, const SgdScalars& s) noexcept {
    // Without momentum buf is null, and the loop must not touch it; nesterov and first then make
    // no difference.
    if constexpr (!Momentum) {
        sgd_loop<Decay, false, false, false>(p, g, buf, n, s);
    } else if (s.nesterov) {
        if (s.first)
            sgd_loop<Decay, true, true, true>(p, g, buf, n, s);
        else
            sgd_loop<Decay, true, true, false>(p, g, buf, n, s);
    } else {
        if (s.first)
            sgd_loop<Decay, true, false, true>(p, g, buf, n, s);
        else
            sgd_loop<Decay, true, false, false>(p, g, buf, n, s);
    }
}

template <bool Decoupled, bool Coupled, bool Lerp>
void adam_loop(float* p, float* grad, float* m, float* v, std::size_t n, const AdamScalars& s) noexcept {
    const float step_size = s.step_size, bc2_sqrt = s.bc2_sqrt, eps = s.eps, c1 = s.c1;
    const float beta2 = s.beta2, c2 = s.c2, wd = s.weight_decay, decay = s.decay;
    const float keep = 1.0f - c1;  // torch's lerp for weights of 0.5 or more
    for (std::size_t k = 0; k < n; ++k) {
        float g = grad[k];
        // The decay comes first, so the coupled term below reads the already shrunk parameter.
        if constexpr (Decoupled) p[k] = p[k] * decay;
        if constexpr (Coupled) g = g + (wd * p[k]);
        // Both forms give the same average but round differently: m = 1, g = 2, c1 = 0.1 gives 1 +
        // 0.1 * 1 or 2 - 1 * 0.9, both about 1.1.
        if constexpr (Lerp)
            m[k] = m[k] + (c1 * (g - m[k]));
        else
            m[k] = g - ((g - m[k]) * keep);
        v[k] = (v[k] * beta2) + ((c2 * g) * g);
        // eps is added after the division, so a positive eps keeps denom above zero where v is
        // still 0.
        const float denom = (std::sqrt(v[k]) / bc2_sqrt) + eps;
        p[k] = p[k] - (step_size * (m[k] / denom));
        grad[k] = 0.0f;
    }
}

template <bool Decoupled, bool Coupled>
void adam_pick(float* p, float* g, float* m, float* v, std::size_t n, const AdamScalars& s) noexcept {
    if (s.c1 < 0.5f)
        adam_loop<Decoupled, Coupled, true>(p, g, m, v, n, s);
    else
        adam_loop<Decoupled, Coupled, false>(p, g, m, v, n, s);
}

}  // namespace

// The number of entries that buf, m and v each need, as the steps index them by the same stores.
std::size_t parameter_count(const MLP& model) noexcept {
    std::size_t n = 0;
    for (const Layer& layer : model.layers())
        if (const auto& store = layer.store()) n += store->size();
    return n;
}

// The result is only a report: when it is false, the new values are already written. buf is read
// or written only when momentum is nonzero.
bool sgd_step(const MLP& model, float* buf, const SgdScalars& s) noexcept {
    if (s.momentum == 0.0f && s.weight_decay == 0.0f) {
        // Plain descent: MLP::step's own loop, NaN rule included, bit for bit.
        bool finite = true;
        for (const Layer& layer : model.layers()) {
            if (ParameterStore* store = layer.store().get()) {
                store->descend(s.lr, 0, store->size());
                finite = all_finite(store->values(), store->size()) && finite;
            }
        }
        return finite;
    }
    const bool decay = s.weight_decay != 0.0f;
    const bool momentum = s.momentum != 0.0f;
    return each_store(model, [&](float* p, float* g, std::size_t at, std::size_t n) noexcept {
        float* b = momentum ? buf + at : nullptr;
        if (decay) {
            if (momentum) sgd_pick<true, true>(p, g, b, n, s); else sgd_pick<true, false>(p, g, b, n, s);
        } else {
            // Momentum must be on here, since the case with neither was handled above.
            sgd_pick<false, true>(p, g, b, n, s);
        }
    });
}

// Unlike buf on a first SGD step, m and v are read on every call, so they must hold valid values
// before the first one.
bool adam_step(const MLP& model, float* m, float* v, const AdamScalars& s) noexcept {
    // A factor of exactly 1 changes nothing, so its multiplication is left out of the loop.
    const bool decoupled = s.decay != 1.0f;
    const bool coupled = s.weight_decay != 0.0f;
    return each_store(model, [&](float* p, float* g, std::size_t at, std::size_t n) noexcept {
        float* mm = m + at;
        float* vv = v + at;
        if (decoupled) {
            if (coupled) adam_pick<true, true>(p, g, mm, vv, n, s); else adam_pick<true, false>(p, g, mm, vv, n, s);
        } else {
            if (coupled) adam_pick<false, true>(p, g, mm, vv, n, s); else adam_pick<false, false>(p, g, mm, vv, n, s);
        }
    });
}

}  // namespace quillon
