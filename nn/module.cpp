/*
 * Clears gradient and operand links on each node parameters() lists.
 */
#include "module.hpp"

namespace quillon {

void Module::zero_grad() {
    for (const NodePtr& p : parameters()) {
        p->grad = 0.0f;
        p->clear_prev();
    }
}

}  // namespace quillon
