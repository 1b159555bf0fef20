// Where released nodes' memory goes back: the count of nodes let go of, and the
// collection of emptied pages once enough have gone (node_allocator.hpp).

#include "engine/node_allocator.hpp"

// Where the C library has them (found by the build: cmake/quillon_core.cmake).
#ifdef QUILLON_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif
#ifdef QUILLON_HAVE_RLIMIT_AS
#include <sys/resource.h>
#endif

namespace quillon {

std::uint64_t quillon_nodes_made() noexcept { return nodes_made_here; }

namespace {
constexpr std::size_t kCollectEvery = std::size_t{1} << 18;  // nodes, some 25 MB
thread_local std::size_t since_collect = 0;

// mimalloc takes its pages from arenas it reserves ahead, a gigabyte at a time, and
// never unmaps; emptied pages give back their memory but not their address space.
// Under an address-space cap (ulimit -v, prlimit --as) address space is what runs out,
// so there each page is mapped on its own and unmapped once emptied: a released graph
// leaves room for anything else the program allocates. Without a cap the arenas stay,
// being faster. Decided once, at load, before the first block. A system without such a
// cap (Windows) keeps the arenas.
bool pages_from_the_system() noexcept {
#ifdef QUILLON_HAVE_RLIMIT_AS
    rlimit cap{};
    if (getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return false;
    mi_option_enable(mi_option_disallow_arena_alloc);
    return true;
#else
    return false;
#endif
}
[[maybe_unused]] const bool capped = pages_from_the_system();
}  // namespace

void note_released(std::size_t nodes) noexcept {
    since_collect += nodes;
    if (since_collect < kCollectEvery) return;
    since_collect = 0;
    mi_collect(true);  // forced: otherwise pages freed within the purge delay stay
#ifdef QUILLON_HAVE_MALLOC_TRIM
    // The long lists' pages on the general heap. Elsewhere it keeps them until it gives
    // them back by its own rule (macOS and Windows return large blocks on their own).
    malloc_trim(0);
#endif
}

}  // namespace quillon
