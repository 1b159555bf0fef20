// Size arithmetic for network construction in 32-bit counts, without overflow:
// a count that does not fit fails the way an impossible reservation does.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quillon {

[[noreturn]] inline void throw_too_long() { throw std::length_error("vector too long"); }

inline std::int32_t checked_i32(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw_too_long();
    return static_cast<std::int32_t>(v);
}

// A reservation for n entries, where n is a signed count that may be negative.
inline std::size_t reserve_count(std::int64_t n) {
    if (n < 0) throw_too_long();
    return static_cast<std::size_t>(n);
}

// The room the networks' lists reserve for `count` entries: one more than the count (a
// layer's neurons, the layers of an MLP, the parameter listings). A count whose room is
// negative or beyond 32 bits therefore fails with "vector too long" before anything is
// built, where a layer of nout = -1 or a listing at the 32-bit limit would otherwise pass.
inline std::size_t room_with_spare(std::int64_t count) { return reserve_count(checked_i32(count + 1)); }

}  // namespace quillon
