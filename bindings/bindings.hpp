// Registration of the Python classes, one function per class, and what they share.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/node.hpp"
#include "nn/mlp.hpp"

namespace quillon::bindings {

// An argument that is an instance with no object behind it: made by `Cls.__new__(Cls)`
// without `__init__`, or left so by an `__init__` that failed. Raised as TypeError
// (quillon.cpp).
struct UninitialisedInstance : std::exception {
    const char* what() const noexcept override {
        return "_quillon object is not initialised: it was made by __new__ without __init__; "
               "create it by calling its class";
    }
};

// Every bound member takes its objects through their shared-ownership holders, never
// as plain references or pointers. pybind11 hands a plain `C*` None as a null pointer,
// and hands a plain `C&` the raw, never-constructed storage of an instance made by
// `C.__new__(C)` without `__init__`; either way the member would run on no object.
// The holder caster refuses such an instance (see UninitialisedInstance), and `live`
// turns None into the same "try the next overload" that a reference parameter gives.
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
// an allocation failure into TypeError. The helpers below take those paths instead. A
// list result that cannot be made keeps its documented RuntimeError "Could not allocate
// list object!".

// For py::custom_type_setup: when allocating an object of the class fails, pybind11 gets
// a stand-in that refuse_standin (run first by every `__init__`) turns into MemoryError.
// Only `Cls(...)` and `Cls.__new__(Cls)` may meet it: results become objects through
// to_python, which allocates for itself; a bound object returned through pybind11's own
// caster would keep the stand-in. Instances of Python subclasses are allocated by the
// interpreter itself. A class without `__init__` refuses construction without risking
// an abort.
void checked_instances(PyHeapTypeObject* type);
void refuse_standin(const pybind11::detail::value_and_holder& v_h);

// For a class once registered: every bound function raises the Python error of whatever
// escapes pybind11's dispatcher (MemoryError for an allocation) instead of aborting.
void guard_calls(pybind11::handle cls);

// Hands an object made behind shared ownership to the instance being initialised.
template <class C>
void adopt(pybind11::detail::value_and_holder& v_h, const std::shared_ptr<C>& holder) {
    // Not `owned`: pybind11 frees an owned value whose registration failed with a plain
    // `delete`. The holder alone owns this one, and its copy is all the instance keeps.
    v_h.inst->owned = false;
    v_h.value_ptr() = holder.get();
    try {
        v_h.type->init_instance(v_h.inst, &holder);
    } catch (...) {
        v_h.value_ptr() = nullptr;  // uninitialised again, as before the attempt
        throw;
    }
}

// An `__init__` (with py::detail::is_new_style_constructor) that builds the object with
// `make` and hands it over with its holder already made: pybind11 never takes
// ownership of a plain pointer, so there is nothing for it to free or set up later.
template <class C, class... A>
auto shared_init(std::shared_ptr<C> (*make)(A...)) {
    return [make](pybind11::detail::value_and_holder& v_h, A... args) {
        refuse_standin(v_h);
        adopt(v_h, make(std::forward<A>(args)...));
    };
}

// Raises the pending Python error as a C++ exception; MemoryError as std::bad_alloc.
[[noreturn]] void throw_python_error();

// The Python object of a node: the live one if there is one, else a new one (new reference).
pybind11::handle to_python(const NodePtr& node);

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

namespace pybind11::detail {

// Loading of our classes' holders: pybind11's own, except that an instance whose holder
// was never made is refused with UninitialisedInstance rather than pybind11's cast_error,
// whose text is no interface. load_impl finds the instance's holder and hands it to
// load_value, which here checks it first.
template <class C>
class checked_holder_caster : public copyable_holder_caster<C, std::shared_ptr<C>> {
    using base = copyable_holder_caster<C, std::shared_ptr<C>>;

public:
    bool load(handle src, bool convert) {
        return base::template load_impl<checked_holder_caster>(src, convert);
    }

protected:
    friend class type_caster_generic;
    // Our classes are registered with std::shared_ptr holders, never py::smart_holder,
    // so the holder is the instance's own and pybind11's branch for the latter is left out.
    void load_value(value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) throw quillon::bindings::UninitialisedInstance();
        this->value = v_h.value_ptr();
        this->shared_ptr_storage = v_h.template holder<std::shared_ptr<C>>();
    }
};

template <>
class type_caster<std::shared_ptr<quillon::Module>> : public checked_holder_caster<quillon::Module> {};
template <>
class type_caster<std::shared_ptr<quillon::Neuron>> : public checked_holder_caster<quillon::Neuron> {};
template <>
class type_caster<std::shared_ptr<quillon::Layer>> : public checked_holder_caster<quillon::Layer> {};
template <>
class type_caster<std::shared_ptr<quillon::MLP>> : public checked_holder_caster<quillon::MLP> {};

// Node results, alone or in lists, become Python objects through to_python.
template <>
class type_caster<quillon::NodePtr> : public checked_holder_caster<quillon::Node> {
public:
    static handle cast(const quillon::NodePtr& src, return_value_policy, handle) {
        return quillon::bindings::to_python(src);
    }
};

// Node lists as arguments: pybind11's own conversion of a sequence, except that room for
// all its elements is reserved only once the first one has turned out to be a node, so
// that a long sequence of something else (a large array) is refused without reserving
// room for it first.
template <>
class type_caster<quillon::NodeList> {
    using item_caster = make_caster<quillon::NodePtr>;

public:
    bool load(handle src, bool convert) {
        if (!object_is_convertible_to_std_vector(src)) return false;
        if (isinstance<sequence>(src)) return convert_elements(src, convert);
        if (!convert) return false;
        // Generators and the like are consumed whole first, as tuple(src) would.
        return convert_elements(tuple(reinterpret_borrow<iterable>(src)), convert);
    }

    PYBIND11_TYPE_CASTER(quillon::NodeList, io_name("collections.abc.Sequence", "list") + const_name("[") +
                                                item_caster::name + const_name("]"));

private:
    bool convert_elements(handle seq, bool convert) {
        const auto s = reinterpret_borrow<sequence>(seq);
        value.clear();
        const std::size_t size = s.size();  // asked first: a sequence without a length fails here
        for (const auto& it : seq) {
            item_caster conv;
            if (!conv.load(it, convert)) return false;
            if (value.empty()) value.reserve(size);
            value.push_back(cast_op<quillon::NodePtr&&>(std::move(conv)));
        }
        return true;
    }
};

}  // namespace pybind11::detail
