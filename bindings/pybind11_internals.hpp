// pybind11's internals, reached from here alone: the rest of bindings/ uses pybind11's
// public interface and the names defined here. They are why pybind11 is pinned
// (pyproject.toml, requirements.txt). This file knows no class of quillon's. What can be
// checked when the module loads is checked there (layout_mismatch, replace_entry,
// guard_calls, install_dealloc), raising ImportError with what differs; the rest is
// behaviour. When the pin moves, re-check each against the new version's sources, then
// run make test and make check:
//
// - value_and_holder: `inst` and its `owned` flag, value_ptr(), holder_constructed(),
//   instance_registered(), holder<>(), and type->init_instance, which registers the
//   instance and copies the holder (adopt); is_new_style_constructor, which makes
//   pybind11 hand an `__init__` the instance's value_and_holder as its first argument
//   (shared_init), and ignores an `__init__` once its instance is registered.
// - instance: its size and alignment (the allocation stand-ins, toolkit.cpp),
//   get_value_and_holder(); the simple layout's fields (simple_layout,
//   simple_value_holder, the simple_* flags, owned, weakrefs, has_patients), which
//   adopt_new and release_adopted set and read as allocate_layout, init_instance and
//   clear_instance would for a class with one bound type and a two-pointer holder;
//   register_instance and deregister_instance; type_info's holder_enum_v,
//   holder_size_in_ptrs, type_size, simple_type and simple_ancestors (layout_mismatch);
//   that pybind11_object_dealloc does nothing more for a class without garbage
//   collection or dictionary than release_adopted does.
// - get_type_info and find_registered_python_instance (to_python); all_type_info, empty
//   for a class whose instances hold no bound C++ type, on which make_new_instance
//   throws; pybind11_meta_call as the metaclass's tp_call (guard_class_calls).
// - cpp_function::dispatcher, a protected member; that every bound function has a
//   PyMethodDef of its own, METH_FASTCALL | METH_KEYWORDS, whose ml_meth is that
//   dispatcher (guard_calls).
// - try_translate_exceptions, and its text for std::bad_alloc; that
//   get_fully_qualified_tp_name is tp_name and the message "No constructor defined!"
//   that no_constructor repeats.
// - copyable_holder_caster: load_impl hands the instance's value_and_holder to the
//   derived class's load_value, which fills `value` and `shared_ptr_storage`; a
//   std::shared_ptr holder needs nothing of its branch for py::smart_holder
//   (CheckedHolderCaster).
// - list_caster's loading of a sequence, which SequenceCaster follows:
//   object_is_convertible_to_std_vector, make_caster, cast_op, io_name.
// - npy_api: get() (import_numpy), PyArray_Check_, PyArray_FromAny_, PyArray_Type_ and
//   the NPY_ARRAY_* flags; PyArray_Proxy's nd, dimensions, strides and data; array_t's
//   protected check_ and raw_array_t; handle_type_name of array_t (the array caster).
// - Behaviour rather than names: that a reference_cast_error thrown by a bound function
//   makes the dispatcher try the next overload (live(), toolkit.hpp); the paths that
//   crash when an allocation fails, which the toolkit's instance life cycle takes
//   instead (toolkit.hpp): where the new version mends one, the stand-in may go; for the
//   direct paths, that the float parameter loads with PyFloat_AsDouble in both passes for
//   a float or an int and refuses what fails it; that the array_t argument hands an exact
//   ndarray of an equivalent float32 type on unchanged (PyArray_FromAny without flags
//   that copy); that a list argument of nodes is loaded without running Python code.
//
// And in CPython itself (3.13), for the same paths:
// - Node's tp_dealloc (release_adopted, falling back to pybind11's), and its number slots
//   nb_add, nb_multiply and nb_power, written after pybind11's setattr filled them with
//   the generic slot_nb_add and its kin: binary_op1 and ternary_op call the left
//   operand's slot, then the right one's (first, where its type is a subclass with a
//   slot of its own); the generic slot's protocol (calling the reflected method only
//   from the right operand's side, `__pow__` alone with a modulus) that py_node.cpp
//   repeats; that a Python subclass gets the generic slots again (update_one_slot on a
//   dictionary entry that is not a wrapper descriptor), and that a later assignment of
//   the special methods on Node restores them;
// - _PyType_Lookup (borrowed, no error when missing) and the binding of a non-method
//   descriptor through tp_descr_get, as lookup_maybe_method does (call_special);
// - PyCFunctionObject::m_ml and that a METH_FASTCALL | METH_KEYWORDS function reads its
//   ml_meth on every call (guard_calls and replace_entry replace it in place);
// - tp_dict read directly to find those functions (never written: vars(Node) stays
//   pybind11's); _Py_IMMORTAL_REFCNT for the allocation stand-ins (toolkit.cpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// The version whose sources the list above was checked against.
static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1 && PYBIND11_VERSION_MICRO == 0 &&
                  PYBIND11_VERSION_RELEASE_LEVEL == PY_RELEASE_LEVEL_FINAL,
              "bindings/pybind11_internals.hpp was checked against pybind11 3.1.0 only: re-check the list at its top");

#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace quillon::bindings::internals {

using ValueAndHolder = pybind11::detail::value_and_holder;
using TypeInfo = pybind11::detail::type_info;
// Passed to `.def("__init__", ...)` with a function made by shared_init.
using NewStyleConstructor = pybind11::detail::is_new_style_constructor;

// The storage of one instance of a bound class (no Python subclass).
inline constexpr std::size_t kInstanceSize = sizeof(pybind11::detail::instance);
inline constexpr std::size_t kInstanceAlign = alignof(pybind11::detail::instance);

inline ValueAndHolder value_and_holder(PyObject* self, const TypeInfo* type) {
    return reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder(type);
}
inline const TypeInfo* registered_type(const std::type_info& cls) { return pybind11::detail::get_type_info(cls); }
inline PyTypeObject* python_type(const TypeInfo* type) { return type->type; }
// The live Python object of a registered C++ object, or an empty handle.
inline pybind11::handle registered_instance(void* value, const TypeInfo* type) {
    return pybind11::detail::find_registered_python_instance(value, type);
}

// What in the class `type`, registered for C with a std::shared_ptr holder, differs from
// what adopt_new, release_adopted and the direct paths assume; empty when nothing does.
template <class C>
std::string layout_mismatch(const TypeInfo* type) {
    using namespace pybind11::detail;
    std::string differs;
    const auto note = [&differs](const char* what) { differs += differs.empty() ? what : std::string("; ") + what; };
    if (type == nullptr) return "not registered";
    if (type->type_size != sizeof(C)) note("its value's size");
    if (type->holder_enum_v != holder_enum_t::std_shared_ptr) note("its holder is not a std::shared_ptr");
    if (type->holder_size_in_ptrs * sizeof(void*) < sizeof(std::shared_ptr<C>) ||
        type->holder_size_in_ptrs > instance_simple_holder_in_ptrs()) {
        note("its holder's size");
    }
    if (!type->simple_type) note("not a simple type");
    PyTypeObject* cls = type->type;
    if (cls->tp_basicsize != static_cast<Py_ssize_t>(sizeof(instance)) || cls->tp_itemsize != 0) {
        note("the instance layout's size");
    }
    // Not all_type_info: its cache is filled on a class's first use, which these checks are not.
    if (!type->simple_ancestors) note("more than one bound type in its instances");
    return differs;
}

// The Python error for any C++ exception that is not one of pybind11's own.
inline void translate_exception() { pybind11::detail::try_translate_exceptions(); }

// pybind11's dispatcher of every bound function, and the flags of its method entry.
struct Dispatcher : pybind11::cpp_function {
    using pybind11::cpp_function::dispatcher;
};
inline PyObject* dispatch(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return Dispatcher::dispatcher(self, args, nargsf, kwnames);
}
inline PyCFunction dispatcher_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Dispatcher::dispatcher));
}
inline constexpr int kDispatcherFlags = METH_FASTCALL | METH_KEYWORDS;

// pybind11's deallocation of every bound class's instances.
inline destructor object_dealloc() { return pybind11::detail::pybind11_object_dealloc; }

// pybind11's metaclass call, which makes every instance of a class of pybind11's.
inline ternaryfunc metaclass_call() { return pybind11::detail::pybind11_meta_call; }
// Whether instances of `type` hold a bound C++ type: false for pybind11's base class
// and Python classes derived from it alone. Looked up as pybind11 looks it up when it
// lays an instance out (cached per class); may throw.
inline bool holds_bound_type(PyTypeObject* type) { return !pybind11::detail::all_type_info(type).empty(); }

// pybind11 looks NumPy's C interface up once, on first use, under std::call_once: an
// exception from the lookup unwinds through the C library's pthread_once, and the first
// call_once of a thread makes the C++ runtime's thread-local storage. Either can end the
// process when memory has run out, so the module body looks it up (import_numpy) and no
// call does it for the first time.
inline void import_numpy() { pybind11::detail::npy_api::get(); }

// NumPy through pybind11's handle on its C interface. as_ndarray is PyArray_FromAny with no
// element type asked for: a new reference, or null with the Python error set.
inline bool is_ndarray(pybind11::handle src) { return pybind11::detail::npy_api::get().PyArray_Check_(src.ptr()); }
inline PyObject* as_ndarray(pybind11::handle src, bool c_contiguous) {
    using api = pybind11::detail::npy_api;
    const int flags = api::NPY_ARRAY_ENSUREARRAY_ | (c_contiguous ? api::NPY_ARRAY_C_CONTIGUOUS_ : 0);
    return api::get().PyArray_FromAny_(src.ptr(), nullptr, 0, 0, flags, nullptr);
}

// The array argument's type: converted to float32 as pybind11's own array_t argument is.
using Float32Array = pybind11::array_t<float, pybind11::array::forcecast>;
// Whether src is a float32 array already; its conversion to one (as the array_t argument
// converts): a new reference, or null with the Python error set.
struct Float32Conversion : Float32Array {
    using Float32Array::check_;
    using Float32Array::raw_array_t;
};
inline bool is_float32_array(pybind11::handle src) { return Float32Conversion::check_(src); }
inline PyObject* to_float32_array(pybind11::handle src) { return Float32Conversion::raw_array_t(src.ptr()); }
// The name signatures give the array argument, as pybind11 names array_t.
inline constexpr auto kFloat32ArrayName = pybind11::detail::handle_type_name<Float32Array>::name;

// An existing one-dimensional, non-empty array of exactly NumPy's array type with a
// float32 element type, read once: where its elements are; false for anything else.
struct Float32Vector {
    const std::byte* data = nullptr;
    const Py_intptr_t* length = nullptr;  // its one dimension
    Py_intptr_t stride = 0;               // bytes between elements
};
inline bool float32_vector(pybind11::handle src, Float32Vector& v) {
    using namespace pybind11::detail;
    if (Py_TYPE(src.ptr()) != npy_api::get().PyArray_Type_ || !is_float32_array(src)) return false;
    const PyArray_Proxy* a = array_proxy(src.ptr());
    if (a->nd != 1 || a->dimensions[0] == 0) return false;
    v.data = reinterpret_cast<const std::byte*>(a->data);
    v.length = a->dimensions;
    v.stride = a->strides[0];
    return true;
}

// --- The instance life cycle, for a class `type` whose layout_mismatch is empty.

// For an object of the bound class `type` itself, just allocated and zeroed by
// PyType_GenericAlloc, or laid out by pybind11 and not initialised: its layout, value,
// registration and holder, as make_new_instance, allocate_layout, adopt and init_instance
// would set them, without looking the class up at each step.
template <class C>
void adopt_new(PyObject* self, const TypeInfo* type, std::shared_ptr<C> holder) {
    using pybind11::detail::instance;
    static_assert(sizeof(std::shared_ptr<C>) <= sizeof(void*) * pybind11::detail::instance_simple_holder_in_ptrs());
    auto* inst = reinterpret_cast<instance*>(self);
    inst->simple_layout = true;
    inst->owned = false;  // as adopt: the holder alone owns the value
    inst->simple_value_holder[0] = holder.get();
    try {
        pybind11::detail::register_instance(inst, holder.get(), type);
    } catch (...) {
        inst->simple_value_holder[0] = nullptr;  // left as an instance never initialised
        throw;
    }
    inst->simple_instance_registered = true;
    new (&inst->simple_value_holder[1]) std::shared_ptr<C>(std::move(holder));
    inst->simple_holder_constructed = true;
}

// The release of such an object that adopt_new (or adopt) made, as pybind11_object_dealloc
// and clear_instance do it: false, with nothing done, for any other state (a Python
// subclass, a weak reference, a value without holder), which pybind11's own deallocation
// is left to.
template <class C>
bool release_adopted(PyObject* self, const TypeInfo* type) {
    using pybind11::detail::instance;
    auto* inst = reinterpret_cast<instance*>(self);
    if (Py_TYPE(self) != python_type(type) || !inst->simple_layout || inst->owned ||
        inst->weakrefs != nullptr || inst->has_patients || inst->simple_value_holder[0] == nullptr ||
        !inst->simple_instance_registered || !inst->simple_holder_constructed) {
        return false;
    }
    if (!pybind11::detail::deregister_instance(inst, inst->simple_value_holder[0], type)) {
        pybind11::pybind11_fail("pybind11_object_dealloc(): Tried to deallocate unregistered instance!");
    }
    inst->simple_instance_registered = false;
    reinterpret_cast<std::shared_ptr<C>*>(&inst->simple_value_holder[1])->~shared_ptr();
    inst->simple_holder_constructed = false;
    inst->simple_value_holder[0] = nullptr;
    PyTypeObject* cls = Py_TYPE(self);
    cls->tp_free(self);
    Py_DECREF(cls);
    return true;
}

// The holder of an instance of the class `type` itself, or null while none is made.
template <class C>
const std::shared_ptr<C>* constructed_holder(PyObject* self, const TypeInfo* type) {
    ValueAndHolder v_h = value_and_holder(self, type);
    if (!v_h.holder_constructed()) return nullptr;
    return &v_h.template holder<std::shared_ptr<C>>();
}

// Whether the instance of `type` has been registered (its `__init__` has run).
inline bool registered(PyObject* self, const TypeInfo* type) {
    return value_and_holder(self, type).instance_registered();
}

// Hands an object made behind shared ownership to the instance being initialised.
template <class C>
void adopt(ValueAndHolder& v_h, const std::shared_ptr<C>& holder) {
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

// --- Casters' bases, for the casters of quillon's types (bindings.hpp).

// Loading of a class's std::shared_ptr holder: pybind11's own, except that an instance
// whose holder was never made makes `refuse()` throw, rather than pybind11's cast_error,
// whose text is no interface. load_impl finds the instance's holder and hands it to
// load_value, which here checks it first.
template <class C, class Refusal>
class CheckedHolderCaster : public pybind11::detail::copyable_holder_caster<C, std::shared_ptr<C>> {
    using base = pybind11::detail::copyable_holder_caster<C, std::shared_ptr<C>>;

public:
    bool load(pybind11::handle src, bool convert) {
        return base::template load_impl<CheckedHolderCaster>(src, convert);
    }

protected:
    friend class pybind11::detail::type_caster_generic;
    // Registered with std::shared_ptr holders (layout_mismatch), never py::smart_holder,
    // so the holder is the instance's own and pybind11's branch for the latter is left out.
    void load_value(ValueAndHolder&& v_h) {
        if (!v_h.holder_constructed()) throw Refusal();
        this->value = v_h.value_ptr();
        this->shared_ptr_storage = v_h.template holder<std::shared_ptr<C>>();
    }
};

// Lists of bound objects as arguments: pybind11's own conversion of a sequence, except
// that room for all its elements is reserved only once the first one has turned out to
// be one, so that a long sequence of something else (a large array) is refused without
// reserving room for it first.
template <class List>
class SequenceCaster {
    using item_caster = pybind11::detail::make_caster<typename List::value_type>;

public:
    bool load(pybind11::handle src, bool convert) {
        if (!pybind11::detail::object_is_convertible_to_std_vector(src)) return false;
        if (pybind11::isinstance<pybind11::sequence>(src)) return convert_elements(src, convert);
        if (!convert) return false;
        // Generators and the like are consumed whole first, as tuple(src) would.
        return convert_elements(pybind11::tuple(pybind11::reinterpret_borrow<pybind11::iterable>(src)), convert);
    }

    PYBIND11_TYPE_CASTER(List, pybind11::detail::io_name("collections.abc.Sequence", "list") +
                                   pybind11::detail::const_name("[") + item_caster::name +
                                   pybind11::detail::const_name("]"));

private:
    bool convert_elements(pybind11::handle seq, bool convert) {
        const auto s = pybind11::reinterpret_borrow<pybind11::sequence>(seq);
        value.clear();
        const std::size_t size = s.size();  // asked first: a sequence without a length fails here
        for (const auto& it : seq) {
            item_caster conv;
            if (!conv.load(it, convert)) return false;
            if (value.empty()) value.reserve(size);
            value.push_back(pybind11::detail::cast_op<typename List::value_type&&>(std::move(conv)));
        }
        return true;
    }
};

}  // namespace quillon::bindings::internals
