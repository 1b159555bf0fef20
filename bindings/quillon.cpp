// Module entry: the interpreter-version check and multi-phase initialisation come
// with PYBIND11_MODULE; the body registers the classes in a fixed order.

#include <cstring>
#include <exception>

#include "bindings.hpp"

PYBIND11_MODULE(_quillon, m) {
    m.doc() = "Automatic differentation module written in C++";
    quillon::bindings::bind_node(m);
    quillon::bindings::bind_module(m);
    quillon::bindings::bind_neuron(m);
    quillon::bindings::bind_layer(m);
    quillon::bindings::bind_mlp(m);
    quillon::bindings::prepare_slots();
    // The C++ runtime keeps its exception state per thread, in storage that glibc makes on
    // first use and cannot report failing to make: it aborts. Touch it now, so that the
    // first exception this thread throws, maybe for want of memory, finds it made.
    (void)std::uncaught_exceptions();
    // An instance made by `cls.__new__(cls)` has no object behind it until `__init__`
    // runs; the holder caster refuses it with a message about holders. Say what it is.
    pybind11::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const pybind11::cast_error& e) {
            constexpr const char* kNonHeld = "Unable to cast from non-held to held instance";
            if (std::strncmp(e.what(), kNonHeld, std::strlen(kNonHeld)) != 0) throw;
            PyErr_SetString(PyExc_TypeError,
                            "_quillon object is not initialised: it was made by __new__ "
                            "without __init__; create it by calling its class");
        }
    });
}
