// Letting go of the network classes' result slots once a binding has copied a result out.
//
// Each evaluation and parameters() call refills a slot shared by all objects of its class
// (nn/module.hpp); whatever a slot holds stays alive until the next call of its kind.
// Calling every kind once on empty networks refills them all with nothing of the caller's.

#include <new>
#include <optional>

#include "bindings/bindings.hpp"
#include "nn/mlp.hpp"

namespace quillon::bindings {

namespace {

struct EmptyNetworks {
    Neuron neuron{0, false};  // its result is its own bias; its parameters, that bias
    Layer layer{0, 0};        // no neurons: empty results and parameters
    MLP mlp{0, {0}};          // one such layer
    // The neuron's bias node, held here: a parameter's node lives only while something
    // holds it, and refilling must find this one alive rather than make it again.
    NodePtr bias = neuron(NodeList{});

    void refill_slots() {
        neuron(NodeList{});
        neuron.parameters();
        layer(NodeList{});
        layer.parameters();
        mlp(NodeList{});
        mlp.parameters();
    }
};

std::optional<EmptyNetworks> empty_networks;

}  // namespace

void prepare_slots() {
    empty_networks.emplace();
    // The slots keep their room from now on, so refilling them never allocates.
    empty_networks->refill_slots();
}

ReleaseSlots::~ReleaseSlots() {
    try {
        empty_networks->refill_slots();
    } catch (const std::bad_alloc&) {
        // Only possible if a slot lost its room; it then keeps its nodes until the next call.
    }
}

}  // namespace quillon::bindings
