// The weights and bias a weighted sum reads: leaves kept side by side in one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/node.hpp"

namespace quillon {

// Parameter leaves in one allocation, in parameters() order (each neuron's weights, then
// its bias): a layer's neurons share one block, a lone neuron has its own. A handle to a
// parameter shares the block's count (aliasing), so it keeps the whole block alive and
// its address stays the node's identity. Kernels walk a neuron's parameters as an array,
// with no handle to load per weight. Small blocks come from the nodes' allocator, long
// ones from the general heap (node_allocator.hpp).
using ParameterBlock = std::shared_ptr<Node[]>;

// n leaves holding 0; std::bad_alloc if there is no room.
ParameterBlock make_parameter_block(std::size_t n);
// n new leaves holding the values of from[0, n): what clear_weights moves a network to.
ParameterBlock copy_parameter_block(const Node* from, std::size_t n);

// One neuron's part of a block: n weights, then the bias. Shared by the neuron and every
// sum evaluated from it; clear_weights gives the neuron a new one in a new block, so
// earlier sums keep the old nodes. They are leaves and stay leaves: nothing gives a node
// operands later.
struct SumWeights {
    ParameterBlock block;
    Node* first;  // w_0 .. w_(n-1), then the bias
    std::uint32_t n;

    Node& weight(std::size_t k) const noexcept { return first[k]; }
    Node& bias() const noexcept { return first[n]; }
    // A handle to one of this neuron's nodes (or any node of its block).
    NodePtr handle(Node& p) const noexcept { return NodePtr(block, &p); }
};

// The part of block starting at block[first]: n weights, then the bias.
inline std::shared_ptr<const SumWeights> weights_in(const ParameterBlock& block, std::size_t first,
                                                    std::uint32_t n) {
    return std::make_shared<const SumWeights>(SumWeights{block, block.get() + first, n});
}

}  // namespace quillon
