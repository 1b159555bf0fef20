// A set of node addresses for one reverse pass: open addressing, linear probing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon {

struct Node;

class VisitedSet {
public:
    // Room for `expected` nodes without growing.
    explicit VisitedSet(std::size_t expected = 8) : slots_(std::bit_ceil(2 * expected + 2), nullptr) {}

    // Adds n; returns false when it was already present.
    bool insert(const Node* n) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        return place(slots_, n);
    }

private:
    static constexpr unsigned kPageBits = 12;

    static std::size_t hash(const Node* n, std::size_t mask) {
        // Nodes of one page land in one run of slots, in address order: the pass visits
        // neighbours in memory one after the other, so the probes stay in cache. Pages are
        // spread by Fibonacci hashing, so that no stride of addresses piles them up.
        const auto a = reinterpret_cast<std::uintptr_t>(n);
        const std::uintptr_t page = (a >> kPageBits) * UINT64_C(0x9E3779B97F4A7C15);
        const std::uintptr_t within = (a >> 3) & ((std::uintptr_t{1} << (kPageBits - 3)) - 1);
        return static_cast<std::size_t>(((page >> 17) << (kPageBits - 3)) | within) & mask;
    }

    bool place(std::vector<const Node*>& table, const Node* n) {
        const std::size_t mask = table.size() - 1;
        for (std::size_t i = hash(n, mask);; i = (i + 1) & mask) {
            if (table[i] == n) return false;
            if (table[i] == nullptr) {
                table[i] = n;
                ++size_;
                return true;
            }
        }
    }

    void grow() {
        std::vector<const Node*> bigger(slots_.size() * 2, nullptr);
        size_ = 0;
        for (const Node* n : slots_)
            if (n != nullptr) place(bigger, n);
        slots_.swap(bigger);
    }

    std::vector<const Node*> slots_;  // size is a power of two, at most half full
    std::size_t size_ = 0;
};

}  // namespace quillon
