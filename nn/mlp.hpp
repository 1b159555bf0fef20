// A multi-layer perceptron: layers chained so that each reads the outputs of the last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn/array_input.hpp"
#include "nn/layer.hpp"

namespace quillon {

class MLP : public Module {
public:
    MLP(std::int32_t nin, std::vector<std::int32_t> nouts);

    const NodeList& operator()(const NodeList& x) const;
    NodeList operator()(const ArrayView& x) const;
    // The same, taking the handles of the inputs it reads.
    const NodeList& operator()(NodeList&& x) const;
    const NodeList& parameters() override;
    void step(float lr) { update(ParameterUpdate{true, lr}); }
    std::string to_string() const;

protected:
    void update(const ParameterUpdate& u) override;

private:
    // Every layer from the first, whose batch is given (null when it reads no inputs).
    const NodeList& evaluate(std::shared_ptr<SumBatch> batch) const;

    std::vector<Layer> layers_;
    std::int32_t total_params_;
};

}  // namespace quillon
