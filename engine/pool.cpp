#include "pool.hpp"

#include <array>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace quillon::pool {

namespace {

constexpr std::size_t kClasses = kLargest / kGranule;
constexpr std::size_t kSlabBytes = std::size_t{1} << 16;

constexpr std::size_t class_of(std::size_t bytes) noexcept { return (bytes - 1) / kGranule; }
constexpr std::size_t size_of(std::size_t c) noexcept { return (c + 1) * kGranule; }

struct FreeBlock {
    FreeBlock* next;
};

// What all threads share: the slabs, and the free blocks of threads that have ended.
// Built in place and never destroyed: nodes may be released by static destructors that
// run after this file's, and must still find their memory.
class Depot {
public:
    std::byte* new_slab() {
        auto slab = std::make_unique<std::byte[]>(kSlabBytes);  // aligned for any scalar type
        std::byte* start = slab.get();
        const std::lock_guard lock(mutex_);
        slabs_.push_back(std::move(slab));
        return start;
    }

    // Takes every block left of class c by ended threads (nullptr when there is none).
    FreeBlock* take_all(std::size_t c) {
        const std::lock_guard lock(mutex_);
        return std::exchange(free_[c], nullptr);
    }

    FreeBlock* take_one(std::size_t c) {
        const std::lock_guard lock(mutex_);
        FreeBlock* b = free_[c];
        if (b != nullptr) free_[c] = b->next;
        return b;
    }

    // Adds the chain first..last of class c.
    void give(std::size_t c, FreeBlock* first, FreeBlock* last) {
        const std::lock_guard lock(mutex_);
        last->next = free_[c];
        free_[c] = first;
    }

    static Depot& instance() {
        alignas(Depot) static std::byte storage[sizeof(Depot)];
        static Depot* const depot = ::new (storage) Depot;
        return *depot;
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::byte[]>> slabs_;
    std::array<FreeBlock*, kClasses> free_{};
};

// One thread's free list and unused slab remainder per block size. Trivially
// destructible, so that it stays usable while static objects are destroyed.
struct Lists {
    std::array<FreeBlock*, kClasses> free{};
    std::array<std::byte*, kClasses> cursor{};
    std::array<std::byte*, kClasses> end{};
    bool retired = false;  // the thread is ending: blocks go straight to the depot
};

constinit thread_local Lists lists;

// Hands the thread's blocks, and the rest of its slabs, to the depot when the thread
// ends, so that threads that come and go do not strand memory.
struct Retirer {
    Retirer() = default;
    Retirer(const Retirer&) = delete;
    Retirer& operator=(const Retirer&) = delete;

    ~Retirer() {
        Lists& l = lists;
        l.retired = true;
        for (std::size_t c = 0; c < kClasses; ++c) {
            const std::size_t size = size_of(c);
            while (l.cursor[c] != nullptr && static_cast<std::size_t>(l.end[c] - l.cursor[c]) >= size) {
                l.free[c] = ::new (l.cursor[c]) FreeBlock{l.free[c]};
                l.cursor[c] += size;
            }
            l.cursor[c] = l.end[c] = nullptr;
            if (l.free[c] == nullptr) continue;
            FreeBlock* last = l.free[c];
            while (last->next != nullptr) last = last->next;
            Depot::instance().give(c, std::exchange(l.free[c], nullptr), last);
        }
    }
};

thread_local Retirer retirer;

// The slow path: the thread's list and slab are used up.
void* refill(Lists& l, std::size_t c) {
    Depot& depot = Depot::instance();
    if (l.retired) {
        if (FreeBlock* b = depot.take_one(c)) return b;
        return depot.new_slab();  // the rest of this slab stays unused: the thread is ending
    }
    (void)&retirer;  // first slow call on this thread: arrange the hand-over at its end
    if (FreeBlock* b = depot.take_all(c)) {
        l.free[c] = b->next;
        return b;
    }
    l.cursor[c] = depot.new_slab();
    l.end[c] = l.cursor[c] + kSlabBytes;
    void* block = l.cursor[c];
    l.cursor[c] += size_of(c);
    return block;
}

}  // namespace

void* allocate(std::size_t bytes) {
    const std::size_t c = class_of(bytes);
    Lists& l = lists;
    if (FreeBlock* b = l.free[c]) {
        // Blocks freed long ago are cold, and each one names the next: fetch the next
        // now, so that the following allocation does not wait for it.
        if (b->next != nullptr) __builtin_prefetch(b->next, 1);
        l.free[c] = b->next;
        return b;
    }
    if (l.cursor[c] != nullptr && static_cast<std::size_t>(l.end[c] - l.cursor[c]) >= size_of(c)) {
        std::byte* block = l.cursor[c];
        l.cursor[c] += size_of(c);
        return block;
    }
    return refill(l, c);
}

void deallocate(void* block, std::size_t bytes) noexcept {
    const std::size_t c = class_of(bytes);
    Lists& l = lists;
    FreeBlock* b = ::new (block) FreeBlock{l.free[c]};
    if (l.retired) {
        b->next = nullptr;
        Depot::instance().give(c, b, b);
        return;
    }
    l.free[c] = b;
}

}  // namespace quillon::pool
