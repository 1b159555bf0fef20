// The operations of the engine. Each primitive's forward value and its gradient step
// stand side by side; composites only combine primitives.
//
// Rounding is part of the contract: values are float, and a step written in double
// (the powers and the logarithm) widens its operands and rounds once where it stores.
// Every step adds into the existing gradient last (x = e + x), never assigns.

#include <cmath>

#include "node.hpp"

namespace quillon {

namespace {

constexpr float kSlope = 0.2f;     // leaky rectifier slope, nearest float to 0.2
constexpr double kShift = 1e-9;    // added to the base of number powers (and so divisions)

// Forward values.
float fwd_add(float a, float b) { return a + b; }
float fwd_mul(float a, float b) { return a * b; }
float fwd_neg(float a) { return -a; }
float fwd_pow_node(float a, float b) {
    return static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b)));
}
float fwd_pow_num(float a, float n) {
    return static_cast<float>(std::pow(static_cast<double>(a) + kShift, static_cast<double>(n)));
}
float fwd_relu(float a) { return a > 0.0f ? a : a * kSlope; }

// Gradient steps: x and y are prev[0] and prev[1]; g is the result's gradient.
void grad_add(float g, Node& x, Node& y) {
    x.grad = g + x.grad;
    y.grad = g + y.grad;
}
void grad_mul(float g, Node& x, Node& y) {
    x.grad = g * y.data + x.grad;
    y.grad = g * x.data + y.grad;
}
void grad_neg(float g, Node& x) { x.grad = x.grad - g; }
void grad_pow_node(float g, Node& x, Node& y) {
    const double a = x.data;
    const float b = y.data;
    const float p1 = static_cast<float>(std::pow(a, static_cast<double>(b - 1.0f)));
    x.grad = p1 * b * g + x.grad;
    const float ln = static_cast<float>(std::log(a));
    const float p2 = static_cast<float>(std::pow(a, static_cast<double>(b)));
    y.grad = p2 * ln * g + y.grad;
}
void grad_pow_num(float g, Node& x, float n) {
    const double p = std::pow(static_cast<double>(x.data) + kShift, static_cast<double>(n - 1.0f));
    x.grad = static_cast<float>(p * n * g + x.grad);
}
void grad_relu(float g, Node& x, const Node& out) {
    x.grad = out.data > 0.0f ? g + x.grad : g * kSlope + x.grad;
}

NodePtr unary(NodePtr self, float value, Op op) {
    NodeList operands;
    operands.reserve(1);
    operands.push_back(std::move(self));
    return make_node(value, std::move(operands), op);
}

NodePtr binary(NodePtr self, NodePtr other, float value, Op op) {
    NodeList operands;
    operands.reserve(2);
    operands.push_back(std::move(self));
    operands.push_back(std::move(other));
    return make_node(value, std::move(operands), op);
}

NodePtr unary(Node& self, float value, Op op) { return unary(self.self_ptr(), value, op); }

NodePtr binary(Node& self, Node& other, float value, Op op) {
    NodePtr a = self.self_ptr();
    NodePtr b = other.self_ptr();
    return binary(std::move(a), std::move(b), value, op);
}

}  // namespace

void Node::propagate() noexcept {
    // A node whose prev was cleared has lost its targets; its step has nothing to do.
    const std::size_t n = prev.size();
    const float g = grad;
    switch (op) {
        case Op::leaf: return;
        case Op::add: if (n == 2) grad_add(g, *prev[0], *prev[1]); return;
        case Op::mul: if (n == 2) grad_mul(g, *prev[0], *prev[1]); return;
        case Op::neg: if (n == 1) grad_neg(g, *prev[0]); return;
        case Op::pow_node: if (n == 2) grad_pow_node(g, *prev[0], *prev[1]); return;
        case Op::pow_num: if (n == 1) grad_pow_num(g, *prev[0], exponent); return;
        case Op::relu: if (n == 1) grad_relu(g, *prev[0], *this); return;
        case Op::wsum: return;  // walked term by term by the pass itself (backward.cpp)
    }
}

// Primitives.
NodePtr Node::add(Node& other) { return binary(*this, other, fwd_add(data, other.data), Op::add); }
NodePtr Node::mul(Node& other) { return binary(*this, other, fwd_mul(data, other.data), Op::mul); }
NodePtr Node::neg() { return unary(*this, fwd_neg(data), Op::neg); }
NodePtr Node::pow(Node& other) {
    return binary(*this, other, fwd_pow_node(data, other.data), Op::pow_node);
}
NodePtr Node::pow(float n) {
    NodePtr out = unary(*this, fwd_pow_num(data, n), Op::pow_num);
    out->exponent = n;
    return out;
}
NodePtr Node::relu() { return unary(*this, fwd_relu(data), Op::relu); }

// The same primitives on handles the caller holds already.
NodePtr ops::add(NodePtr self, NodePtr other) {
    const float value = fwd_add(self->data, other->data);
    return binary(std::move(self), std::move(other), value, Op::add);
}
NodePtr ops::mul(NodePtr self, NodePtr other) {
    const float value = fwd_mul(self->data, other->data);
    return binary(std::move(self), std::move(other), value, Op::mul);
}
NodePtr ops::relu(NodePtr self) {
    const float value = fwd_relu(self->data);
    return unary(std::move(self), value, Op::relu);
}

// Composites: their intermediate nodes stay in the graph under the primitives' labels.
NodePtr Node::radd(Node& other) { return other.add(*this); }
NodePtr Node::rmul(Node& other) { return other.mul(*this); }
NodePtr Node::sub(Node& other) { return add(*other.neg()); }
NodePtr Node::rsub(Node& other) { return other.add(*neg()); }
NodePtr Node::div(Node& other) { return mul(*other.pow(-1.0f)); }
NodePtr Node::rdiv(Node& other) { return other.mul(*pow(-1.0f)); }

}  // namespace quillon
