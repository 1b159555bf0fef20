// The reverse pass: order the graph below the root, then run every node's step once.

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/node.hpp"
#include "engine/visited_set.hpp"
#include "engine/weighted_sum.hpp"

namespace quillon {

// The order is a list of words, read back to front. A node is its address, untagged. A
// run of a weighted sum's terms [lo, hi) takes two words: lo | hi << 32, then the sum's
// address tagged kRunTag. A run stands for the nodes p_lo, s_lo, ..., p_(hi-1), s_(hi-1)
// of the chain, s_(n-1) being the sum itself. A rectified record's own step, after its
// last run, is its address tagged kRectifierTag.
struct ReversePass {
    using Word = std::uintptr_t;
    static constexpr Word kRunTag = 1;
    static constexpr Word kRectifierTag = 2;
    static constexpr Word kTagMask = kRunTag | kRectifierTag;

    static Word tagged(Node* node, Word tag) { return reinterpret_cast<Word>(node) | tag; }
    static Node* untagged(Word w) { return reinterpret_cast<Node*>(w & ~kTagMask); }

    // The next operand of list[next, end) that is neither a leaf nor visited yet, now
    // marked visited, with next moved past it; null when there is none.
    static Node* next_child(const NodeList& list, std::uint32_t& next, std::uint32_t end,
                            VisitedSet& visited) {
        while (next < end) {
            Node* operand = list[next++].get();
            if (!operand->is_leaf() && visited.insert(operand)) return operand;
        }
        return nullptr;
    }

    // Depth-first post-order (operands in order, each node after all of its
    // operands, each node once). The floating-point sums into shared nodes are formed in
    // this order, so it fixes the bits of the gradients. Iterative, so that depth costs
    // heap, not stack.
    //
    // Leaves are left out: a leaf has nothing below it and its step does nothing, so
    // where (and whether) it stands in the order changes no gradient.
    //
    // A record is walked as its chain would be: the bias, then for each k the subtrees
    // of w_k and x_k not visited yet, then p_k and s_k. Bias and weights are leaves, so
    // only the inputs are visited; the terms between two inputs with something to visit
    // go into the order as one run. See Note [Weighted sum record] (weighted_sum.hpp).
    static std::vector<Word> post_order(Node* root, std::uint64_t pass) {
        struct Frame {
            Node* node;
            std::uint32_t next;  // index of the next operand (of a record: the next term)
            std::uint32_t run;   // of a record: the first term not yet in the order
        };
        // Training repeats one graph shape: size the work space by the last pass on this
        // thread instead of growing it (and rehashing the set) step by step. Only up to a
        // bound, though: a pass over millions of nodes grows its own at little cost, and
        // the small passes after it would otherwise each take (and zero) room for millions.
        constexpr std::size_t kSizedAhead = std::size_t{1} << 16;
        thread_local std::size_t last_size = 10;
        const std::size_t expected = last_size < kSizedAhead ? last_size : kSizedAhead;
        std::vector<Word> order;
        order.reserve(expected);
        VisitedSet visited(expected);
        std::vector<Frame> stack;
        visited.insert(root);
        stack.push_back({root, 0, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            Node* node = top.node;
            if (!node->is_record()) {
                const NodeList& operands = node->operands_;  // one or two
                Node* child = next_child(operands, top.next, static_cast<std::uint32_t>(operands.size()), visited);
                if (child != nullptr) {
                    stack.push_back({child, 0, 0});
                } else {
                    order.push_back(tagged(node, 0));
                    stack.pop_back();
                }
                continue;
            }
            WeightedSum& sum = WeightedSum::of(*node);
            const std::uint32_t n = sum.size();
            SumBatch& batch = sum.batch();
            // Another sum of the same evaluation has visited every input in this pass
            // already (n is the batch's input count whenever it is set).
            if (batch.visited_in_pass == pass) top.next = n;
            Node* child = next_child(batch.inputs, top.next, n, visited);
            if (child != nullptr) {
                // Terms before this input are complete; its own follows its subtree.
                const std::uint32_t done = top.next - 1;
                push_run(order, node, top.run, done);
                top.run = done;
                stack.push_back({child, 0, 0});
            } else {
                push_run(order, node, top.run, n);
                // The rectifier comes after the top sum, as its node would.
                if (node->op() == Op::wsum_relu) order.push_back(tagged(node, kRectifierTag));
                if (n == batch.inputs.size()) batch.visited_in_pass = pass;
                stack.pop_back();
            }
        }
        last_size = order.size();
        return order;
    }

    static void push_run(std::vector<Word>& order, Node* sum, std::uint32_t lo, std::uint32_t hi) {
        if (lo == hi) return;
        order.push_back(Word{lo} | (Word{hi} << 32));
        order.push_back(tagged(sum, kRunTag));
    }

    static void run(Node* root) {
        // A number no other pass has had, on any thread: batches remember the pass that
        // visited their inputs.
        static std::atomic<std::uint64_t> passes{0};
        const std::uint64_t pass = passes.fetch_add(1, std::memory_order_relaxed) + 1;
        const std::vector<Word> order = post_order(root, pass);
        root->grad_ref() = 1.0f;  // a parameter's in its store
        for (std::size_t i = order.size(); i-- > 0;) {
            const Word w = order[i];
            Node* node = untagged(w);
            switch (w & kTagMask) {
                case kRunTag: {
                    const Word range = order[--i];
                    WeightedSum::of(*node).propagate_terms(static_cast<std::uint32_t>(range),
                                                           static_cast<std::uint32_t>(range >> 32));
                    break;
                }
                case kRectifierTag:
                    WeightedSum::of(*node).propagate_rectifier();
                    break;
                default:
                    node->propagate();
            }
        }
    }
};

static_assert(sizeof(std::uintptr_t) == 8, "runs pack two 32-bit term indices in one word");
// Tags live in the low bits of a node's address, which its alignment keeps zero.
static_assert(alignof(Node) > ReversePass::kTagMask, "a node's alignment leaves room for the tag bits");

void backward(const NodePtr& root) { ReversePass::run(root.get()); }

}  // namespace quillon
