// Floor (a): the cheapest Python operator a pybind11 class can have. Each call takes its
// arguments, makes one trivial object behind the same shared holder that Node uses, and
// returns it. The benchmark drives it with the same Python loop as the operator path, and
// with the training and wide loops through a network that does nothing (Net): the Python
// calls those loops make, without the engine's work.

#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

struct Cell {
    float value = 0.0f;
};
using CellPtr = std::shared_ptr<Cell>;

CellPtr fresh() { return std::make_shared<Cell>(); }

// A network of nout outputs that computes nothing.
struct Net {
    std::size_t nout;
};

}  // namespace

PYBIND11_MODULE(_bench_floor, m) {
    py::class_<Cell, CellPtr>(m, "Cell")
        .def(py::init([] { return fresh(); }))
        .def(py::init([](float) { return fresh(); }))
        .def("backward", [](Cell&) {})
        .def("__add__", [](Cell&, Cell&) { return fresh(); }, py::is_operator())
        .def("__mul__", [](Cell&, float) { return fresh(); }, py::is_operator())
        .def("__sub__", [](Cell&, Cell&) { return fresh(); })
        .def("__truediv__", [](Cell&, Cell&) { return fresh(); })
        .def("__pow__", [](Cell&, float) { return fresh(); })
        .def("relu", [](Cell&) { return fresh(); });
    py::class_<Net>(m, "Net")
        .def(py::init([](std::size_t nout) { return Net{nout}; }))
        .def("__call__",
             [](const Net& n, const py::array_t<float, py::array::forcecast>&) {
                 std::vector<CellPtr> out(n.nout);
                 for (CellPtr& c : out) c = fresh();
                 return out;
             })
        .def("step", [](Net&, float) {});
}
