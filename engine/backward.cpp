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
// last run, is its address tagged kRectifierTag. A sum not made (neuron j of an
// evaluation kept in its batch, weighted_sum.hpp) has the same, with j in a word before
// the batch's address, tagged kPendingRunTag or kPendingRectifierTag. Neurons [lo, hi)
// of such a batch, each walked after its inputs were (its rectifier then its run, last
// first), take two: lo | hi << 32, then the batch's address tagged kPendingBlockTag.
struct ReversePass {
    using Word = std::uintptr_t;
    static constexpr Word kRunTag = 1;
    static constexpr Word kRectifierTag = 2;
    static constexpr Word kPendingRunTag = 3;
    static constexpr Word kPendingRectifierTag = 4;
    static constexpr Word kPendingBlockTag = 5;
    static constexpr Word kTagMask = 7;

    template <class T>
    static Word tagged(T* p, Word tag) { return reinterpret_cast<Word>(p) | tag; }
    static Node* untagged(Word w) { return reinterpret_cast<Node*>(w & ~kTagMask); }
    static SumBatch* batch_of(Word w) { return reinterpret_cast<SumBatch*>(w & ~kTagMask); }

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
    // go into the order as one run. A sum not made is walked as its record would be; it
    // is visited only from the first sum of the batch above that reaches it in a pass,
    // which reaches all of them in order (nothing else can), so a batch's inputs not
    // made are visited all in order or not at all. See Note [Weighted sum record]
    // (weighted_sum.hpp).
    static std::vector<Word> post_order(Node* root, std::uint64_t pass) {
        struct Frame {
            Node* node;          // null for a sum not made, or a block of them: pending.back()
            std::uint32_t next;  // index of the next operand (of a sum: the next term)
            std::uint32_t run;   // of a sum: the first term not yet in the order
        };
        // Sums not made keep their batch and neuron here, apart from the frames, so that the
        // frames of plain nodes (nearly all of a long chain's) stay two words.
        struct Pending {
            SumBatch* batch;
            std::uint32_t j;
            std::uint32_t block;  // above 0: neurons [j, j + block), whose inputs are all visited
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
        std::vector<Pending> pending;
        visited.insert(root);
        stack.push_back({root, 0, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            Node* node = top.node;
            if (node != nullptr && !node->is_record()) {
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
            // Copied: pushing a pending frame below may move the vector.
            const Pending mine = node != nullptr ? Pending{nullptr, 0, 0} : pending.back();
            if (mine.block != 0) {
                order.push_back(Word{mine.j} | (Word{mine.j + mine.block} << 32));
                order.push_back(tagged(mine.batch, kPendingBlockTag));
                pending.pop_back();
                stack.pop_back();
                continue;
            }
            SumBatch& batch = node != nullptr ? WeightedSum::of(*node).batch() : *mine.batch;
            const std::uint32_t n = node != nullptr ? WeightedSum::of(*node).size()
                                                    : static_cast<std::uint32_t>(batch.nin);
            // Another sum of the same evaluation has visited every input in this pass
            // already (n is the batch's input count whenever it is set). Leaves not made
            // have nothing below them.
            if (batch.visited_in_pass == pass) top.next = n;
            if (top.next < n && batch.kind == SumBatch::Inputs::sums) {
                SumBatch* below = batch.below.get();
                if (below->plain) {
                    // All of them in order, then this sum's terms as one run: between two of
                    // them in the reverse pass fall only the later one's own steps (the first
                    // visits all that lies below), which add to nothing this sum's steps add
                    // to or read (its parameters, the packed gradients of the sums, the
                    // gradients of plain inputs), so no float operation moves. The ones after
                    // the first go into the order as one block.
                    top.next = n;
                    if (n > 1) {
                        stack.push_back({nullptr, 0, 0});
                        pending.push_back({below, 1, n - 1});
                    }
                    stack.push_back({nullptr, 0, 0});
                    pending.push_back({below, 0, 0});
                    continue;
                }
                // The next input is a sum not made, not visited yet (above).
                const std::uint32_t k = top.next++;
                push_run(order, node, mine, top.run, k);
                top.run = k;
                stack.push_back({nullptr, 0, 0});
                pending.push_back({below, k, 0});
                continue;
            }
            Node* child = batch.kind == SumBatch::Inputs::nodes ? next_child(batch.inputs, top.next, n, visited)
                                                                : nullptr;
            if (child != nullptr) {
                // Terms before this input are complete; its own follows its subtree.
                const std::uint32_t done = top.next - 1;
                push_run(order, node, mine, top.run, done);
                top.run = done;
                stack.push_back({child, 0, 0});
            } else {
                push_run(order, node, mine, top.run, n);
                // The rectifier comes after the top sum, as its node would.
                if (node == nullptr) {
                    order.push_back(mine.j);
                    order.push_back(tagged(mine.batch, kPendingRectifierTag));
                    pending.pop_back();
                } else if (node->op() == Op::wsum_relu) {
                    order.push_back(tagged(node, kRectifierTag));
                }
                if (n == batch.nin) batch.visited_in_pass = pass;
                stack.pop_back();
            }
        }
        last_size = order.size();
        return order;
    }

    // A run of a record's terms, or of a sum not made (node null: neuron p.j of p.batch).
    template <class Pending>
    static void push_run(std::vector<Word>& order, Node* node, const Pending& p, std::uint32_t lo,
                         std::uint32_t hi) {
        if (lo == hi) return;
        order.push_back(Word{lo} | (Word{hi} << 32));
        if (node != nullptr) {
            order.push_back(tagged(node, kRunTag));
        } else {
            order.push_back(p.j);
            order.push_back(tagged(p.batch, kPendingRunTag));
        }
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
                case kPendingRunTag: {
                    const auto j = static_cast<std::uint32_t>(order[--i]);
                    const Word range = order[--i];
                    batch_of(w)->propagate_pending_terms(j, static_cast<std::uint32_t>(range),
                                                         static_cast<std::uint32_t>(range >> 32));
                    break;
                }
                case kPendingRectifierTag:
                    batch_of(w)->propagate_pending_rectifier(static_cast<std::uint32_t>(order[--i]));
                    break;
                case kPendingBlockTag: {
                    const Word range = order[--i];
                    batch_of(w)->propagate_pending_block(static_cast<std::uint32_t>(range),
                                                         static_cast<std::uint32_t>(range >> 32));
                    break;
                }
                default:
                    node->propagate();
            }
        }
    }
};

static_assert(sizeof(std::uintptr_t) == 8, "runs pack two 32-bit term indices in one word");
// Tags live in the low bits of a node's address, which its alignment keeps zero.
static_assert(alignof(Node) > ReversePass::kTagMask && alignof(SumBatch) > ReversePass::kTagMask,
              "a node's and a batch's alignment leave room for the tag bits");

void backward(const NodePtr& root) { ReversePass::run(root.get()); }

}  // namespace quillon
