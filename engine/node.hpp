// The node record of the expression graph: one scalar, its gradient, and its operands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/node_allocator.hpp"

namespace quillon {

struct Node;
using NodePtr = std::shared_ptr<Node>;
// Operand lists of one or two handles come from the nodes' allocator as well.
using NodeList = std::vector<NodePtr, NodeAllocator<NodePtr>>;

// The operation that produced a node: its row in the table of operations (ops.cpp)
// gives the node's label and the gradient step `propagate` runs. `wsum` marks a
// neuron's weighted sum still kept as a record (weighted_sum.hpp): labelled "+", it
// becomes `add` once its nodes are made. `wsum_relu` marks the same record kept under
// the neuron's rectifier: labelled "LeakyReLU", it becomes `relu` over a `wsum` record.
enum class Op : std::uint8_t { leaf, add, mul, neg, pow_node, pow_num, relu, wsum, wsum_relu };

std::string_view label(Op op) noexcept;

class WeightedSum;

struct Node {
    float data;
    float grad = 0.0f;

private:
    Op op_;  // read through op()

public:
    // Set by the release loop on a node it lets go of and has counted (note_released);
    // any other node counts itself as it goes, so that leaves dropped one by one (from
    // Python, or from a list) give their memory back as released graphs do.
    bool release_counted = false;
    // The exponent of a number-exponent pow (`pow_num`), which its gradient step reads.
    float exponent = 0.0f;

    // Only a WeightedSum is made a record; any other node asking for it gets `add`.
    Node(float value, NodeList operands, Op operation) noexcept
        : data(value),
          op_(operation == Op::wsum || operation == Op::wsum_relu ? Op::add : operation),
          operands_(std::move(operands)) {}
    // A leaf holding 0: what a block of parameters starts as (sum_weights.hpp).
    Node() noexcept : Node(0.0f, NodeList{}, Op::leaf) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    // The operation that made the node. Read-only: only a WeightedSum (a friend) sets a
    // record's tag, so that WeightedSum::of never casts a node that is not one.
    Op op() const noexcept { return op_; }

    // The text form, with the label from the node's row in the table (ops.cpp).
    std::string to_string() const;

    // The operands, in order (operands.cpp). A weighted sum kept as a record makes its
    // nodes here first (and may throw std::bad_alloc doing so); from then on it is an
    // ordinary node.
    const NodeList& operands();
    // Drops the operands: the node is a leaf for later passes. A record goes without
    // ever making its nodes: nothing outside could have reached them.
    void clear_prev() noexcept {
        if (is_leaf()) return;  // the common case: step and zero_grad on parameters
        drop_record();
        operands_.clear();
    }
    bool is_leaf() const noexcept { return operands_.empty() && !is_record(); }
    bool is_record() const noexcept { return op_ == Op::wsum || op_ == Op::wsum_relu; }

    // Runs this node's gradient step once, as its operation's row says (ops.cpp).
    void propagate() noexcept;

private:
    friend class WeightedSum;
    friend struct ReversePass;

    // Releases what a record holds; a no-op on other nodes. The inputs the record was
    // the last to hold move into `operands_`, so that they go down the same iterative
    // release as operands. Allocates nothing.
    void drop_record() noexcept;

    // The iterative release of a dying node's operands (operands.cpp, with the above).
    static void release_operands(NodeList& root) noexcept;

    // Operands, owning. Gradient steps reach their targets only through this list,
    // so a step can never touch a node that `operands_` no longer keeps alive. Empty while
    // the node is a record (op `wsum` or `wsum_relu`): read it through operands().
    NodeList operands_;
};

// Node and count in one block.
inline NodePtr make_leaf(float value) {
    return std::allocate_shared<Node>(NodeAllocator<Node>{}, value, NodeList{}, Op::leaf);
}

inline NodePtr make_node(float value, NodeList operands, Op op) {
    return std::allocate_shared<Node>(NodeAllocator<Node>{}, value, std::move(operands), op);
}

// The reverse pass from root (backward.cpp). The caller's handle keeps the graph alive
// while it runs: steps change gradients, never operands.
void backward(const NodePtr& root);

}  // namespace quillon
