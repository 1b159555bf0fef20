// Base of the network classes: the trainable nodes of an object, and their reset.
//
// Evaluations and parameters() return a reference to a process-wide result slot owned
// by that operation and refilled on every call; callers copy what they keep.
#pragma once

#include "../engine/node.hpp"

namespace quillon {

class Module {
public:
    virtual const NodeList& parameters() = 0;
    void zero_grad();

    // Network objects are always owned and destroyed through their concrete class.
    ~Module() = default;

protected:
    Module() = default;
    Module(const Module&) = default;
    Module& operator=(const Module&) = default;
};

}  // namespace quillon
