// Python face of Module: the abstract base, never constructed from Python; the direct
// path of zero_grad on the three network classes.

// pybind11 instantiates for each class a holder made from a plain pointer, which it makes
// only for an instance that owns its value, never a Module's (no constructor; results
// become objects through to_python). There Clang warns that the abstract class's
// destructor is not virtual: by design, every network object is destroyed through its
// concrete class (nn/module.hpp).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wdelete-abstract-non-virtual-dtor"
#endif

#include "bindings/bindings.hpp"
#include "nn/module.hpp"

namespace quillon::bindings {

namespace {

// zero_grad on exactly a C, as Module.zero_grad's bound function does it.
template <class C>
bool zero_grad_of(PyObject* o, PyObject*& result) {
    const auto* net = exact<C>(o);
    if (net == nullptr) return false;
    result = guarded([&] {
        (*net)->zero_grad();
        return Py_NewRef(Py_None);
    });
    return true;
}

[[gnu::hot]] PyObject* zero_grad_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (no_argument(nargsf, kwnames)) {
        PyObject* result = nullptr;
        if (zero_grad_of<MLP>(args[0], result) || zero_grad_of<Layer>(args[0], result) ||
            zero_grad_of<Neuron>(args[0], result)) {
            return result;
        }
    }
    return guarded_dispatcher(self, args, nargsf, kwnames);
}

}  // namespace

void bind_module(py::module_& m, DirectPaths direct) {
    auto cls = py::class_<Module, std::shared_ptr<Module>>(m, "Module", py::custom_type_setup(checked_instances))
        .def("zero_grad", member(&Module::zero_grad))
        .def("parameters", [](const std::shared_ptr<Module>& self) {
            const ReleaseSlots release;
            return to_list(held(self).parameters());
        });
    check_class<Module>(cls);
    guard_calls(cls);
    // The network classes are registered after this one: until they are, their exact
    // checks find nothing and every call goes to the dispatcher.
    if (direct == DirectPaths::on) replace_entry(cls, "zero_grad", zero_grad_entry);
}

}  // namespace quillon::bindings
