// A node's operands: read (a record makes its nodes first) and let go of when it dies.

#include <utility>

#include "engine/node.hpp"
#include "engine/weighted_sum.hpp"

namespace quillon {

void Node::drop_record() noexcept {
    if (is_record()) WeightedSum::of(*this).release(operands_);
}

const NodeList& Node::operands() {
    if (is_record()) WeightedSum::of(*this).materialise();
    return operands_;
}

// Releases the operands of a dying node with neither recursion nor allocation, so that
// a graph of any depth can be dropped on a small stack and with memory exhausted.
// A node we hold the last handle to is emptied before it goes; while we descend into
// it, the link back to the node above is kept in its own operand list, in the slot its
// last operand leaves (that operand moves to the slot the node itself left above).
// Every push fits the capacity just freed, so no vector ever grows.
// A record we hold the last handle to first turns the inputs it alone still holds into
// its operands (drop_record, which allocates nothing either), and is emptied like any node.
void Node::release_operands(NodeList& root) noexcept {
    NodePtr cur;  // the node being emptied; none while working on root
    std::size_t released = 0;
    for (;;) {
        NodeList& ops = cur ? cur->operands_ : root;
        const std::size_t link = cur ? 1 : 0;  // a descended-into node keeps its link last
        if (ops.size() == link) {
            if (!cur) {
                note_released(released);
                return;
            }
            NodePtr up = std::move(ops.back());
            ops.pop_back();
            cur = std::move(up);  // the emptied node goes here, as a leaf
            continue;
        }
        NodePtr q = std::move(ops[ops.size() - 1 - link]);
        if (link) ops[ops.size() - 2] = std::move(ops.back());
        ops.pop_back();
        if (q.use_count() != 1) continue;  // shared elsewhere: only the count drops
        ++released;
        q->release_counted = true;
        q->drop_record();
        if (q->operands_.empty()) continue;  // a leaf: it goes without recursing
        NodePtr moved = std::move(q->operands_.back());
        q->operands_.back() = std::move(cur);
        ops.push_back(std::move(moved));
        if (link) std::swap(ops[ops.size() - 1], ops[ops.size() - 2]);
        cur = std::move(q);
    }
}

Node::~Node() {
    if (!operands_.empty())
        release_operands(operands_);
    else if (!release_counted)
        note_released(1);
}

}  // namespace quillon
