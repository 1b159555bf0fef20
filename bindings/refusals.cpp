// What a call that no overload accepts says beyond pybind11's message, added to the
// TypeError that the dispatcher raised: each argument's text form cut short in its
// "Invoked with:" line (a network's runs to kilobytes), and the notes a class adds to the
// refusals of its own functions (py_node.cpp). The message is otherwise left exactly as
// pybind11 made it. Also the notes a class adds to the ValueErrors of its checks
// (py_mlp.cpp), their messages unchanged too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/toolkit.hpp"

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

// The refusal's message: the text of the pending error's one argument, held, and where
// pybind11's parts of it are; nothing where it is not pybind11's refusal of a call.
struct Refusal {
    py::object message_object;  // the views below point into its text
    std::string_view message;
    std::string_view name;      // the refused function's
    std::size_t invoked_with;   // where the "Invoked with:" line begins
};

std::optional<Refusal> refusal(PyObject* error) {
    PyObject* error_args = reinterpret_cast<PyBaseExceptionObject*>(error)->args;
    if (!PyTuple_Check(error_args) || PyTuple_GET_SIZE(error_args) != 1) return std::nullopt;
    Refusal r;
    r.message_object = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(error_args, 0));
    if (!PyUnicode_Check(r.message_object.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(r.message_object.ptr(), &size);
    if (utf8 == nullptr) throw_python_error();
    r.message = std::string_view(utf8, static_cast<std::size_t>(size));
    const std::size_t name_end = r.message.find(kRefused);
    r.invoked_with = r.message.rfind(kInvokedWith);
    if (name_end == std::string_view::npos || r.invoked_with == std::string_view::npos) return std::nullopt;
    r.name = r.message.substr(0, name_end);
    return r;
}

void cut_arguments(PyObject* error, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    const std::optional<Refusal> r = refusal(error);
    if (!r) return;
    // Only a line longer than one argument's limit can hold an argument to cut.
    const std::size_t kept = r->invoked_with + kInvokedWith.size();
    if (r->message.size() - kept <= static_cast<std::size_t>(kShownChars)) return;
    const bool constructor = r->message.substr(r->name.size()).starts_with(kConstructor);
    auto head = py::reinterpret_steal<py::str>(
        PyUnicode_FromStringAndSize(r->message.data(), static_cast<Py_ssize_t>(kept)));
    if (!head) throw_python_error();
    const py::str tail = invoked_with(args, nargsf, kwnames, constructor);
    auto whole = py::reinterpret_steal<py::str>(PyUnicode_Concat(head.ptr(), tail.ptr()));
    if (!whole) throw_python_error();
    PyObject* replaced = PyTuple_Pack(1, whole.ptr());
    if (replaced == nullptr) throw_python_error();
    Py_SETREF(reinterpret_cast<PyBaseExceptionObject*>(error)->args, replaced);
}

// The text of error's one argument, where it has one and that is a string.
std::optional<std::string_view> message_of(PyObject* error) {
    PyObject* error_args = reinterpret_cast<PyBaseExceptionObject*>(error)->args;
    if (!PyTuple_Check(error_args) || PyTuple_GET_SIZE(error_args) != 1) return std::nullopt;
    PyObject* message = PyTuple_GET_ITEM(error_args, 0);
    if (!PyUnicode_Check(message)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(message, &size);
    if (utf8 == nullptr) throw_python_error();
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

void append_note(PyObject* error, std::string_view note) {
    const py::str text = text_of(note);
    PyObject* done = PyObject_CallMethod(error, "add_note", "O", text.ptr());
    if (done == nullptr) throw_python_error();
    Py_DECREF(done);
}

void add_note(PyObject* error, std::string_view method, std::string_view note, std::string_view guide) {
    const std::optional<Refusal> r = refusal(error);
    if (!r || r->name != method) return;
    append_note(error, std::string(note).append(guide));
}

// Runs change(error) on the pending error where it is exactly of class `type`; the error
// stands as it was made, whatever could not be added.
template <class F>
void on_pending_error(PyObject* type, F&& change) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr) return;
    if (Py_TYPE(error) == reinterpret_cast<PyTypeObject*>(type)) {
        try {
            change(error);
        } catch (...) {
            PyErr_Clear();
        }
    }
    PyErr_SetRaisedException(error);
}

}  // namespace

void explain_refusal(PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    on_pending_error(PyExc_TypeError, [&](PyObject* error) { cut_arguments(error, args, nargsf, kwnames); });
}

void add_refusal_note(std::string_view method, std::string_view note, std::string_view guide) noexcept {
    on_pending_error(PyExc_TypeError, [&](PyObject* error) { add_note(error, method, note, guide); });
}

void add_value_error_note(std::string_view message, std::string_view note) noexcept {
    on_pending_error(PyExc_ValueError, [&](PyObject* error) {
        if (message_of(error) == message) append_note(error, note);
    });
}

}  // namespace quillon::bindings
