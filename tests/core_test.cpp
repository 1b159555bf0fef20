// The engine and network library used from plain C++, without the interpreter.
// Covers what Python cannot reach: array checks met only by direct calls, empty
// propagation targets, and teardown of deep graphs without Python objects.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "../engine/node.hpp"
#include "../nn/mlp.hpp"

using namespace quillon;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

void worked_example() {
    NodePtr a = make_leaf(2.0f), b = make_leaf(3.0f);
    NodePtr c = a->mul(*b);
    NodePtr d = c->add(*a);
    d->backward();
    check(a->grad == 4.0f && b->grad == 2.0f && c->grad == 1.0f, "worked example gradients");
    check(d->to_string() == "Node(data=8, grad=1, op='+')", "text form");
}

void unowned_node_is_refused() {
    Node loose(1.0f, {}, Op::leaf);
    check(error_of([&] { loose.backward(); }) == "bad_weak_ptr", "backward on an unowned node");
    check(error_of([&] { loose.neg(); }) == "bad_weak_ptr", "operation on an unowned node");
}

void deep_chain() {
    NodePtr leaf = make_leaf(1.0f);
    NodePtr x = leaf;
    for (int i = 0; i < 1'000'000; ++i) x = x->add(*make_leaf(1.0f));
    x->backward();
    check(leaf->grad == 1.0f, "gradient through a deep chain");
    x.reset();  // a million nested releases, done iteratively
    check(leaf.use_count() == 1, "deep chain released");
}

void array_checks() {
    MLP m(3, {2, 1});
    const std::ptrdiff_t zero[] = {0}, none[] = {0, 3}, two_d[] = {2, 3}, three[] = {3};
    const float data[] = {1.0f, 2.0f, 3.0f};
    auto view = [&](std::span<const std::ptrdiff_t> shape) {
        ArrayView v;
        v.present = true;
        v.data = reinterpret_cast<const std::byte*>(data);
        v.shape = shape;
        v.stride0 = sizeof(float);
        return v;
    };
    check(error_of([&] { m(ArrayView{}); }) == "Input array is null", "null array");
    check(error_of([&] { m(view(zero)); }) == "Input array is empty", "shape (0,)");
    check(error_of([&] { m(view(none)); }) == "Input array is empty", "shape (0, 3)");
    check(error_of([&] { m(view({})); }) == "Expected 1D array, got 0D array", "0-d array");
    check(error_of([&] { m(view(two_d)); }) == "Expected 1D array, got 2D array", "2-d array");
    check(m(view(three)).size() == 1, "array of the right length");
}

// Neuron sums are records until read: release through them must iterate too, and every
// block must come back (the leak check of make check), whichever sum of a layer goes first.
void deep_network_of_records() {
    MLP m(1, std::vector<std::int32_t>(50'000, 1));
    NodePtr x = make_leaf(0.5f);
    NodePtr out = m(NodeList{x}).front();
    out->backward();
    check(out->grad == 1.0f, "pass over 50,000 layers");
    m(NodeList{make_leaf(0.5f)});  // the result slot lets go of the first graph
    out.reset();
    check(x.use_count() == 1, "deep network released");
}

void records_of_one_layer_released_apart() {
    Layer layer(3, 4);
    NodeList x{make_leaf(1.0f), make_leaf(-2.0f), make_leaf(0.5f)};
    NodeList outs = layer(x);
    layer(NodeList{x[0], x[0], x[0]});
    outs[2]->operands().front()->clear_prev();  // a record dropped unread
    outs[1]->operands().front()->operands();    // one made into nodes
    check(outs[1]->operands().front()->operands().size() == 2, "made sum has two operands");
    for (NodePtr& o : outs) o.reset();
    check(x[1].use_count() == 1 && x[2].use_count() == 1, "layer inputs released");
}

}  // namespace

int main() {
    worked_example();
    unowned_node_is_refused();
    deep_chain();
    array_checks();
    deep_network_of_records();
    records_of_one_layer_released_apart();
    if (failures == 0) std::puts("core tests passed");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
