// Allocation of nodes and their small operand lists from per-thread free lists.
//
// A node and its sharing count are one block (allocate_shared), its operand list a
// second one of one or two handles. Graphs make and drop these blocks by the million;
// recycling them through a free list per block size keeps that off the general heap,
// whose slow paths (and the consolidation a large request triggers) dominated the cost.
// Blocks come from slabs that are never returned, so a block freed on another thread
// than the one that made it is simply reused there. Under a sanitizer the pool steps
// aside, so that every block stays visible to it.
#pragma once

#include <cstddef>
#include <memory>

namespace quillon {

namespace pool {

inline constexpr std::size_t kGranule = 8;     // block sizes are multiples of this
inline constexpr std::size_t kLargest = 128;   // larger requests go to the general heap

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif
#else
inline constexpr bool kEnabled = true;
#endif

void* allocate(std::size_t bytes);                      // 0 < bytes <= kLargest
void deallocate(void* block, std::size_t bytes) noexcept;

constexpr bool serves(std::size_t bytes, std::size_t align) noexcept {
    return kEnabled && bytes <= kLargest && align <= kGranule;
}

}  // namespace pool

template <class T>
struct PoolAllocator {
    using value_type = T;

    PoolAllocator() noexcept = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n <= pool::kLargest / sizeof(T) && pool::serves(n * sizeof(T), alignof(T)))
            return static_cast<T*>(pool::allocate(n * sizeof(T)));
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n <= pool::kLargest / sizeof(T) && pool::serves(n * sizeof(T), alignof(T)))
            pool::deallocate(p, n * sizeof(T));
        else
            std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept { return true; }
};

}  // namespace quillon
