// The checks of a list of input nodes: enough of them, and none missing.

#include "nn/input_checks.hpp"

#include <stdexcept>
#include <string>

namespace quillon {

void check_inputs(const NodeList& x, std::size_t needed) {
    if (x.size() < needed) {
        throw std::invalid_argument("Expected at least " + std::to_string(needed) +
                                    " input nodes but got " + std::to_string(x.size()));
    }
    // Surplus entries go unchecked: with needed = 2, an empty x[2] passes.
    for (std::size_t i = 0; i < needed; ++i) {
        if (!x[i]) {
            throw std::invalid_argument("Input " + std::to_string(i) +
                                        " is None; expected a Node");
        }
    }
}

}  // namespace quillon
