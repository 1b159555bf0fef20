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

// The float arithmetic of the add, mul and relu rows, on plain floats: the rule table
// (ops.cpp) and the records that stand for a neuron's chain of nodes (weighted_sum.hpp)
// both compute with these, so that a step is written once. Inline, so that loops over
// many sums keep them in registers. Each returns the operand's new gradient.
inline float add_step(float g, float x_grad) noexcept { return g + x_grad; }
// g times the other operand's value, then the operand's gradient added last.
inline float mul_step(float g, float other, float x_grad) noexcept { return g * other + x_grad; }

inline constexpr float kSlope = 0.2f;  // leaky rectifier slope, nearest float to 0.2
inline float rectify(float a) noexcept { return a > 0.0f ? a : a * kSlope; }
inline float rectify_step(float g, float out, float x_grad) noexcept {
    // Both computed, one kept: a select rather than a branch on the sign of each output.
    const float above = add_step(g, x_grad);
    const float below = g * kSlope + x_grad;
    return out > 0.0f ? above : below;
}

}  // namespace quillon
