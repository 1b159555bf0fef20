// Python face of MLP. __call__ tries a list of nodes first, then a float32 array; the
// direct paths of both calls and of step, and the note that a batch given as one sample gets.

#include <string_view>

#include "bindings/bindings.hpp"
#include "nn/mlp.hpp"

namespace quillon::bindings {

namespace {

// Whether the pending error of a failed conversion means only that the argument is of
// another type. Running out of memory or of recursion is no wrong type, nor is an
// interruption (KeyboardInterrupt, SystemExit, any BaseException that is no Exception):
// those go to the caller.
bool no_match() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError) &&
           !PyErr_ExceptionMatches(PyExc_RecursionError);
}

// src as NumPy converts it without being told an element type (src itself when it is an
// array already), if that holds only numbers; else an empty object. This is the one
// reading of src: the float32 copy is made from the array read here, so that an
// array-like that changes between readings cannot get something past the check. The
// forced cast to float32 would also turn None into NaN and parse strings, so a sequence
// holding them would be evaluated instead of refused. A lone value (no dimension) is left
// to the evaluation's dimension check. The package's training helpers read their arrays
// by the same rule (`_numbers` in src/quillon/training.py, which also refuses complex
// numbers): change both together.
py::object numbers_of(py::handle src) {
    py::array natural;
    if (internals::is_ndarray(src)) {
        natural = py::reinterpret_borrow<py::array>(src);
    } else {
        PyObject* made = internals::as_ndarray(src, false);
        if (made == nullptr) {
            if (!no_match()) throw_python_error();
            PyErr_Clear();
            return {};
        }
        natural = py::reinterpret_steal<py::array>(made);
    }
    if (natural.ndim() == 0) return natural;
    switch (natural.dtype().kind()) {
        case 'b': case 'i': case 'u': case 'f': case 'c':
            return natural;
        case 'O': {
            // Read in order from a contiguous copy only where the array is not one already.
            PyObject* made = internals::as_ndarray(natural, true);
            if (made == nullptr) throw_python_error();
            const auto items = py::reinterpret_steal<py::array>(made);
            const auto* item = static_cast<PyObject* const*>(items.data());
            for (py::ssize_t i = 0; i < items.size(); ++i) {
                if (!PyNumber_Check(item[i])) return {};
            }
            return natural;
        }
        default:  // strings, dates, records
            return {};
    }
}

// A list or tuple holding only Python floats, ints and bools.
bool plain_numbers(py::handle src) {
    if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr())) return false;
    PyObject* const* item = PySequence_Fast_ITEMS(src.ptr());
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(src.ptr()); i < n; ++i) {
        if (!PyFloat_CheckExact(item[i]) && !PyLong_CheckExact(item[i]) && !PyBool_Check(item[i])) return false;
    }
    return true;
}

ArrayView view_of(const FloatArray& x) {
    const auto a = py::reinterpret_borrow<internals::Float32Array>(x.array);
    ArrayView v;
    v.present = static_cast<bool>(a);
    if (v.present) {
        v.data = reinterpret_cast<const std::byte*>(a.data());
        v.shape = {a.shape(), static_cast<std::size_t>(a.ndim())};
        v.stride0 = a.ndim() > 0 ? a.strides(0) : 0;
    }
    return v;
}

// An array-like's __array__ may call a network again, which converts it again: each such
// level holds several C frames (the call, pybind11's dispatcher, NumPy's conversion), more
// than Python's recursion limit allows for, so the levels are counted here too. Beyond
// kMaxNested of them (or at Python's own limit) the call raises RecursionError, as NumPy
// does for an __array__ that recurses, long before the thread's stack runs out. No array
// conversion nests legitimately at all.
class NestedConversion {
public:
    NestedConversion() {
        if (Py_EnterRecursiveCall(" while converting the array argument of a network call") != 0)
            throw_python_error();
        if (depth_ == kMaxNested) {
            Py_LeaveRecursiveCall();
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while converting the array argument of a network "
                            "call (its __array__ calls a network again)");
            throw_python_error();
        }
        ++depth_;
    }
    ~NestedConversion() {
        --depth_;
        Py_LeaveRecursiveCall();
    }
    NestedConversion(const NestedConversion&) = delete;
    NestedConversion& operator=(const NestedConversion&) = delete;

private:
    static constexpr int kMaxNested = 100;
    static inline thread_local int depth_ = 0;
};

// --- Direct paths.

[[gnu::hot]] PyObject* call_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyObject* x = only_argument(args, nargsf, kwnames)) {
        if (const auto* net = exact<MLP>(args[0])) {
            if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
                const auto call = [&](NodeList&& nodes) { return to_list((**net)(std::move(nodes))).release().ptr(); };
                if (PyObject* result = call_on_nodes(x, call); result != nullptr || PyErr_Occurred()) return result;
            } else if (internals::Float32Vector v; internals::float32_vector(x, v)) {
                // A one-dimensional float32 array that is not empty: the list overload refuses
                // it at its first element, the array overload takes it as it is.
                return guarded([&] {
                    const ReleaseSlots release;
                    return to_list((**net)(ArrayView{true, v.data, {v.length, 1}, v.stride})).release().ptr();
                });
            }
        }
    }
    return guarded_dispatcher(self, args, nargsf, kwnames);
}

[[gnu::hot]] PyObject* step_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyObject* lr = only_argument(args, nargsf, kwnames)) {
        if (const auto* net = exact<MLP>(args[0])) {
            if (auto n = exact_number(lr)) {
                return guarded([&] {
                    (*net)->step(*n);
                    return Py_NewRef(Py_None);
                });
            }
        }
    }
    return guarded_dispatcher(self, args, nargsf, kwnames);
}

// A batch of samples where one sample goes: a note on the two ways to evaluate every row.
constexpr std::string_view kBatch = "Expected 1D array, got 2D array";
constexpr std::string_view kBatchNote =
    "A network takes one sample at a time, a 1-D array of its inputs: loop over the rows "
    "(for row in x: model(row)), or call quillon.training.predict(model, x) for the outputs of every row.";

template <Entry entry>
[[gnu::hot]] PyObject* noted_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    PyObject* result = entry(self, args, nargsf, kwnames);
    if (result == nullptr) add_value_error_note(kBatch, kBatchNote);
    return result;
}

}  // namespace

// The array argument as pybind11's array_t argument loads it, except that only an
// ordinary error of the conversion means no match (no_match): NumPy running out of
// memory raises MemoryError, an interruption goes through.
bool load_float_array(py::handle src, bool convert, FloatArray& out) {
    if (!convert && !internals::is_float32_array(src)) return false;
    py::object numbers = py::reinterpret_borrow<py::object>(src);
    if (convert) {
        const NestedConversion level;
        numbers = numbers_of(src);
        if (!numbers) return false;
        // NumPy rounds a Python int to float32 through a double, but an int64 array
        // directly: a list of plain numbers is converted from the list itself, each int
        // through a double, as the array argument converts a list. Reading it again runs
        // no Python code, so it cannot differ.
        if (plain_numbers(src)) numbers = py::reinterpret_borrow<py::object>(src);
    }
    PyObject* converted = internals::to_float32_array(numbers);
    if (converted == nullptr) {
        if (!no_match()) throw_python_error();
        PyErr_Clear();
        return false;
    }
    out.array = py::reinterpret_steal<py::object>(converted);
    return true;
}

void bind_mlp(py::module_& m, DirectPaths direct) {
    auto cls = py::class_<MLP, Module, std::shared_ptr<MLP>>(m, "MLP", py::custom_type_setup(checked_instances))
        .def("__init__",
             shared_init(+[](std::int32_t nin, std::vector<std::int32_t> nouts) {
                 return std::make_shared<MLP>(nin, std::move(nouts));
             }),
             internals::NewStyleConstructor())
        .def("__call__",
             [](const std::shared_ptr<MLP>& n, NodeList x) {
                 const ReleaseSlots release;
                 return to_list(held(n)(std::move(x)));
             })
        .def("__call__",
             [](const std::shared_ptr<MLP>& n, const FloatArray& x) {
                 const ReleaseSlots release;
                 return to_list(held(n)(view_of(x)));
             })
        .def("step", member(&MLP::step), py::arg("lr"), "Performs a step of gradient descent.")
        .def("parameters",
             [](const std::shared_ptr<MLP>& n) {
                 const ReleaseSlots release;
                 return to_list(held(n).parameters());
             })
        .def("__repr__", [](const std::shared_ptr<MLP>& n) { return to_str(held(n).to_string()); });
    check_class<MLP>(cls);
    guard_calls(cls);
    replace_entry(cls, "__call__", direct == DirectPaths::on ? noted_call<call_entry> : noted_call<guarded_dispatcher>);
    if (direct == DirectPaths::on) replace_entry(cls, "step", step_entry);
}

}  // namespace quillon::bindings
