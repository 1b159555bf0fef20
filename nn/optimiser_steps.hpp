// The update kernels of the package's optimisers (quillon.optim): one step over every
// parameter of a network, in parameters() order, with the optimiser's state arrays beside
// them. Each element is independent; every operation is one float32 operation in the
// order written in docs/api/optim.md, with no contraction, so a step repeats bit for bit
// on any machine. Each reads the gradients, updates the values and the state, then sets
// every gradient to 0, as MLP::step does.
#pragma once

#include <cstddef>

#include "nn/mlp.hpp"

namespace quillon {

struct SgdScalars {
    float lr;
    float momentum;
    float dampening_factor;  // 1 - dampening
    float weight_decay;
    bool nesterov;
    bool first;  // the optimiser's first step: the momentum buffer starts as the gradient
};

// Adam and AdamW alike: AdamW passes weight_decay 0 and its decay factor, Adam a decay of 1.
struct AdamScalars {
    float step_size;  // lr / (1 - beta1^t)
    float bc2_sqrt;   // sqrt(1 - beta2^t)
    float eps;
    float c1;  // 1 - beta1
    float beta2;
    float c2;  // 1 - beta2
    float weight_decay;
    float decay;
};

// The number of parameters of a network: the length of every state array.
std::size_t parameter_count(const MLP& model) noexcept;

// buf holds parameter_count floats, or is null when momentum is 0. Whether every new
// value is finite.
bool sgd_step(const MLP& model, float* buf, const SgdScalars& s) noexcept;
bool adam_step(const MLP& model, float* m, float* v, const AdamScalars& s) noexcept;

}  // namespace quillon
