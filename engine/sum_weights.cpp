/*
 * Builds arrays of leaf nodes under one shared count, with a deleter that carries the length
 * needed to destroy and free them.
 */
#include "engine/sum_weights.hpp"

namespace quillon {

namespace {

struct DropBlock {
    std::size_t n;
    void operator()(Node* nodes) const noexcept {
        // Last to first, the reverse of construction: n = 3 visits 2, 1, 0, and n = 0 visits
        // nothing.
        for (std::size_t k = n; k-- > 0;) nodes[k].~Node();
        NodeAllocator<Node>{}.deallocate(nodes, n);
    }
};

}  // namespace

ParameterBlock make_parameter_block(std::size_t n) {
    Node* nodes = NodeAllocator<Node>{}.allocate(n);
    for (std::size_t k = 0; k < n; ++k) ::new (static_cast<void*>(nodes + k)) Node();  // noexcept
    // Should the count's own block fail, the deleter has already run.
    return ParameterBlock(nodes, DropBlock{n}, NodeAllocator<Node>{});
}

ParameterBlock copy_parameter_block(const Node* from, std::size_t n) {
    ParameterBlock block = make_parameter_block(n);
    for (std::size_t k = 0; k < n; ++k) block[k].data = from[k].data;
    return block;
}

}  // namespace quillon
