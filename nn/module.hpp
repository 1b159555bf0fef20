// Base of the network classes: the trainable nodes of an object, and their reset.
//
// Evaluations and parameters() return a reference to a process-wide result slot owned
// by that operation and refilled on every call; callers copy what they keep. zero_grad
// and step walk the parameters where they are instead of listing them: they leave the
// slots' contents alone, but reserve the room a listing reserves first, so that running
// out of memory there fails them before anything changes. That is not every allocation
// of a listing: an MLP's reserves room for its weights and then inserts weights and
// biases, so parameters() can still fail where step did not.
#pragma once

#include <cstddef>

#include "engine/parameters.hpp"

namespace quillon {

// What zero_grad (descend false) and step (descend true, rate lr) do to n parameters of
// a store, from first on (parameters.hpp).
struct ParameterUpdate {
    bool descend;
    float lr;

    void operator()(ParameterStore& store, std::size_t first, std::size_t n) const noexcept {
        if (descend)
            store.descend(lr, first, n);
        else
            store.zero_grads(first, n);
    }
};

// Gives an emptied result slot room for `needed` handles. The room stays from call to
// call, so that repeated calls reuse it; room far beyond this call's needs (a large
// network listed once, then small ones) is let go first, so that it does not stay taken
// for good. A slot with room for at most kKeptRoom handles keeps it whatever the call, so
// refilling it from the empty networks never allocates.
inline void reserve_slot(NodeList& slot, std::size_t needed) {
    constexpr std::size_t kKeptRoom = 4096;
    if (slot.capacity() > kKeptRoom && slot.capacity() / 4 > needed) NodeList().swap(slot);
    slot.reserve(needed);
}

class Module {
public:
    virtual const NodeList& parameters() = 0;
    void zero_grad() { update(ParameterUpdate{false, 0.0f}); }

    // Network objects are always owned and destroyed through their concrete class.
    ~Module() = default;

protected:
    Module() = default;
    Module(const Module&) = default;
    Module& operator=(const Module&) = default;

    // Applies u to every parameter, in parameters() order, after the reservations.
    virtual void update(const ParameterUpdate& u) = 0;
};

}  // namespace quillon
