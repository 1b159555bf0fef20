// The reverse pass: order the graph below the root, then run every node's step once.

#include <cstdint>
#include <vector>

#include "node.hpp"
#include "visited_set.hpp"

namespace quillon {

namespace {

// Depth-first post-order (operands in prev order, each node after all of its operands,
// each node once). The floating-point sums into shared nodes are formed in this order,
// so it fixes the bits of the gradients. Iterative, so that depth costs heap, not stack.
std::vector<Node*> post_order(Node* root) {
    struct Frame {
        Node* node;
        std::size_t next;  // index of the next operand to visit
    };
    // Training repeats one graph shape: size the work space by the last pass on this
    // thread instead of growing it (and rehashing the set) step by step.
    thread_local std::size_t last_size = 10;
    std::vector<Node*> order;
    order.reserve(last_size);
    VisitedSet visited(last_size);
    std::vector<Frame> stack;
    visited.insert(root);
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.node->prev.size()) {
            Node* operand = top.node->prev[top.next++].get();
            if (visited.insert(operand)) stack.push_back({operand, 0});
        } else {
            order.push_back(top.node);
            stack.pop_back();
        }
    }
    last_size = order.size();
    return order;
}

}  // namespace

void Node::backward() {
    // The graph stays alive through this handle: steps change gradients, never prev.
    const NodePtr root = self_ptr();
    const std::vector<Node*> order = post_order(root.get());
    grad = 1.0f;
    for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->propagate();
}

}  // namespace quillon
