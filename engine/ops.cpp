// The operations of the engine: one row per operation, holding its label, its forward
// value and its gradient step, read by the operations below, label() and propagate().
// Composites only combine primitives.
//
// Rounding is part of the contract: values are float, and a step written in double
// (the powers and the logarithm) widens its operands and rounds once where it stores.
// Every step adds into the existing gradient last (x = e + x), never assigns; every + and
// * follows the NaN rule (plus, times: ops.hpp). The add, mul and relu rows are also the
// steps of a neuron's record: see Note [Weighted sum record] (weighted_sum.hpp).

#include "engine/ops.hpp"

#include <cmath>
#include <cstddef>
#include <sstream>

namespace quillon {

namespace {

constexpr double kShift = 1e-9;    // added to the base of number powers (and so divisions)

struct Rule {
    Op op;
    std::string_view label;
    // Operands the step reads; a node whose operands were cleared has none, and no step.
    std::size_t arity;
    // The value from the operands' values; b is the second operand's value, or for
    // pow_num the exponent, and unused by operations of one operand.
    float (*forward)(float a, float b);
    // g is the result's gradient, x and y its operands (y is x again for operations
    // of one operand), out the result, for the steps that read its value or exponent.
    void (*step)(float g, const Node& out, Node& x, Node& y) noexcept;
};

constexpr Rule kRules[] = {
    {Op::leaf, "", 0, nullptr, nullptr},
    {Op::add, "+", 2,
     [](float a, float b) { return plus(a, b); },
     [](float g, const Node&, Node& x, Node& y) noexcept {
         float& xg = x.grad_ref();
         xg = add_step(g, xg);
         float& yg = y.grad_ref();
         yg = add_step(g, yg);
     }},
    {Op::mul, "*", 2,
     [](float a, float b) { return times(a, b); },
     [](float g, const Node&, Node& x, Node& y) noexcept {
         float& xg = x.grad_ref();
         xg = mul_step(g, y.data, xg);
         float& yg = y.grad_ref();
         yg = mul_step(g, x.data, yg);
     }},
    {Op::neg, "neg", 1,
     [](float a, float) { return -a; },
     [](float g, const Node&, Node& x, Node&) noexcept {
         float& xg = x.grad_ref();
         xg = xg - g;
     }},
    {Op::pow_node, "pow", 2,
     [](float a, float b) {
         return static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b)));
     },
     [](float g, const Node&, Node& x, Node& y) noexcept {
         const double a = x.data;
         const float b = y.data;
         const float p1 = static_cast<float>(std::pow(a, static_cast<double>(b - 1.0f)));
         float& xg = x.grad_ref();
         xg = plus(times(times(p1, b), g), xg);
         const float ln = static_cast<float>(std::log(a));
         const float p2 = static_cast<float>(std::pow(a, static_cast<double>(b)));
         float& yg = y.grad_ref();
         yg = plus(times(times(p2, ln), g), yg);
     }},
    {Op::pow_num, "pow", 1,
     [](float a, float n) {
         return static_cast<float>(std::pow(static_cast<double>(a) + kShift, static_cast<double>(n)));
     },
     [](float g, const Node& out, Node& x, Node&) noexcept {
         const float n = out.exponent;
         const double p = std::pow(static_cast<double>(x.data) + kShift, static_cast<double>(n - 1.0f));
         float& xg = x.grad_ref();
         xg = static_cast<float>(plus(times(times(p, double{n}), double{g}), double{xg}));
     }},
    {Op::relu, "LeakyReLU", 1,
     [](float a, float) { return rectify(a); },
     [](float g, const Node& out, Node& x, Node&) noexcept {
         float& xg = x.grad_ref();
         xg = rectify_step(g, out.data, xg);
     }},
    // Records: the reverse pass walks their terms, and the rectifier over them, itself
    // (backward.cpp).
    {Op::wsum, "+", 0, nullptr, nullptr},
    {Op::wsum_relu, "LeakyReLU", 0, nullptr, nullptr},
    {Op::param, "", 0, nullptr, nullptr},
};

constexpr bool rows_in_op_order() {
    std::size_t i = 0;
    for (const Rule& r : kRules) {
        if (static_cast<std::size_t>(r.op) != i++) return false;
    }
    return true;
}
static_assert(rows_in_op_order(), "one row per Op, in the enum's order");

constexpr const Rule& rule(Op op) { return kRules[static_cast<std::size_t>(op)]; }

template <Op op>
NodePtr unary(NodePtr a, float b) {
    static_assert(rule(op).arity == 1);
    const float value = rule(op).forward(a->data, b);
    NodeList operands;
    operands.reserve(1);
    operands.push_back(std::move(a));
    return make_node(value, std::move(operands), kPrimitive<op>);
}

template <Op op>
NodePtr binary(NodePtr a, NodePtr b) {
    static_assert(rule(op).arity == 2);
    const float value = rule(op).forward(a->data, b->data);
    NodeList operands;
    operands.reserve(2);
    operands.push_back(std::move(a));
    operands.push_back(std::move(b));
    return make_node(value, std::move(operands), kPrimitive<op>);
}

}  // namespace


std::string_view label(Op op) noexcept { return rule(op).label; }

std::string Node::to_string() const {
    std::ostringstream out;
    out << "Node(data=" << static_cast<double>(data) << ", grad=" << static_cast<double>(grad())
        << ", op='" << label(op_) << "')";
    return out.str();
}

void Node::propagate() noexcept {
    const Rule& r = rule(op_);
    const std::size_t n = operands_.size();
    if (r.step == nullptr || n != r.arity) return;
    r.step(grad_, *this, *operands_[0], *operands_[n - 1]);
}

// Primitives.
NodePtr add(NodePtr a, NodePtr b) { return binary<Op::add>(std::move(a), std::move(b)); }
NodePtr mul(NodePtr a, NodePtr b) { return binary<Op::mul>(std::move(a), std::move(b)); }
NodePtr neg(NodePtr a) { return unary<Op::neg>(std::move(a), 0.0f); }
NodePtr pow(NodePtr a, NodePtr b) { return binary<Op::pow_node>(std::move(a), std::move(b)); }
NodePtr pow(NodePtr a, float n) {
    NodePtr out = unary<Op::pow_num>(std::move(a), n);
    out->exponent = n;
    return out;
}
NodePtr relu(NodePtr a) { return unary<Op::relu>(std::move(a), 0.0f); }

// Composites.
NodePtr sub(NodePtr a, NodePtr b) { return add(std::move(a), neg(std::move(b))); }
NodePtr div(NodePtr a, NodePtr b) { return mul(std::move(a), pow(std::move(b), -1.0f)); }

}  // namespace quillon
