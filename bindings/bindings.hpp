// Registration of the Python classes, one function per class, and what they share.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <string_view>
#include <utility>

#include "bindings/pybind11_internals.hpp"
#include "engine/node.hpp"
#include "nn/mlp.hpp"

namespace quillon::bindings {

// Every bound member takes its objects through their shared-ownership holders, never
// as plain references or pointers. pybind11 hands a plain `C*` None as a null pointer,
// and hands a plain `C&` the raw, never-constructed storage of an instance made by
// `C.__new__(C)` without `__init__`; either way the member would run on no object.
// The holder caster refuses such an instance (UninitialisedInstance, in
// pybind11_internals.hpp), and `live` turns None into the same "try the next overload"
// that a reference parameter gives.
template <class C>
const std::shared_ptr<C>& live(const std::shared_ptr<C>& p) {
    if (!p) throw pybind11::reference_cast_error();
    return p;
}
template <class C>
C& held(const std::shared_ptr<C>& p) {
    return *live(p);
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

// --- Python objects made so that running out of memory raises MemoryError (instances.cpp).
//
// pybind11 3.1's own paths crash instead: it does not check the instance allocation, it
// frees a value whose registration failed with a plain `delete` (wrong for a block of
// allocate_shared), it sets up the holder of `py::init<Args...>` outside its exception
// handling (std::terminate), it builds the messages of a call no overload accepts and of
// a class without a constructor outside it too, and its list and number conversions turn
// an allocation failure into TypeError. The helpers below, and adopt and shared_init
// (pybind11_internals.hpp), take those paths instead. A list result that cannot be made
// keeps its documented RuntimeError "Could not allocate list object!".

// For py::custom_type_setup: when allocating an object of the class fails, pybind11 gets
// a stand-in that refuse_standin (run first by every `__init__`) turns into MemoryError.
// Only `Cls(...)` and `Cls.__new__(Cls)` may meet it: results become objects through
// to_python, which allocates for itself; a bound object returned through pybind11's own
// caster would keep the stand-in. Instances of Python subclasses are allocated by the
// interpreter itself. A class without `__init__` refuses construction without risking
// an abort.
void checked_instances(PyHeapTypeObject* type);

// For a class once registered: every bound function raises the Python error of whatever
// escapes pybind11's dispatcher (MemoryError for an allocation) instead of aborting.
void guard_calls(pybind11::handle cls);

// For the TypeError that pybind11's dispatcher raised (pending) for a call that no overload
// accepts: cuts each argument's text form short in its "Invoked with:" line, and notes the
// idiom where a number meets a Node in subtraction or division (refusals.cpp).
void explain_refusal(PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept;

// For the classes once registered and guarded: direct paths for their common calls,
// everything else left to the guarded dispatcher (fast_calls.cpp).
void fast_calls(pybind11::module_& m);

// Raises the pending Python error as a C++ exception; MemoryError as std::bad_alloc.
[[noreturn]] void throw_python_error();

// Results as new Python objects; a failed allocation raises MemoryError, except for
// the list itself (RuntimeError, as documented for list results).
pybind11::typing::List<Node> to_list(const NodeList& nodes);
pybind11::float_ to_float(float value);
pybind11::int_ to_int(std::size_t value);
pybind11::str to_str(std::string_view text);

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

void bind_node(pybind11::module_& m);
void bind_module(pybind11::module_& m);
void bind_neuron(pybind11::module_& m);
void bind_layer(pybind11::module_& m);
void bind_mlp(pybind11::module_& m);

}  // namespace quillon::bindings
