// A weighted sum of inputs plus a bias, optionally through the leaky rectifier.
#pragma once

#include <cstdint>
#include <string>

#include "module.hpp"

namespace quillon {

class Neuron : public Module {
public:
    Neuron(std::int32_t nin, bool nonlin);

    const NodePtr& operator()(const NodeList& x) const;
    // The same on inputs already checked to hold input_size() non-empty handles.
    const NodePtr& forward(const NodeList& x) const;
    const NodeList& parameters() override;
    void clear_weights();
    std::string to_string() const;

    std::size_t input_size() const noexcept { return weights.size(); }

private:
    NodeList weights;
    NodePtr bias;
    bool nonlin;
};

// Rejects an input list that is too short or holds an empty handle where it is read.
void check_inputs(const NodeList& x, std::size_t needed);

}  // namespace quillon
