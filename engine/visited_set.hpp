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
    VisitedSet() : slots_(16, nullptr) {}

    // Adds n; returns false when it was already present.
    bool insert(const Node* n) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        return place(slots_, n);
    }

private:
    static std::size_t hash(const Node* n, std::size_t mask) {
        // Fibonacci hashing: node addresses share their low bits, the multiply spreads them.
        auto x = reinterpret_cast<std::uintptr_t>(n) * UINT64_C(0x9E3779B97F4A7C15);
        return static_cast<std::size_t>(x >> 17) & mask;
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
