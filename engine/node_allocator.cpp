#include "node_allocator.hpp"

namespace quillon {

namespace {
constexpr std::size_t kCollectEvery = std::size_t{1} << 18;  // nodes, some 25 MB
thread_local std::size_t since_collect = 0;
}  // namespace

void note_released(std::size_t nodes) noexcept {
    since_collect += nodes;
    if (since_collect < kCollectEvery) return;
    since_collect = 0;
    mi_collect(true);  // forced: otherwise pages freed within the purge delay stay
}

}  // namespace quillon
