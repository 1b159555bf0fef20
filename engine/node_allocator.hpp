// NodeAllocator: where nodes and their small operand lists get their memory.
//
// A node and its sharing count are one block (allocate_shared), its operand list a
// second one of one or two handles. Graphs make and drop these blocks by the million,
// and programs make them on one thread and drop them on another. They come from
// mimalloc, linked privately (it does not replace malloc): per-thread pages with a
// free list per size class, frees from any thread returned to the page that owns the
// block, emptied pages given back to the system, and a null result when memory runs
// out, which becomes std::bad_alloc here. The checking build compiles it with
// AddressSanitizer support, so the sanitizer sees every block.
//
// Long lists (parameters, inputs) go to the general heap instead: mimalloc reserves
// address space without committing it, so a list far larger than the machine would be
// granted and then filled, where the heap refuses it at once with std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <mimalloc.h>

namespace quillon {

// Counts nodes released on this thread: a graph's by the release loop, once it is done,
// and any other node (a leaf dropped from Python or from a list, a network's weights) by
// its own destructor. mimalloc gives emptied pages back only after a delay, checked when
// it is called again; after a large release it is told to do so at once, and the general
// heap, where the long lists were, is trimmed: the memory of a dropped graph, network or
// list of leaves goes back while the program does other things.
void note_released(std::size_t nodes) noexcept;

// Nodes made on this thread, each counted as its block is allocated (NodeBlockAllocator):
// what tests read (quillon_nodes_made, through the shared object's symbol table) to hold
// an evaluation to the nodes it makes. Per thread, so plain memory and no atomic, which
// would stand in the way of the operator path's optimisation; initial-exec, so that an
// access is one instruction rather than a call into the dynamic linker.
[[gnu::tls_model("initial-exec")]] constinit inline thread_local std::uint64_t nodes_made_here = 0;
extern "C" [[gnu::visibility("default")]] std::uint64_t quillon_nodes_made() noexcept;

// Blocks of up to 1 KiB from mimalloc, longer ones from std::allocator.
template <class T>
struct NodeAllocator {
    using value_type = T;

    NodeAllocator() noexcept = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}

    static constexpr std::size_t kSmall = 1024 / sizeof(T);  // elements served by mimalloc

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "mimalloc aligns to max_align_t");
        if (n > kSmall) return std::allocator<T>{}.allocate(n);
        void* p = mi_malloc(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n > kSmall)
            std::allocator<T>{}.deallocate(p, n);
        else
            mi_free(p);
    }

    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept { return true; }
};

// The allocator of a node's block (node and counts, allocate_shared): NodeAllocator's
// memory, each block counted. Counted before the node is built, so that nothing stands
// between moving an operand list into the node and dropping the emptied list.
template <class T>
struct NodeBlockAllocator : NodeAllocator<T> {
    NodeBlockAllocator() noexcept = default;
    template <class U>
    NodeBlockAllocator(const NodeBlockAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = NodeBlockAllocator<U>;
    };
    T* allocate(std::size_t n) {
        T* p = NodeAllocator<T>::allocate(n);
        ++nodes_made_here;
        return p;
    }
};

}  // namespace quillon
