// Module entry: the interpreter-version check and multi-phase initialisation come
// with PYBIND11_MODULE; the body registers the classes in a fixed order.

#include <exception>

#include "bindings/bindings.hpp"

PYBIND11_MODULE(_quillon, m) {
    // One set of classes per process: each class is looked up once (Bound, toolkit.hpp)
    // and the result slots are shared. Subinterpreters that check extensions are refused by the
    // interpreter itself; this refuses the others (those sharing the main interpreter's
    // lock) the same way, before anything is registered.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw pybind11::import_error("module _quillon does not support loading in subinterpreters");
    }
    // Before any class is registered, so that an import that fails here (NumPy missing or
    // broken) can be retried.
    quillon::bindings::internals::import_numpy();
    const auto direct = quillon::bindings::direct_paths_at_import();
    m.doc() = "Automatic differentation module written in C++";
    // Each class whole: registration, its checks, guarded entries, its direct paths.
    quillon::bindings::bind_node(m, direct);
    quillon::bindings::bind_module(m, direct);
    quillon::bindings::bind_neuron(m, direct);
    quillon::bindings::bind_layer(m, direct);
    quillon::bindings::bind_mlp(m, direct);
    quillon::bindings::guard_class_calls(m.attr("Node"));
    quillon::bindings::prepare_slots();
    // The C++ runtime keeps its exception state per thread, in storage that glibc makes on
    // first use and cannot report failing to make: it ends the process. Touch it now, so
    // that the first exception this thread throws, maybe for want of memory, finds it made.
    // Kept in a volatile: the function is declared pure, so a result left unused lets the
    // compiler drop the call.
    [[maybe_unused]] const volatile int in_flight = std::uncaught_exceptions();
    // An argument with no object behind it (see UninitialisedInstance): say what it is.
    pybind11::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const quillon::bindings::UninitialisedInstance& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });
}
