// Floor (a): the cheapest Python operator a pybind11 class can have. Each call takes its
// arguments, makes one trivial object behind the same shared holder that Node uses, and
// returns it. The benchmark drives it with the same Python loop as the operator path.

#include <memory>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct Cell {
    float value = 0.0f;
};
using CellPtr = std::shared_ptr<Cell>;

CellPtr fresh() { return std::make_shared<Cell>(); }

}  // namespace

PYBIND11_MODULE(_bench_floor, m) {
    py::class_<Cell, CellPtr>(m, "Cell")
        .def(py::init([] { return fresh(); }))
        .def("__add__", [](Cell&, Cell&) { return fresh(); }, py::is_operator())
        .def("__mul__", [](Cell&, float) { return fresh(); }, py::is_operator())
        .def("__sub__", [](Cell&, Cell&) { return fresh(); })
        .def("__truediv__", [](Cell&, Cell&) { return fresh(); })
        .def("__pow__", [](Cell&, float) { return fresh(); })
        .def("relu", [](Cell&) { return fresh(); });
}
