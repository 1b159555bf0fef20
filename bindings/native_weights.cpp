// quillon._native's reads and writes of a network's packed parameters, for
// quillon.weights: its shape, its values and gradients as one float32 array in
// parameters() order, an exact write of all values, and the seeded draw.

#include <algorithm>
#include <random>

#include "bindings/native.hpp"
#include "nn/neuron.hpp"
#include "nn/optimiser_steps.hpp"

namespace quillon::bindings::native {

namespace {

// A new float32 array of every layer's values or gradients, in parameters() order.
template <class Read>
PyObject* packed(const MLP& model, Read read) {
    py::array_t<float> out(static_cast<py::ssize_t>(quillon::parameter_count(model)));
    float* at = out.mutable_data();
    for (const Layer& layer : model.layers()) {
        if (ParameterStore* store = layer.store().get()) at = std::copy_n(read(*store), store->size(), at);
    }
    return out.release().ptr();
}

}  // namespace

PyObject* shape(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_arguments("shape", nargs, 1);
        const auto& layers = network(args[0]).layers();
        // A layer reads the outputs of the one before; the first, its neurons' inputs (none
        // without neurons).
        py::list out(layers.size());
        std::size_t inputs = layers.front().size() == 0 ? 0 : layers.front().input_size(0);
        for (std::size_t i = 0; i < layers.size(); ++i) {
            out[i] = py::make_tuple(inputs, layers[i].size());
            inputs = layers[i].size();
        }
        return out.release().ptr();
    });
}

PyObject* values(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_arguments("values", nargs, 1);
        return packed(network(args[0]), [](const ParameterStore& s) { return s.values(); });
    });
}

PyObject* grads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_arguments("grads", nargs, 1);
        return packed(network(args[0]), [](const ParameterStore& s) { return s.grads(); });
    });
}

PyObject* write(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_arguments("write", nargs, 2);
        const MLP& model = network(args[0]);
        const FloatBuffer source(args[1], quillon::parameter_count(model), false, "values");
        const float* from = source.data();
        for (const Layer& layer : model.layers()) {
            if (ParameterStore* store = layer.store().get()) {
                store->rewrite([&](float* v, float* g, std::size_t n) noexcept {
                    // x + 0 is x, except that -0.0 becomes +0.0: the rule the steps' writes had.
                    for (std::size_t k = 0; k < n; ++k) v[k] = from[k] + 0.0f;
                    std::fill_n(g, n, 0.0f);
                    from += n;
                });
            }
        }
        return Py_NewRef(Py_None);
    });
}

PyObject* seed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_arguments("seed", nargs, 2);
        const MLP& model = network(args[0]);
        std::size_t neurons = 0;
        for (const Layer& layer : model.layers()) neurons += layer.size();
        const Buffer seeds(args[1], "seeds", Buffer::uint32, false, 1, neurons);
        const auto* next = static_cast<const std::uint32_t*>(seeds.data());
        std::mt19937 gen;
        for (const Layer& layer : model.layers()) {
            ParameterStore* store = layer.store().get();
            if (store == nullptr) continue;
            const auto nin = static_cast<std::uint32_t>(layer.input_size(0));
            for (std::size_t j = 0; j < layer.size(); ++j) {
                const std::size_t first = j * (std::size_t{nin} + 1);
                gen.seed(*next++);
                draw_weights(*store, first, nin, gen);
                store->set_value(first + nin, 0.0f);
            }
            store->zero_grads(0, store->size());
        }
        return Py_NewRef(Py_None);
    });
}

}  // namespace quillon::bindings::native
