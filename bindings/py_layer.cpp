// Python face of Layer, with the direct path of its call on a list of nodes.

#include "bindings/bindings.hpp"
#include "nn/layer.hpp"

namespace quillon::bindings {

namespace {

// Gives a Layer's __call__ a short way for one list of nodes, and registers the class with the
// ordinary overload behind it. The short way is taken only for exactly a Layer with a single
// argument; whatever it declines reaches guarded_dispatcher with the arguments unchanged, so the
// bound overload decides there.
[[gnu::hot]] PyObject* call_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyObject* x = only_argument(args, nargsf, kwnames)) {
        if (const auto* net = exact<Layer>(args[0])) {
            const auto call = [&](NodeList&& nodes) { return to_list((**net)(std::move(nodes))).release().ptr(); };
            // Null has two meanings here: with a Python error set the call has failed and must
            // return, without one the argument did not fit and the dispatcher gets its turn.
            if (PyObject* result = call_on_nodes(x, call); result != nullptr || PyErr_Occurred()) {
                return result;
            }
        }
    }
    return guarded_dispatcher(self, args, nargsf, kwnames);
}

}  // namespace

void bind_layer(py::module_& m, DirectPaths direct) {
    // Module must be registered before this runs, as pybind11 refuses a base it does not know.
    auto cls = py::class_<Layer, Module, std::shared_ptr<Layer>>(m, "Layer", py::custom_type_setup(checked_instances))
        .def("__init__",
             shared_init(+[](std::int32_t nin, std::int32_t nout) { return std::make_shared<Layer>(nin, nout); }),
             internals::NewStyleConstructor())
        .def("__call__",
             [](const std::shared_ptr<Layer>& l, const NodeList& x) {
                 const ReleaseSlots release;
                 return to_list(held(l)(x));
             })
        .def("parameters",
             [](const std::shared_ptr<Layer>& l) {
                 const ReleaseSlots release;
                 return to_list(held(l).parameters());
             })
        .def("clear_neurons", member(&Layer::clear_neurons))
        .def("size", [](const std::shared_ptr<Layer>& l) { return to_int(held(l).size()); })
        .def("input_size",
             [](const std::shared_ptr<Layer>& l, std::size_t i) { return to_int(held(l).input_size(i)); })
        .def("__repr__", [](const std::shared_ptr<Layer>& l) { return to_str(held(l).to_string()); });
    check_class<Layer>(cls);
    guard_calls(cls);
    if (direct == DirectPaths::on) replace_entry(cls, "__call__", call_entry);
}

}  // namespace quillon::bindings
