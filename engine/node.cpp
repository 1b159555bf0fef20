#include "node.hpp"

#include <new>
#include <sstream>

namespace quillon {

std::string_view label(Op op) noexcept {
    switch (op) {
        case Op::leaf: return "";
        case Op::add:
        case Op::wsum: return "+";
        case Op::mul: return "*";
        case Op::neg: return "neg";
        case Op::pow_node:
        case Op::pow_num: return "pow";
        case Op::relu: return "LeakyReLU";
    }
    return "";
}

Node::~Node() {
    // Operands are released from an explicit work list, not by recursion through
    // each operand's destructor: a chain of a million nodes would overflow the stack.
    if (prev.empty()) return;
    NodeList pending = std::move(prev);
    while (!pending.empty()) {
        NodePtr p = std::move(pending.back());
        pending.pop_back();
        if (p.use_count() == 1) {
            // We hold the last handle: take over its operands so that it dies as a leaf.
            // A record's last inputs become its operands first.
            p->drop_record();
            try {
                for (NodePtr& q : p->prev) pending.push_back(std::move(q));
            } catch (const std::bad_alloc&) {
                // Out of memory for the work list: let the rest go the recursive way.
            }
            p->prev.clear();
        }
    }
}

std::string Node::to_string() const {
    std::ostringstream out;
    out << "Node(data=" << static_cast<double>(data) << ", grad=" << static_cast<double>(grad)
        << ", op='" << label(op) << "')";
    return out.str();
}

}  // namespace quillon
