#include "pool.hpp"

#include <array>
#include <mutex>
#include <new>
#include <vector>

namespace quillon::pool {

namespace {

constexpr std::size_t kClasses = kLargest / kGranule;
constexpr std::size_t kSlabBytes = std::size_t{1} << 16;

// The slabs of every thread. Built in place and never destroyed: nodes may be released
// by static destructors that run after this file's, and must still find their memory.
class Slabs {
public:
    std::byte* take() {
        auto slab = std::make_unique<std::byte[]>(kSlabBytes);  // aligned for any scalar type
        std::byte* start = slab.get();
        const std::lock_guard lock(mutex_);
        owned_.push_back(std::move(slab));
        return start;
    }

    static Slabs& instance() {
        alignas(Slabs) static std::byte storage[sizeof(Slabs)];
        static Slabs* const slabs = ::new (storage) Slabs;
        return *slabs;
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::byte[]>> owned_;
};

struct FreeBlock {
    FreeBlock* next;
};

// One thread's free list and unused slab remainder per block size. Blocks still on the
// lists when the thread ends stay in their slabs, unused.
struct Lists {
    std::array<FreeBlock*, kClasses> free{};
    std::array<std::byte*, kClasses> cursor{};
    std::array<std::byte*, kClasses> end{};
};

thread_local Lists lists;

constexpr std::size_t class_of(std::size_t bytes) noexcept { return (bytes - 1) / kGranule; }

}  // namespace

void* allocate(std::size_t bytes) {
    const std::size_t c = class_of(bytes);
    Lists& l = lists;
    if (FreeBlock* b = l.free[c]) {
        l.free[c] = b->next;
        return b;
    }
    const std::size_t size = (c + 1) * kGranule;
    if (l.cursor[c] == nullptr || static_cast<std::size_t>(l.end[c] - l.cursor[c]) < size) {
        l.cursor[c] = Slabs::instance().take();
        l.end[c] = l.cursor[c] + kSlabBytes;
    }
    std::byte* block = l.cursor[c];
    l.cursor[c] += size;
    return block;
}

void deallocate(void* block, std::size_t bytes) noexcept {
    const std::size_t c = class_of(bytes);
    Lists& l = lists;
    l.free[c] = ::new (block) FreeBlock{l.free[c]};
}

}  // namespace quillon::pool
