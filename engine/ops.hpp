// The operations of the engine, on handles: each takes its operands' handles (never
// empty) into the new result's operand list, in the order given, and returns the result.
#pragma once

#include "engine/node.hpp"

namespace quillon {

// Primitives: one node each.
NodePtr add(NodePtr a, NodePtr b);
NodePtr mul(NodePtr a, NodePtr b);
NodePtr neg(NodePtr a);
NodePtr pow(NodePtr a, NodePtr b);
NodePtr pow(NodePtr a, float n);  // computed as (a + 1e-9)^n
NodePtr relu(NodePtr a);          // leaky, slope 0.2 below zero

// Composites: their intermediate nodes stay in the graph under the primitives' labels.
NodePtr sub(NodePtr a, NodePtr b);  // add(a, neg(b))
NodePtr div(NodePtr a, NodePtr b);  // mul(a, pow(b, -1))

// NaN rule: a sum or product of two NaNs is the second operand's NaN (quieted), on every
// machine: x86 returns its first source's and a compiler may swap the operands of + and *,
// so the choice is made here. Every float + and * of the engine on
// values and gradients follows it (also in double, for the powers' steps). With one NaN
// operand or none the operand order cannot show, so a result that is no NaN needs no
// choice: plus and times test for that first (one predictable branch), and take the
// rule's select (nan_plus, nan_times) only for a NaN.
// The rule finds a NaN by `r == r` and `b != b`, which finite-only math folds to constants.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "the engine's NaN rule needs IEEE comparisons: build without -ffast-math and -ffinite-math-only"
#endif
template <class T>
inline T nan_plus(T a, T b) noexcept {
    return (b != b ? b : a) + b;
}
template <class T>
inline T nan_times(T a, T b) noexcept {
    return (b != b ? b : a) * b;
}
template <class T>
inline T plus(T a, T b) noexcept {
    const T r = a + b;
    return r == r ? r : nan_plus(a, b);
}
template <class T>
inline T times(T a, T b) noexcept {
    const T r = a * b;
    return r == r ? r : nan_times(a, b);
}

// The float arithmetic of the add, mul and relu rows, on plain floats: the rule table
// (ops.cpp) and the records that stand for a neuron's chain of nodes (weighted_sum.hpp)
// both compute with these, so that a step is written once. Inline, so that loops over
// many sums keep them in registers. Each returns the operand's new gradient; in x = e + x
// the gradient is the second operand, so a NaN gradient keeps its bits.
inline float add_step(float g, float x_grad) noexcept { return plus(g, x_grad); }
// g times the other operand's value, then the operand's gradient added last. A NaN
// product makes a NaN sum, so one test of the sum serves both.
inline float mul_step(float g, float other, float x_grad) noexcept {
    const float r = g * other + x_grad;
    return r == r ? r : nan_plus(nan_times(g, other), x_grad);
}

inline constexpr float kSlope = 0.2f;  // leaky rectifier slope, nearest float to 0.2
inline float rectify(float a) noexcept { return a > 0.0f ? a : a * kSlope; }
inline float rectify_step(float g, float out, float x_grad) noexcept {
    // Both computed, one kept: a select rather than a branch on the sign of each output.
    const float above = add_step(g, x_grad);
    const float below = plus(g * kSlope, x_grad);
    return out > 0.0f ? above : below;
}

}  // namespace quillon
