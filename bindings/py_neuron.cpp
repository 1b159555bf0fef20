// Python face of Neuron, with the direct path of its call on a list of nodes.

#include "bindings/bindings.hpp"
#include "nn/neuron.hpp"

namespace quillon::bindings {

namespace {

// Does for a Neuron what a layer's binding does for a Layer, except that a call yields one node
// instead of a list. The direct entry tries a single argument on exactly a Neuron, and the
// dispatcher takes over for subclasses, keywords or arguments that are not a fitting list.
[[gnu::hot]] PyObject* call_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyObject* x = only_argument(args, nargsf, kwnames)) {
        if (const auto* net = exact<Neuron>(args[0])) {
            const auto call = [&](NodeList&& nodes) { return to_python((**net)(nodes)).ptr(); };
            // Only a null without a pending error may fall through: dispatching again with an
            // error set would hide the real failure or run the call twice.
            if (PyObject* result = call_on_nodes(x, call); result != nullptr || PyErr_Occurred()) {
                return result;
            }
        }
    }
    return guarded_dispatcher(self, args, nargsf, kwnames);
}

}  // namespace

void bind_neuron(py::module_& m, DirectPaths direct) {
    // Since nonlin defaults to true, Neuron(3) builds the same kind of neuron as Neuron(3, True).
    auto cls = py::class_<Neuron, Module, std::shared_ptr<Neuron>>(m, "Neuron",
                                                                    py::custom_type_setup(checked_instances))
        .def("__init__",
             shared_init(+[](std::int32_t nin, bool nonlin) { return std::make_shared<Neuron>(nin, nonlin); }),
             internals::NewStyleConstructor(), py::arg("nin"), py::arg("nonlin") = true)
        .def("__call__",
             [](const std::shared_ptr<Neuron>& n, const NodeList& x) -> NodePtr {
                 const ReleaseSlots release;
                 return held(n)(x);
             })
        .def("parameters",
             [](const std::shared_ptr<Neuron>& n) {
                 const ReleaseSlots release;
                 return to_list(held(n).parameters());
             })
        .def("clear_weights", member(&Neuron::clear_weights))
        .def("__repr__", [](const std::shared_ptr<Neuron>& n) { return to_str(held(n).to_string()); });
    check_class<Neuron>(cls);
    guard_calls(cls);
    if (direct == DirectPaths::on) replace_entry(cls, "__call__", call_entry);
}

}  // namespace quillon::bindings
