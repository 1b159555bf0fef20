// What a call that no overload accepts says beyond pybind11's message, added to the
// TypeError that the dispatcher raised: each argument's text form cut short in its
// "Invoked with:" line (a network's runs to kilobytes), and, where a number meets a node in
// subtraction or division, a note with the idiom that does it. The message is otherwise
// left exactly as pybind11 made it.

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "bindings/bindings.hpp"

namespace py = pybind11;

namespace quillon::bindings {

namespace {

// Each argument's text form is shown up to this many characters.
constexpr Py_ssize_t kShownChars = 200;
constexpr std::string_view kInvokedWith = "\nInvoked with: ";
constexpr std::string_view kRefused = "(): incompatible ";
constexpr std::string_view kConstructor = "(): incompatible constructor ";
// pybind11's stand-in for a text form that cannot be had.
constexpr std::string_view kNoText = "<repr raised Error>";

struct Idiom {
    std::string_view method;
    std::string_view note;
};
constexpr Idiom kIdioms[] = {
    {"__sub__",
     "A Node subtracts only a Node: for n - c with a number c, write n + -c, or make the "
     "number a Node first: n - Node(c).\n"},
    {"__rsub__",
     "A Node is subtracted only from a Node: for c - n with a number c, write -n + c, or "
     "make the number a Node first: Node(c) - n.\n"},
    {"__truediv__",
     "A Node divides only by a Node: for n / c with a number c, write n * (1 / c), or make "
     "the number a Node first: n / Node(c). NumPy's mean of nodes divides their sum by a "
     "count this way: write sum(nodes) * (1 / len(nodes)) instead.\n"},
    {"__rtruediv__",
     "A Node divides only a Node: for c / n with a number c, make the number a Node "
     "first: Node(c) / n.\n"},
};
constexpr std::string_view kGuide = "See docs/pytorch.md#numbers-in-subtraction-division-and-powers";

py::str text_of(std::string_view s) {
    PyObject* made = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (made == nullptr) throw_python_error();
    return py::reinterpret_steal<py::str>(made);
}

// An argument's text form as pybind11 shows it, cut after kShownChars characters.
py::str shown(py::handle arg) {
    PyObject* made = PyObject_Repr(arg.ptr());
    // pybind11 shows its stand-in where the text form fails or cannot be written as UTF-8.
    if (made == nullptr || PyUnicode_AsUTF8AndSize(made, nullptr) == nullptr) {
        Py_XDECREF(made);
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
        PyErr_Clear();
        return text_of(kNoText);
    }
    auto text = py::reinterpret_steal<py::str>(made);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(made);
    if (length <= kShownChars) return text;
    auto head = py::reinterpret_steal<py::str>(PyUnicode_Substring(made, 0, kShownChars));
    if (!head) throw_python_error();
    PyObject* cut = PyUnicode_FromFormat("%U%s (%zd characters)", head.ptr(), "\xe2\x80\xa6", length);
    if (cut == nullptr) throw_python_error();
    return py::reinterpret_steal<py::str>(cut);
}

// The arguments part of the message, as pybind11 writes it, each argument shown cut short.
py::str invoked_with(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, bool constructor) {
    const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    py::list parts;
    for (std::size_t i = constructor ? 1 : 0; i < positional; ++i) {
        if (i > (constructor ? 1U : 0U)) parts.append(text_of(", "));
        parts.append(shown(args[i]));
    }
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (keywords > 0) {
        if (positional > (constructor ? 1U : 0U)) parts.append(text_of("; "));
        parts.append(text_of("kwargs: "));
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            if (k > 0) parts.append(text_of(", "));
            parts.append(py::handle(PyTuple_GET_ITEM(kwnames, k)));
            parts.append(text_of("="));
            parts.append(shown(args[positional + static_cast<std::size_t>(k)]));
        }
    }
    PyObject* joined = PyUnicode_Join(text_of("").ptr(), parts.ptr());
    if (joined == nullptr) throw_python_error();
    return py::reinterpret_steal<py::str>(joined);
}

// A value that the number overloads of + and * take (a Node is none).
bool is_number(py::handle v) { return PyNumber_Check(v.ptr()) && !PyComplex_Check(v.ptr()); }

void explain(PyObject* error, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    PyObject*& error_args = reinterpret_cast<PyBaseExceptionObject*>(error)->args;
    if (!PyTuple_Check(error_args) || PyTuple_GET_SIZE(error_args) != 1) return;
    // Held: the views below point into its text, and its tuple may be replaced.
    const auto message_object = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(error_args, 0));
    if (!PyUnicode_Check(message_object.ptr())) return;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(message_object.ptr(), &size);
    if (utf8 == nullptr) throw_python_error();
    const std::string_view message(utf8, static_cast<std::size_t>(size));
    const std::size_t name_end = message.find(kRefused);
    const std::size_t line = message.rfind(kInvokedWith);
    if (name_end == std::string_view::npos || line == std::string_view::npos) return;
    const std::string_view name = message.substr(0, name_end);

    // Only a line longer than one argument's limit can hold an argument to cut.
    const std::size_t kept = line + kInvokedWith.size();
    if (message.size() - kept > static_cast<std::size_t>(kShownChars)) {
        const bool constructor = message.substr(name_end).starts_with(kConstructor);
        auto head = py::reinterpret_steal<py::str>(
            PyUnicode_FromStringAndSize(utf8, static_cast<Py_ssize_t>(kept)));
        if (!head) throw_python_error();
        const py::str tail = invoked_with(args, nargsf, kwnames, constructor);
        auto whole = py::reinterpret_steal<py::str>(PyUnicode_Concat(head.ptr(), tail.ptr()));
        if (!whole) throw_python_error();
        PyObject* replaced = PyTuple_Pack(1, whole.ptr());
        if (replaced == nullptr) throw_python_error();
        Py_SETREF(error_args, replaced);
    }

    if (PyVectorcall_NARGS(nargsf) != 2 || !is_number(args[1])) return;
    for (const Idiom& idiom : kIdioms) {
        if (idiom.method != name) continue;
        const py::str first = text_of(idiom.note);
        const py::str guide = text_of(kGuide);
        auto note = py::reinterpret_steal<py::str>(PyUnicode_Concat(first.ptr(), guide.ptr()));
        if (!note) throw_python_error();
        PyObject* done = PyObject_CallMethod(error, "add_note", "O", note.ptr());
        if (done == nullptr) throw_python_error();
        Py_DECREF(done);
    }
}

}  // namespace

void explain_refusal(PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr) return;
    if (Py_TYPE(error) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        try {
            explain(error, args, nargsf, kwnames);
        } catch (...) {
            // The refusal stands as pybind11 made it, whatever could not be added.
            PyErr_Clear();
        }
    }
    PyErr_SetRaisedException(error);
}

}  // namespace quillon::bindings
