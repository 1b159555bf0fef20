// Native node work against floor (b), and the wide network against floors (c) and (e)
// (wide_floor.hpp). Floor (b) creates, links and frees objects of the
// node's size, one allocation each with its count (std::make_shared), each owning the one
// made before it: the least any engine can do per node. Our node work creates the same
// graphs as the Python benchmarks through the C++ interface, runs the reverse pass and
// releases them. Prints one JSON object: medians in seconds per node, bytes per node.

#include <malloc.h>
#include <mimalloc.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/native/wide_floor.hpp"
#include "engine/node.hpp"
#include "engine/ops.hpp"
#include "nn/mlp.hpp"

using quillon::make_leaf;
using quillon::Node;
using quillon::NodePtr;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

struct Blob {
    std::shared_ptr<Blob> link;
    std::byte pad[sizeof(Node) - sizeof(std::shared_ptr<Blob>)];
};
static_assert(sizeof(Blob) == sizeof(Node));

std::shared_ptr<Blob> floor_build(std::size_t n) {
    auto top = std::make_shared<Blob>();
    for (std::size_t i = 1; i < n; ++i) {
        auto next = std::make_shared<Blob>();
        next->link = std::move(top);
        top = std::move(next);
    }
    return top;
}

void floor_release(std::shared_ptr<Blob> top) {
    // Unlink from the top so that freeing never recurses.
    while (top) top = std::move(top->link);
}

// The operator path's unit: y*0.75 (leaf, *), +y, -c (neg, +), /d (pow, *), **2, relu.
constexpr std::size_t kNodesPerUnit = 9;

NodePtr mixed_build(std::size_t nodes, const NodePtr& c, const NodePtr& d) {
    NodePtr y = make_leaf(0.5f);
    for (std::size_t u = 0; u < nodes / kNodesPerUnit; ++u) {
        NodePtr t = quillon::mul(y, make_leaf(0.75f));
        t = quillon::add(std::move(t), y);
        t = quillon::sub(std::move(t), c);
        t = quillon::div(std::move(t), d);
        t = quillon::pow(std::move(t), 2.0f);
        y = quillon::relu(std::move(t));
    }
    return y;
}

NodePtr chain_build(std::size_t nodes) {
    NodePtr y = make_leaf(1.0f);
    for (std::size_t i = 1; i < nodes; ++i) y = quillon::relu(std::move(y));
    return y;
}

struct Phases {
    double create, backward, release;
};

Phases run_graph(const std::function<NodePtr()>& build) {
    auto t0 = Clock::now();
    NodePtr root = build();
    const double create = seconds_since(t0);
    t0 = Clock::now();
    backward(root);
    const double backward = seconds_since(t0);
    t0 = Clock::now();
    root.reset();
    return {create, backward, seconds_since(t0)};
}

// What the allocators hold. Node blocks and short operand lists come from mimalloc,
// which glibc's mallinfo2 does not see; long lists (and floor (b)) stay on the glibc heap.
struct Held {
    std::size_t mimalloc;  // committed by mimalloc: its pages, free room inside them included
    std::size_t glibc;     // glibc heap in use, small and mapped blocks
    std::size_t rss;       // resident set of the whole process, as a cross-check
};

Held held_now() {
    std::size_t commit = 0;
    mi_process_info(nullptr, nullptr, nullptr, nullptr, nullptr, &commit, nullptr, nullptr);
    const struct mallinfo2 m = mallinfo2();
    std::size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return {commit, m.uordblks + m.hblkhd, resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE))};
}

std::string key(const char* name, std::size_t n) { return std::string(name) + "_" + std::to_string(n); }

// MLP(64, [64, 64, 10]): forward, the sum of the outputs and backward, per sample, as the
// Python benchmark does it; floor (c) against our network through the C++ interface.
constexpr std::size_t kWideSamples = 20;

std::vector<std::vector<float>> wide_inputs() {
    std::mt19937 gen(1);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> xs(kWideSamples, std::vector<float>(64));
    for (auto& x : xs)
        for (float& v : x) v = normal(gen);
    return xs;
}

std::vector<float> values_of(quillon::MLP& net) {
    std::vector<float> v;
    for (const NodePtr& p : net.parameters()) v.push_back(p->data);
    return v;
}

// Our network's pass on one sample: the loss, with gradients left in the parameters and
// in the input leaves.
NodePtr wide_pass(const quillon::MLP& net, const std::vector<float>& x, quillon::NodeList& in) {
    in.clear();
    for (float v : x) in.push_back(make_leaf(v));
    const quillon::NodeList& out = net(in);
    NodePtr loss = out[0];
    for (std::size_t j = 1; j < out.size(); ++j) loss = quillon::add(std::move(loss), out[j]);
    backward(loss);
    return loss;
}

// Floors (c) and (e) must do our float operations, not just as many: after the same two
// samples from the same weights, the loss and every gradient must equal ours bit for bit.
template <wide_floor::Chains chains>
bool wide_floor_exact(const std::vector<std::vector<float>>& xs) {
    quillon::MLP net(64, {64, 64, 10});
    wide_floor::Network floor(64, {64, 64, 10}, values_of(net));
    quillon::NodeList in;
    bool same = true;
    for (std::size_t i = 0; i < 2; ++i) {
        const NodePtr loss = wide_pass(net, xs[i], in);
        same = same && std::bit_cast<std::uint32_t>(floor.template sample<chains>(xs[i].data())) ==
                           std::bit_cast<std::uint32_t>(loss->data);
        for (std::size_t k = 0; k < in.size(); ++k)
            same = same && std::bit_cast<std::uint32_t>(floor.input_grad[k]) ==
                               std::bit_cast<std::uint32_t>(in[k]->grad());
    }
    const std::vector<float> fg = floor.gradients();
    const quillon::NodeList& params = net.parameters();
    for (std::size_t k = 0; k < params.size(); ++k)
        same = same && std::bit_cast<std::uint32_t>(fg[k]) == std::bit_cast<std::uint32_t>(params[k]->grad());
    return same;
}

template <wide_floor::Chains chains>
double wide_floor_sample(const std::vector<std::vector<float>>& xs) {
    quillon::MLP net(64, {64, 64, 10});
    wide_floor::Network floor(64, {64, 64, 10}, values_of(net));
    volatile float sink = 0.0f;
    std::vector<double> runs;
    for (int r = 0; r < 31; ++r) {
        const auto t0 = Clock::now();
        for (const auto& x : xs) sink = floor.template sample<chains>(x.data());
        runs.push_back(seconds_since(t0) / double(xs.size()));
    }
    (void)sink;
    return median(runs);
}

double wide_native_sample(const std::vector<std::vector<float>>& xs) {
    const quillon::MLP net(64, {64, 64, 10});
    quillon::NodeList in;
    std::vector<double> runs;
    for (int r = 0; r < 31; ++r) {
        const auto t0 = Clock::now();
        for (const auto& x : xs) wide_pass(net, x, in);
        runs.push_back(seconds_since(t0) / double(xs.size()));
    }
    return median(runs);
}

// The digits network's array call on one row, as MLP.__call__ runs it on a float32
// array once converted: the evaluation, the outputs' values read, the result released.
// quillon.training.predict must not take longer per row than this.
double array_call_row() {
    const quillon::MLP net(64, {32, 10});
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> uniform;
    std::vector<std::vector<float>> xs(1000, std::vector<float>(64));
    for (auto& x : xs)
        for (float& v : x) v = uniform(gen);
    const std::ptrdiff_t length = 64;
    volatile float sink = 0.0f;
    std::vector<double> runs;
    for (int r = 0; r < 11; ++r) {
        const auto t0 = Clock::now();
        for (const auto& x : xs) {
            const quillon::ArrayView view{true, reinterpret_cast<const std::byte*>(x.data()), {&length, 1},
                                          sizeof(float)};
            for (const NodePtr& out : net(view)) sink = out->data;
        }
        runs.push_back(seconds_since(t0) / double(xs.size()));
    }
    (void)sink;
    return median(runs);
}

}  // namespace

// Bytes per node held while one graph of about 10^6 nodes is alive, in a fresh process
// so that no block freed earlier is reused: mimalloc's committed memory and the glibc
// heap in use, each as growth over the empty process; their sum is `<kind>_bytes`.
int memory(const std::string& kind) {
    const std::size_t n = 1'000'000;
    const Held h0 = held_now();
    Held h1{};
    double count = double(n);
    if (kind == "floor") {
        auto blobs = floor_build(n);
        h1 = held_now();
        floor_release(std::move(blobs));
    } else if (kind == "mixed") {
        const NodePtr c = make_leaf(0.75f);
        const NodePtr d = make_leaf(1.5f);
        NodePtr g = mixed_build(n, c, d);
        h1 = held_now();
        count = double(n / kNodesPerUnit * kNodesPerUnit + 2);
    } else if (kind == "chain") {
        NodePtr g = chain_build(n);
        h1 = held_now();
    } else {
        return 2;
    }
    auto per = [&](std::size_t a, std::size_t b) { return (double(b) - double(a)) / count; };
    const double mi = per(h0.mimalloc, h1.mimalloc);
    const double glibc = per(h0.glibc, h1.glibc);
    const char* k = kind.c_str();
    std::printf("{\"%s_bytes\": %.6g, \"%s_mimalloc_bytes\": %.6g, \"%s_glibc_bytes\": %.6g, "
                "\"%s_rss_bytes\": %.6g}\n",
                k, mi + glibc, k, mi, k, glibc, k, per(h0.rss, h1.rss));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "memory") return memory(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "wide") {
        const auto xs = wide_inputs();
        using wide_floor::Chains;
        std::printf("{\"wide_floor_exact\": %d, \"wide_floor_e_exact\": %d, \"wide_floor_sample\": %.6g, "
                    "\"wide_floor_e_sample\": %.6g, \"wide_native_sample\": %.6g}\n",
                    int(wide_floor_exact<Chains::serial>(xs)), int(wide_floor_exact<Chains::first_pass>(xs)),
                    wide_floor_sample<Chains::serial>(xs), wide_floor_sample<Chains::first_pass>(xs),
                    wide_native_sample(xs));
        return 0;
    }
    std::vector<std::pair<std::string, double>> out;
    const NodePtr c = make_leaf(0.75f);
    const NodePtr d = make_leaf(1.5f);

    for (const std::size_t n : std::vector<std::size_t>{10'000, 100'000, 1'000'000}) {
        const int reps = n <= 10'000 ? 31 : n <= 100'000 ? 11 : 5;
        std::vector<double> fl;
        std::vector<Phases> mixed, chain;
        for (int r = 0; r < reps; ++r) {
            auto t0 = Clock::now();
            floor_release(floor_build(n));
            fl.push_back(seconds_since(t0));
            mixed.push_back(run_graph([&] { return mixed_build(n, c, d); }));
            chain.push_back(run_graph([&] { return chain_build(n); }));
        }
        const double m = double(n / kNodesPerUnit * kNodesPerUnit);
        out.emplace_back(key("floor", n), median(fl) / n);
        auto phase = [&](const char* name, const std::vector<Phases>& v, double count) {
            std::vector<double> cr, bw, rl, all;
            for (const Phases& p : v) {
                cr.push_back(p.create);
                bw.push_back(p.backward);
                rl.push_back(p.release);
                all.push_back(p.create + p.backward + p.release);
            }
            out.emplace_back(key((std::string(name) + "_create").c_str(), n), median(cr) / count);
            out.emplace_back(key((std::string(name) + "_backward").c_str(), n), median(bw) / count);
            out.emplace_back(key((std::string(name) + "_release").c_str(), n), median(rl) / count);
            out.emplace_back(key((std::string(name) + "_total").c_str(), n), median(all) / count);
        };
        phase("mixed", mixed, m);
        phase("chain", chain, double(n));
    }
    const auto xs = wide_inputs();
    using wide_floor::Chains;
    out.emplace_back("wide_floor_exact", double(wide_floor_exact<Chains::serial>(xs)));
    out.emplace_back("wide_floor_e_exact", double(wide_floor_exact<Chains::first_pass>(xs)));
    out.emplace_back("wide_floor_sample", wide_floor_sample<Chains::serial>(xs));
    out.emplace_back("wide_floor_e_sample", wide_floor_sample<Chains::first_pass>(xs));
    out.emplace_back("wide_native_sample", wide_native_sample(xs));
    out.emplace_back("array_call_native_row", array_call_row());

    std::printf("{");
    for (std::size_t i = 0; i < out.size(); ++i)
        std::printf("%s\"%s\": %.6g", i ? ", " : "", out[i].first.c_str(), out[i].second);
    std::printf("}\n");
}
