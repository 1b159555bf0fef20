// The engine and network library used from plain C++, without the interpreter.
// Covers what Python cannot reach: array checks met only by direct calls, empty
// propagation targets, and teardown of deep graphs without Python objects.

#include <pthread.h>
#ifdef QUILLON_HAVE_RLIMIT_AS
#include <sys/resource.h>
#endif

#include <array>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/node.hpp"
#include "engine/ops.hpp"
#include "engine/parameters.hpp"
#include "nn/mlp.hpp"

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
    NodePtr c = mul(a, b);
    NodePtr d = add(c, a);
    backward(d);
    check(a->grad() == 4.0f && b->grad() == 2.0f && c->grad() == 1.0f, "worked example gradients");
    check(d->to_string() == "Node(data=8, grad=1, op='+')", "text form");
}

void deep_chain() {
    NodePtr leaf = make_leaf(1.0f);
    NodePtr x = leaf;
    for (int i = 0; i < 1'000'000; ++i) x = add(x, make_leaf(1.0f));
    backward(x);
    check(leaf->grad() == 1.0f, "gradient through a deep chain");
    x.reset();  // a million nested releases, done iteratively
    check(leaf.use_count() == 1, "deep chain released");
}

// Runs f on a thread whose stack is far too small for one frame per level of a deep graph.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    if (pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)) != 0) {
        check(false, "start a small-stack thread");
        return;
    }
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// Every shape of deep graph is released without recursion: the deep operand first, last,
// or alone, and through shared operands. The graphs are built here and dropped on a
// 64 KiB stack, where one frame per level would overflow after a few hundred levels.
void deep_release_shapes() {
    constexpr int kDepth = 1'000'000;
    NodePtr leaf = make_leaf(0.5f);
    std::function<NodePtr(NodePtr)> shapes[] = {
        [](NodePtr s) { return add(make_leaf(0.5f), std::move(s)); },  // leaf on the left
        [](NodePtr s) { return add(std::move(s), make_leaf(0.5f)); },  // leaf on the right
        [](NodePtr s) { return relu(std::move(s)); },                  // one operand
        [](NodePtr s) { return mul(s, s); },                           // the same operand twice
        [&](NodePtr s) { return add(std::move(s), leaf); },            // a shared leaf
    };
    for (auto& grow : shapes) {
        NodePtr s = leaf;
        for (int i = 0; i < kDepth; ++i) s = grow(std::move(s));
        on_small_stack([&] { s.reset(); });
        check(!s && leaf.use_count() == 1, "deep graph released");
    }
    // Clearing an inner node's operands releases the chain below it the same way.
    NodePtr s = leaf;
    for (int i = 0; i < kDepth; ++i) s = add(make_leaf(0.5f), std::move(s));
    NodePtr top = relu(s);
    on_small_stack([&] { s->clear_prev(); });
    check(leaf.use_count() == 1 && top->operands()[0] == s, "chain below a cleared node released");
}

// A network of many one-neuron layers: its evaluated graph is as deep as it has layers.
void deep_network_release() {
    MLP m(1, std::vector<std::int32_t>(50'000, 1));
    NodeList x{make_leaf(1.0f)};
    NodeList out = m(x);
    backward(out[0]);
    m(x);  // the slot now holds a second graph, so `out` holds the first one alone
    on_small_stack([&] { out.clear(); });
    check(x[0].use_count() == 2, "deep network graph released");
}

// Dropping a deep graph needs no memory: with the address space full, nothing is left to
// grow a work list with, and a fall-back to recursion would overflow the stack.
// Needs an address-space cap, and the process's size to set it from (/proc/self/statm):
// elsewhere (Windows, macOS) it says so and is skipped.
void release_with_memory_exhausted() {
#if defined(__SANITIZE_ADDRESS__)
    // Not under the sanitizer: its shadow memory needs the address space.
#elif defined(QUILLON_HAVE_RLIMIT_AS)
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages == 0) {
        std::puts("skipped: the release with memory exhausted (no /proc/self/statm)");
        return;
    }
    NodePtr s = make_leaf(0.5f);
    for (int i = 0; i < 1'000'000; ++i) s = add(make_leaf(0.5f), std::move(s));
    std::vector<void*> hog;
    hog.reserve(1 << 22);
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (64 << 20);
    setrlimit(RLIMIT_AS, &tight);
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{1} << 12, std::size_t{64}}) {
        while (hog.size() < hog.capacity()) {
            void* p = std::malloc(size);
            if (p == nullptr) break;
            hog.push_back(p);
        }
    }
    // And the allocator of the nodes: big blocks, then every small size class, whatever
    // the size of a node's block.
    constexpr auto kNodeSizes = [] {
        std::array<std::size_t, 18> sizes{std::size_t{1} << 20, std::size_t{1} << 12};
        for (std::size_t i = 2; i < sizes.size(); ++i) sizes[i] = 128 - 8 * (i - 2);
        return sizes;
    }();
    for (std::size_t size : kNodeSizes) {
        while (hog.size() < hog.capacity()) {
            void* p = mi_malloc(size);
            if (p == nullptr) break;
            hog.push_back(p);
        }
    }
    bool full = false;
    try {
        make_leaf(1.0f);
    } catch (const std::bad_alloc&) {
        full = true;
    }
    s.reset();
    setrlimit(RLIMIT_AS, &old);
    for (void* p : hog) mi_is_in_heap_region(p) ? mi_free(p) : std::free(p);
    check(full, "memory was exhausted before the release");
#else
    std::puts("skipped: the release with memory exhausted (no address-space cap here)");
#endif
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
    backward(out);
    check(out->grad() == 1.0f, "pass over 50,000 layers");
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

// Every value goes to the copy, the last (a bias) included, and no gradient does.
void store_copy_keeps_every_value() {
    for (const std::size_t n : {1, 2, 3, 9}) {
        ParameterStore store(n);
        for (std::size_t k = 0; k < n; ++k) {
            store.set_value(k, 0.25f * static_cast<float>(k) - 1.5f);
            store.grads()[k] = 2.0f;
        }
        const std::shared_ptr<ParameterStore> copy = store.copy();
        bool same = copy->size() == n;
        for (std::size_t k = 0; same && k < n; ++k)
            same = copy->values()[k] == store.values()[k] && copy->grads()[k] == 0.0f;
        check(same, "a store's copy has every value and zero gradients");
    }
}

}  // namespace

int main() {
    worked_example();
    deep_chain();
    deep_release_shapes();
    deep_network_release();
    release_with_memory_exhausted();
    array_checks();
    deep_network_of_records();
    records_of_one_layer_released_apart();
    store_copy_keeps_every_value();
    if (failures == 0) std::puts("core tests passed");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
