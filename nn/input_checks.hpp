// The checks of a list of input nodes before a network reads it.
#pragma once

#include <cstddef>

#include "engine/node.hpp"

namespace quillon {

// Rejects an input list that is too short or holds an empty handle where it is read.
void check_inputs(const NodeList& x, std::size_t needed);

}  // namespace quillon
