// A set of node addresses for one reverse pass, kept as one bitmap per memory page.
//
// Nodes are at least 16 bytes apart, so a bit per 16-byte granule tells them apart and a
// page of 4 KiB needs 256 bits. The pages are found through a table with open addressing
// and linear probing. The pass visits neighbours in memory one after the other (nodes
// made together lie together), so consecutive look-ups mostly hit the same page, and the
// whole set is small enough to stay in cache: about 40 bytes per page of nodes instead
// of two slots per node.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon {

struct Node;

class VisitedSet {
public:
    // Room for about `expected` nodes in a few pages without growing.
    explicit VisitedSet(std::size_t expected = 8)
        : pages_(std::bit_ceil(expected / 16 + 16)) {}

    // Adds n; returns false when it was already present.
    bool insert(const Node* n) {
        const auto a = reinterpret_cast<std::uintptr_t>(n);
        const std::uintptr_t key = (a >> kPageBits) + 1;  // 0 marks an empty entry
        if (key != last_key_) {
            last_ = &find_or_add(key);
            last_key_ = key;
        }
        const std::size_t bit = (a >> kGranuleBits) & (kBitsPerPage - 1);
        std::uint64_t& word = last_->bits[bit / 64];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        if (word & mask) return false;
        word |= mask;
        return true;
    }

private:
    static constexpr unsigned kPageBits = 12;
    static constexpr unsigned kGranuleBits = 4;
    static constexpr std::size_t kBitsPerPage = std::size_t{1} << (kPageBits - kGranuleBits);

    struct Page {
        std::uintptr_t key = 0;
        std::array<std::uint64_t, kBitsPerPage / 64> bits{};
    };

    static std::size_t slot(std::uintptr_t key, std::size_t mask) {
        // Fibonacci hashing: neighbouring pages spread over the table.
        return static_cast<std::size_t>((key * UINT64_C(0x9E3779B97F4A7C15)) >> 20) & mask;
    }

    Page& find_or_add(std::uintptr_t key) {
        if ((used_ + 1) * 2 > pages_.size()) grow();
        const std::size_t mask = pages_.size() - 1;
        for (std::size_t i = slot(key, mask);; i = (i + 1) & mask) {
            Page& p = pages_[i];
            if (p.key == key) return p;
            if (p.key == 0) {
                p.key = key;
                ++used_;
                return p;
            }
        }
    }

    void grow() {
        std::vector<Page> bigger(pages_.size() * 2);
        const std::size_t mask = bigger.size() - 1;
        for (const Page& p : pages_) {
            if (p.key == 0) continue;
            std::size_t i = slot(p.key, mask);
            while (bigger[i].key != 0) i = (i + 1) & mask;
            bigger[i] = p;
        }
        pages_.swap(bigger);
        last_key_ = 0;  // entries moved
    }

    std::vector<Page> pages_;  // size is a power of two, at most half full
    std::size_t used_ = 0;
    std::uintptr_t last_key_ = 0;
    Page* last_ = nullptr;
};

}  // namespace quillon
