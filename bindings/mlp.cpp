// Python face of MLP. __call__ tries a list of nodes first, then a float32 array.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "../nn/mlp.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

namespace {

using FloatArray = py::array_t<float, py::array::forcecast>;

// Describes the array's buffer without owning it, so the array must outlive the view. An empty
// handle gives a view with present false and its other fields left as constructed.
ArrayView view_of(const FloatArray& a) {
    ArrayView v;
    v.present = static_cast<bool>(a);
    if (v.present) {
        v.data = reinterpret_cast<const std::byte*>(a.data());
        v.shape = {a.shape(), static_cast<std::size_t>(a.ndim())};
        // The array need not be contiguous, so the byte step between rows is carried along: 16 for
        // a packed 3x4 float32 array. With no dimension, strides(0) would throw, hence the 0.
        v.stride0 = a.ndim() > 0 ? a.strides(0) : 0;
    }
    return v;
}

}  // namespace

void bind_mlp(py::module_& m) {
    py::class_<MLP, Module, std::shared_ptr<MLP>>(m, "MLP")
        .def(py::init<std::int32_t, std::vector<std::int32_t>>())
        .def("__call__",
             [](const std::shared_ptr<MLP>& n, const NodeList& x) -> const NodeList& {
                 return held(n)(x);
             })
        .def("__call__",
             [](const std::shared_ptr<MLP>& n, const FloatArray& x) {
                 // The view is used up within this call, while the argument x still keeps the
                 // buffer alive.
                 return held(n)(view_of(x));
             })
        .def("step", member(&MLP::step), py::arg("lr"), "Performs a step of gradient descent.")
        .def("parameters", member(&MLP::parameters))
        .def("__repr__", member(&MLP::to_string));
}

}  // namespace quillon::bindings
