// Registration of the Python classes, one function per class.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace quillon::bindings {

// Every bound member takes its objects through their shared-ownership holders, never
// as plain references or pointers. pybind11 hands a plain `C*` None as a null pointer,
// and hands a plain `C&` the raw, never-constructed storage of an instance made by
// `C.__new__(C)` without `__init__`; either way the member would run on no object.
// The holder caster refuses such an instance (RuntimeError), and `held` turns None
// into the same "try the next overload" that a reference parameter gives.
template <class C>
C& held(const std::shared_ptr<C>& p) {
    if (!p) throw pybind11::reference_cast_error();
    return *p;
}

template <class R, class C, class... A>
auto member(R (C::*f)(A...)) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R {
        return (held(self).*f)(std::forward<A>(args)...);
    };
}
template <class R, class C, class... A>
auto member(R (C::*f)(A...) noexcept) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R {
        return (held(self).*f)(std::forward<A>(args)...);
    };
}
template <class R, class C, class... A>
auto member(R (C::*f)(A...) const) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R {
        return (held(self).*f)(std::forward<A>(args)...);
    };
}
template <class R, class C, class... A>
auto member(R (C::*f)(A...) const noexcept) {
    return [f](const std::shared_ptr<C>& self, A... args) -> R {
        return (held(self).*f)(std::forward<A>(args)...);
    };
}

void bind_node(pybind11::module_& m);
void bind_module(pybind11::module_& m);
void bind_neuron(pybind11::module_& m);
void bind_layer(pybind11::module_& m);
void bind_mlp(pybind11::module_& m);

}  // namespace quillon::bindings
