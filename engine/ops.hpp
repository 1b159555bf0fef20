// The operations of the engine, on handles: each takes its operands' handles (never
// empty) into the new result's operand list, in the order given, and returns the result.
#pragma once

#include "node.hpp"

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

}  // namespace quillon
