// What the Python faces of the classes share beyond the toolkit: the conversions of
// quillon's types, the release of the networks' result slots, and one registration
// function per class (py_node.cpp, py_module.cpp, py_neuron.cpp, py_layer.cpp,
// py_mlp.cpp), each of which also installs its class's direct paths.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>

#include "bindings/toolkit.hpp"
#include "engine/node.hpp"
#include "nn/mlp.hpp"

namespace quillon::bindings {

// The array argument of MLP.__call__, converted to float32 as pybind11's own array_t
// argument is; loaded by load_float_array (py_mlp.cpp).
struct FloatArray {
    pybind11::object array;  // the converted array, once loaded
};
bool load_float_array(pybind11::handle src, bool convert, FloatArray& out);

// --- The network classes return results through process-wide slots (see nn/module.hpp)
// that keep the last result, and with it its graph, alive. Every binding that fills a slot
// holds one of these while it runs: once the result is copied out, the slots are refilled
// from empty networks, so that only the caller's references decide lifetimes (slots.cpp).
class ReleaseSlots {
public:
    ReleaseSlots() = default;
    ReleaseSlots(const ReleaseSlots&) = delete;
    ReleaseSlots& operator=(const ReleaseSlots&) = delete;
    ~ReleaseSlots();
};

// Called once at import: makes the empty networks and gives every slot its room.
void prepare_slots();

// The direct path of a network's call on a list or tuple of initialised Nodes, as its
// list overload takes it: call(nodes), the result slots released after; null with no
// error set where x is anything else, which the caller leaves to the dispatcher. Every
// direct path is marked hot, which keeps them together in the hot text section: spread
// out between the interpreter's own code, they cost its loops instruction-cache misses.
template <class F>
PyObject* call_on_nodes(PyObject* x, F&& call) {
    if (!PyList_CheckExact(x) && !PyTuple_CheckExact(x)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::optional<NodeList> nodes = exact_items<NodeList>(x);
        if (!nodes) return nullptr;
        const ReleaseSlots release;
        return call(std::move(*nodes));
    });
}

void bind_node(pybind11::module_& m, DirectPaths direct);
void bind_module(pybind11::module_& m, DirectPaths direct);
void bind_neuron(pybind11::module_& m, DirectPaths direct);
void bind_layer(pybind11::module_& m, DirectPaths direct);
void bind_mlp(pybind11::module_& m, DirectPaths direct);

}  // namespace quillon::bindings

namespace pybind11::detail {

// The classes' holders, refusing an instance that was never initialised.
template <>
class type_caster<std::shared_ptr<quillon::Module>>
    : public quillon::bindings::internals::CheckedHolderCaster<quillon::Module,
                                                               quillon::bindings::UninitialisedInstance> {};
template <>
class type_caster<std::shared_ptr<quillon::Neuron>>
    : public quillon::bindings::internals::CheckedHolderCaster<quillon::Neuron,
                                                               quillon::bindings::UninitialisedInstance> {};
template <>
class type_caster<std::shared_ptr<quillon::Layer>>
    : public quillon::bindings::internals::CheckedHolderCaster<quillon::Layer,
                                                               quillon::bindings::UninitialisedInstance> {};
template <>
class type_caster<std::shared_ptr<quillon::MLP>>
    : public quillon::bindings::internals::CheckedHolderCaster<quillon::MLP,
                                                               quillon::bindings::UninitialisedInstance> {};

// Node results, alone or in lists, become Python objects through to_python.
template <>
class type_caster<quillon::NodePtr>
    : public quillon::bindings::internals::CheckedHolderCaster<quillon::Node,
                                                               quillon::bindings::UninitialisedInstance> {
public:
    static handle cast(const quillon::NodePtr& src, return_value_policy, handle) {
        return quillon::bindings::to_python(src);
    }
};

// Node lists as arguments, reserving room only once the first element is a node.
template <>
class type_caster<quillon::NodeList> : public quillon::bindings::internals::SequenceCaster<quillon::NodeList> {};

// The array argument of MLP.__call__, named in signatures as pybind11 names array_t.
template <>
class type_caster<quillon::bindings::FloatArray> {
public:
    static constexpr auto name = quillon::bindings::internals::kFloat32ArrayName;

    bool load(handle src, bool convert) { return quillon::bindings::load_float_array(src, convert, value); }

    template <class>
    using cast_op_type = const quillon::bindings::FloatArray&;
    explicit operator const quillon::bindings::FloatArray&() const { return value; }

private:
    quillon::bindings::FloatArray value;
};

}  // namespace pybind11::detail
