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
// `param` marks a network's parameter (parameters.hpp): a leaf, labelled "" like any
// other, whose gradient lives in its module's packed arrays.
enum class Op : std::uint8_t { leaf, add, mul, neg, pow_node, pow_num, relu, wsum, wsum_relu, param };

std::string_view label(Op op) noexcept;

class WeightedSum;
class ParamNode;
class ParameterStore;

// An operation a node may be made with by anyone: every Op but the record tags (`wsum`,
// `wsum_relu`: only a WeightedSum sets them) and `param` (only a ParamNode is made with
// it). Made from a constant, so that asking for one of those does not compile.
class Primitive {
public:
    consteval Primitive(Op op) : op_(op) {  // NOLINT: implicit, so that an Op reads as one
        if (op == Op::wsum || op == Op::wsum_relu || op == Op::param) throw "not a primitive operation";
    }
    constexpr Op op() const noexcept { return op_; }

private:
    Op op_;
};
// The primitive of an Op given as a template parameter. Clang 14 evaluates a consteval
// call in a template's body before the parameter is known, and refuses it; a variable
// template's initialiser is evaluated for each Op it is used with.
template <Op op>
inline constexpr Primitive kPrimitive = op;

struct Node {
    // The value. A parameter's is a copy of its module's packed value, which only the
    // module writes (parameters.hpp); any other node's is fixed at creation.
    float data;

private:
    float grad_ = 0.0f;  // read through grad(), added to through grad_ref()
    Op op_;              // read through op()
    // Set on each input while a batch checks them for repeats (WeightedSum::plain),
    // clear otherwise.
    bool mark_ = false;

public:
    // Set by the release loop on a node it lets go of and has counted (note_released);
    // any other node counts itself as it goes, so that leaves dropped one by one (from
    // Python, or from a list) give their memory back as released graphs do.
    bool release_counted = false;
    // The exponent of a number-exponent pow (`pow_num`), which its gradient step reads.
    float exponent = 0.0f;

    // Only a WeightedSum makes itself a record, and only a ParamNode is a parameter.
    Node(float value, NodeList operands, Primitive operation) noexcept
        : data(value), op_(operation.op()), operands_(std::move(operands)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    // The operation that made the node. Read-only: only a WeightedSum (a friend) sets a
    // record's tag, so that WeightedSum::of never casts a node that is not one.
    Op op() const noexcept { return op_; }

    // The gradient, and where a step adds to it: the node's own, or for a parameter its
    // home in the module's packed arrays (parameters.hpp), so that every step, the
    // records' and the rule table's, adds to the one place, in the pass's order.
    float grad() const noexcept;
    float& grad_ref() noexcept;

    // The text form, with the label from the node's row in the table (ops.cpp).
    std::string to_string() const;

    // The operands, in order (operands.cpp). A weighted sum kept as a record makes its
    // nodes here first (and may throw std::bad_alloc doing so); from then on it is an
    // ordinary node.
    const NodeList& operands();
    // Drops the operands: the node is a leaf for later passes. A record goes without
    // ever making its nodes: nothing outside could have reached them.
    void clear_prev() noexcept {
        if (is_leaf()) return;
        drop_record();
        operands_.clear();
    }
    bool is_leaf() const noexcept { return operands_.empty() && !is_record(); }
    bool is_record() const noexcept { return op_ == Op::wsum || op_ == Op::wsum_relu; }

    // Runs this node's gradient step once, as its operation's row says (ops.cpp).
    void propagate() noexcept;

private:
    friend class WeightedSum;
    friend class ParamNode;
    friend struct ReversePass;

    // A parameter's node (ParamNode's base).
    struct ParamTag {};
    Node(ParamTag, float value) noexcept : data(value), op_(Op::param) {}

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

// A parameter's node: made on demand by its ParameterStore (parameters.hpp), which keeps
// the one live node of each parameter so that its identity holds while anything holds it.
// home_ is the gradient's place: the store's packed array, or once the store is gone, the
// node's own field, which then holds the gradient it took along.
class ParamNode final : public Node {
public:
    ParamNode(float value, float* home, ParameterStore* store, std::uint32_t index) noexcept
        : Node(ParamTag{}, value), home_(home), store_(store), index_(index) {}
    ~ParamNode();
    ParamNode(const ParamNode&) = delete;
    ParamNode& operator=(const ParamNode&) = delete;

private:
    friend struct Node;
    friend class ParameterStore;

    // Keeps the gradient and the value the node has, on its own, for good.
    void detach() noexcept {
        grad_ = *home_;
        home_ = &grad_;
        store_ = nullptr;
    }

    float* home_;
    ParameterStore* store_;  // null once detached
    std::uint32_t index_;
    // The node's own count, so that the store can hand out the live node again.
    std::weak_ptr<ParamNode> self_;
};

inline float Node::grad() const noexcept {
    return op_ == Op::param ? *static_cast<const ParamNode*>(this)->home_ : grad_;
}
inline float& Node::grad_ref() noexcept {
    return op_ == Op::param ? *static_cast<ParamNode*>(this)->home_ : grad_;
}

// Node and count in one block, counted as made.
inline NodePtr make_leaf(float value) {
    return std::allocate_shared<Node>(NodeBlockAllocator<Node>{}, value, NodeList{}, Primitive(Op::leaf));
}

inline NodePtr make_node(float value, NodeList operands, Primitive op) {
    return std::allocate_shared<Node>(NodeBlockAllocator<Node>{}, value, std::move(operands), op);
}

// The reverse pass from root (backward.cpp). The caller's handle keeps the graph alive
// while it runs: steps change gradients, never operands.
void backward(const NodePtr& root);

}  // namespace quillon
