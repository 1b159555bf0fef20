"""Check gradients against central finite differences, in the manner of PyTorch's gradcheck.

``gradcheck(f, inputs)`` runs ``f`` on ``Node`` leaves made from ``inputs``, calls
``backward()`` on the result and reads every leaf's gradient. It then runs ``f`` again
on stand-ins that compute the same operations in double precision (with the same
semantics: the leaky rectifier's slope 0.2, the 10^-9 shift of powers with a number
exponent, division as such a power) and takes central differences
``(f(x + eps) - f(x - eps)) / (2 eps)`` for every input. Gradients computed by the engine
in single precision agree with double-precision differences to about 10^-6 relative
error; a wrong derivative shows up as an error near 1.

``f`` receives a list of nodes and builds its result with the operators of ``Node``
(``+ - * / **``, unary ``-``), ``relu()``, nodes and numbers of its own (``Node(1.0)``,
``Fraction(1, 3)``: anything ``Node``'s operators take), and calls of ``Neuron``, ``Layer``
and ``MLP`` objects on lists of those nodes: while the stand-ins run, such a call is
evaluated in double precision from the network's current weights, with the same
semantics (every neuron of a layer rectified, a neuron reading its first ``nin`` inputs).
The stand-ins are ``Node`` objects of a type of their own: ``type(x) is Node`` holds only
for the leaves of the first run. Near a kink of the rectifier (an input where a value
passes through 0) a finite difference straddles both slopes and the check can fail
although the gradient is right.

The check leaves every gradient it did not make as it found it: a network's parameters,
and any node ``f`` uses, keep the gradients they had, so a check between
``loss.backward()`` and ``model.step(lr)`` does not change the step; a Ctrl-C is held
back from the check's ``backward()`` until they are back, then raised. It may run inside
``f`` and in several threads at once, also on one network: a check's reverse pass and the
putting back of the gradients run alone among the checks. Putting them back costs time
linear in the graph when every node below the root that has operands had gradient 0
before (a graph ``f`` builds afresh, the usual case), and a pass per level of the graph
otherwise.
"""

from __future__ import annotations

import math
import operator
import re
import struct
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

from _quillon import MLP, Layer, Neuron, Node

from . import _interrupts
from ._constants import POWER_SHIFT, RECTIFIER_SLOPE
from .graph import collect
from .training import _real

__all__ = ["GradcheckResult", "gradcheck"]


def _f32(x: float) -> float:
    try:
        return float(struct.unpack("f", struct.pack("f", x))[0])
    except OverflowError:  # beyond the float32 range, as a Node takes it: an infinity
        return math.copysign(math.inf, x)


# The stand-ins' rules, one per operation label, each in double precision what the row of
# that label in engine/ops.cpp computes in float (the slope and the shift as there).
# Composites combine them as the engine's do: a - b is a + -b, a / b is a * (b + shift)^-1.
_RULES: dict[str, Callable[..., float]] = {
    "+": lambda a, b: a + b,  # Op::add
    "*": lambda a, b: a * b,  # Op::mul
    "neg": lambda a: -a,  # Op::neg
    # Op::pow_node (a Node exponent: not shifted); Op::pow_num (a number exponent: shifted).
    "pow": lambda a, b, shifted: _power(a + POWER_SHIFT if shifted else a, b),
    "LeakyReLU": lambda a: a if a > 0 else a * RECTIFIER_SLOPE,  # Op::relu
}
_add, _mul, _neg, _pow, _relu = (_RULES[k] for k in ("+", "*", "neg", "pow", "LeakyReLU"))


class _Double(Node):
    """A double-precision stand-in for ``Node`` that knows its value only. It meets nodes
    and numbers as ``Node`` does: a ``Node`` met in ``f`` (a constant made there, a
    parameter) counts with its value, a number is rounded to float32, and only a ``Node``
    may be subtracted, divide, or be the base of a ``Node`` exponent.

    It is a ``Node`` so that ``f`` may test for one, and so that with a node on the left,
    Python asks the stand-in's reflected operators first (``Node(1.0) - x``)."""

    __slots__ = ("value",)

    def __init__(self, value: float) -> None:
        super().__init__(0.0)  # the engine's leaf is never read
        self.value = float(value)

    def data(self) -> float:
        return self.value

    def __repr__(self) -> str:
        return f"Node(data={self.value!r})"

    def relu(self) -> _Double:
        return _Double(_relu(self.value))

    def __neg__(self) -> _Double:
        return _Double(_neg(self.value))

    def __add__(self, other: object) -> _Double:
        value = _value(other, numbers=True)
        return NotImplemented if value is None else _Double(_add(self.value, value))

    __radd__ = __add__

    def __mul__(self, other: object) -> _Double:
        value = _value(other, numbers=True)
        return NotImplemented if value is None else _Double(_mul(self.value, value))

    __rmul__ = __mul__

    def __sub__(self, other: object) -> _Double:
        value = _value(other, numbers=False)
        return NotImplemented if value is None else _Double(_add(self.value, _neg(value)))

    def __rsub__(self, other: object) -> _Double:
        value = _value(other, numbers=False)
        return NotImplemented if value is None else _Double(_add(value, _neg(self.value)))

    def __truediv__(self, other: object) -> _Double:
        value = _value(other, numbers=False)
        return NotImplemented if value is None else _Double(_mul(self.value, _pow(value, -1.0, True)))

    def __rtruediv__(self, other: object) -> _Double:
        value = _value(other, numbers=False)
        return NotImplemented if value is None else _Double(_mul(value, _pow(self.value, -1.0, True)))

    def __pow__(self, other: object) -> _Double:
        node = _value(other, numbers=False)
        if node is not None:
            return _Double(_pow(self.value, node, False))
        number = _value(other, numbers=True)
        return NotImplemented if number is None else _Double(_pow(self.value, number, True))

    def __rpow__(self, other: object) -> _Double:
        value = _value(other, numbers=False)  # a number base with a Node exponent is refused
        return NotImplemented if value is None else _Double(_pow(value, self.value, False))


# A refusal names the stand-in as the type the caller knows.
_Double.__name__ = _Double.__qualname__ = "Node"


def _value(other: object, *, numbers: bool) -> float | None:
    """What ``other`` counts as beside a stand-in: a stand-in's or a node's value, with
    ``numbers`` also a number (what ``Node`` takes: anything with ``__float__`` or
    ``__index__``, rounded to float32); None for what ``Node`` refuses there."""
    if isinstance(other, _Double):
        return other.value
    if isinstance(other, Node):
        return other.data()
    kind = type(other)
    if not numbers or not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
        return None
    try:
        return _f32(float(operator.index(other)) if hasattr(kind, "__index__") else float(other))  # type: ignore[arg-type]
    except (TypeError, ValueError, OverflowError):
        return None


def _doubles(inputs: object) -> list[_Double] | None:
    """The stand-ins of a network call, or None when the call holds none (a real call).
    A node beside them (a constant made in ``f``) is taken with its value."""
    if not isinstance(inputs, (list, tuple)) or not any(isinstance(v, _Double) for v in inputs):
        return None
    out = []
    for i, v in enumerate(inputs):
        value = _value(v, numbers=False)
        if value is None:
            raise TypeError(f"a network takes a list of nodes; item {i} is {type(v).__name__}")
        out.append(_Double(value))
    return out


def _neuron(weights: Sequence[float], bias: float, inputs: Sequence[_Double], nonlin: bool) -> _Double:
    if len(inputs) < len(weights):
        raise ValueError(f"Expected at least {len(weights)} input nodes but got {len(inputs)}")
    total = bias
    for w, x in zip(weights, inputs):
        total = _add(total, _mul(w, x.value))
    return _Double(total).relu() if nonlin else _Double(total)


def _layer(values: Sequence[float], sizes: Sequence[int], inputs: Sequence[_Double]) -> list[_Double]:
    """A row of rectified neurons of ``sizes`` inputs each, parameters in ``values`` in order."""
    out = []
    at = 0
    for nin in sizes:
        out.append(_neuron(values[at : at + nin], values[at + nin], inputs, True))
        at += nin + 1
    return out


_MLP_NEURON = re.compile(r"^  Neuron\((.*)\)$")


def _mlp_shape(model: MLP) -> list[list[int]]:
    """The number of weights of every neuron, layer by layer, read from the text form (the
    network has no other way to tell its shape)."""
    layers: list[list[int]] = []
    for line in repr(model).splitlines():
        if line == "Layer(":
            layers.append([])
        elif m := _MLP_NEURON.match(line):
            layers[-1].append(m[1].count(","))  # "w1, w2, b = 0": one comma per weight
    return layers


def _double_neuron(self: Neuron, inputs: list[_Double], original: Any) -> _Double:
    values = [p.data() for p in self.parameters()]
    nin = len(values) - 1
    # Whether this neuron applies the rectifier shows in the label of a real evaluation.
    nonlin = original(self, [Node(x.value) for x in inputs]).op() == "LeakyReLU"
    return _neuron(values[:nin], values[nin], inputs, nonlin)


def _double_layer(self: Layer, inputs: list[_Double]) -> list[_Double]:
    values = [p.data() for p in self.parameters()]
    return _layer(values, [self.input_size(i) for i in range(self.size())], inputs)


def _double_mlp(self: MLP, inputs: list[_Double]) -> list[_Double]:
    values = [p.data() for p in self.parameters()]
    at = 0
    for sizes in _mlp_shape(self):
        used = sum(sizes) + len(sizes)
        inputs = _layer(values[at : at + used], sizes, inputs)
        at += used
    return inputs


def _neuron_call(self: Neuron, inputs: Any) -> Any:
    doubles = _doubles(inputs)
    original = _originals[Neuron]
    return original(self, inputs) if doubles is None else _double_neuron(self, doubles, original)


def _layer_call(self: Layer, inputs: Any) -> Any:
    doubles = _doubles(inputs)
    return _originals[Layer](self, inputs) if doubles is None else _double_layer(self, doubles)


def _mlp_call(self: MLP, inputs: Any) -> Any:
    doubles = _doubles(inputs)
    return _originals[MLP](self, inputs) if doubles is None else _double_mlp(self, doubles)


_REPLACEMENTS: dict[type, Callable[..., Any]] = {Neuron: _neuron_call, Layer: _layer_call, MLP: _mlp_call}
# The calls the classes had before the first check that is still running; the lock guards
# only their exchange, never a run of f, so a check may run inside f or in any thread.
_originals: dict[type, Any] = {}
_users = 0
_patch_lock = threading.Lock()


@contextmanager
def _networks_take_doubles() -> Iterator[None]:
    """While active, calls of Neuron, Layer and MLP objects on stand-ins are evaluated in
    double precision; every other call, from any thread, goes to the network as usual."""
    global _users
    # Ctrl-C is held over each exchange: stopped halfway, one would leave a class with the
    # stand-in call recorded as its own, which then calls itself.
    entered = False
    try:
        with _interrupts.held(), _patch_lock:
            if _users == 0:
                _originals.update({cls: cls.__dict__["__call__"] for cls in _REPLACEMENTS})
                for cls, call in _REPLACEMENTS.items():
                    setattr(cls, "__call__", call)
            _users += 1
            entered = True
        yield
    finally:
        if entered:
            with _interrupts.held(), _patch_lock:
                _users -= 1
                if _users == 0:
                    for cls, original in _originals.items():
                        setattr(cls, "__call__", original)


# Held while a check records gradients, runs backward() and puts them back: no user code
# runs in between, so a check may still run inside f, but two checks of one graph in two
# threads cannot put back each other's gradients.
_gradients_lock = threading.Lock()


def _record(root: Node, ours: set[int]) -> list[tuple[Node, float]]:
    """Every node below ``root`` but ``ours``, with its gradient."""
    return [(n, n.grad()) for n in collect(root) if id(n) not in ours]


def _restore(root: Node, found: list[tuple[Node, float]]) -> None:
    """Give every node of ``found`` (all below ``root``) back its gradient, exactly.

    A node with operands passes its whole gradient on when a helper pass reaches it, so
    setting it disturbs everything below. When each such node had 0 before the check (a
    graph f built afresh: the usual case), one helper pass clears them all, each to +0,
    as none passes anything on but products of 0; the leaves, which pass nothing on, are
    then set in one more. Otherwise the nodes are set level by level from the root, each
    level's pass moving only what lies below it, which the later levels correct."""
    inner = [(n, g) for n, g in found if n.prev()]
    if all(_same(g, 0.0) and math.isfinite(n.grad()) for n, g in inner):
        _add_gradients([(n, -n.grad()) for n, _ in inner if n.grad() != 0])
        # A product of 0 with an infinite or NaN value is NaN, which no pass clears.
        if all(_same(n.grad(), 0.0) for n, _ in inner):
            _set_gradients([(n, g) for n, g in found if not n.prev()])
            return
    wanted = {id(n): g for n, g in found}
    for level in _levels(root):
        _set_gradients([(n, wanted[id(n)]) for n in level if id(n) in wanted])


def _levels(root: Node) -> list[list[Node]]:
    """The nodes below ``root`` (and ``root``) by their longest distance from it: a node
    lies below none of its own level, and below nodes of earlier levels only."""
    nodes = collect(root)
    depth = {id(root): 0}
    for n in reversed(nodes):  # every result before its operands
        for p in n.prev():
            depth[id(p)] = max(depth.get(id(p), 0), depth[id(n)] + 1)
    levels: list[list[Node]] = [[] for _ in range(max(depth.values()) + 1)]
    for n in nodes:
        levels[depth[id(n)]].append(n)
    return levels


def _set_gradients(wanted: list[tuple[Node, float]]) -> None:
    """Give each node its gradient; none may lie below another. Nodes below them receive
    gradients too (their own level is set after)."""
    # There are no setters. backward() sets its root's gradient to 1 and adds to every node
    # below; from a root sum(n * c) each n gets exactly c more, so x + -x clears it and
    # 0 + g sets it. An infinite or NaN gradient cannot be cleared by adding: it is set to 1.
    wanted = [(n, g) for n, g in wanted if not _same(n.grad(), g)]
    for n, _ in wanted:
        if not math.isfinite(n.grad()):
            n.backward()
    _add_gradients([(n, -n.grad()) for n, _ in wanted if n.grad() != 0])
    _add_gradients([(n, g) for n, g in wanted if g != 0])


def _add_gradients(amounts: list[tuple[Node, float]]) -> None:
    if not amounts:
        return
    total = amounts[0][0] * amounts[0][1]
    for n, amount in amounts[1:]:
        total = total + n * amount
    total.backward()


def _same(a: float, b: float) -> bool:
    return struct.pack("f", a) == struct.pack("f", b)


def _power(base: float, exponent: float) -> float:
    try:
        return math.pow(base, exponent)
    except (ValueError, OverflowError):
        return math.nan


@dataclass(frozen=True)
class GradcheckResult:
    """What :func:`gradcheck` found, input by input."""

    inputs: list[float]
    """The points, rounded to float32 as the leaves hold them."""
    analytic: list[float]
    """The gradients ``backward()`` left in the leaves."""
    numeric: list[float]
    """The central differences, in double precision."""
    relative_errors: list[float]
    """``|analytic - numeric| / max(|analytic|, |numeric|)`` per input (0 when both are 0)."""
    ok: bool
    """Whether every input passed ``|analytic - numeric| <= atol + rtol * |numeric|``."""

    @property
    def worst_relative_error(self) -> float:
        return max(self.relative_errors, default=0.0)

    @property
    def worst_index(self) -> int:
        """The input with the largest relative error (0 when there are no inputs)."""
        if not self.relative_errors:
            return 0
        return max(range(len(self.relative_errors)), key=self.relative_errors.__getitem__)

    def __str__(self) -> str:
        verdict = "passed" if self.ok else "FAILED"
        lines = [f"gradcheck {verdict}: worst relative error {self.worst_relative_error:.3g} "
                 f"(input {self.worst_index})"]
        for i, (x, a, n, r) in enumerate(zip(self.inputs, self.analytic, self.numeric, self.relative_errors)):
            lines.append(f"  input {i}: x {x:.6g}  backward {a:.8g}  finite difference {n:.8g}  "
                         f"relative error {r:.3g}")
        return "\n".join(lines)


def gradcheck(
    f: Callable[[list[Node]], Node],
    inputs: Sequence[float],
    *,
    eps: float = 1e-6,
    atol: float = 1e-5,
    rtol: float = 1e-3,
) -> GradcheckResult:
    """Compare the gradients ``backward()`` gives for ``f`` at ``inputs`` with finite differences.

    ``f`` takes a list of nodes (one per input) and returns one node. The check passes when
    every input has ``|analytic - numeric| <= atol + rtol * |numeric|`` (PyTorch's defaults);
    the result also reports each relative error and the worst. ``eps`` is the step of the
    central differences, taken in double precision.
    """
    settings = {}
    for name, amount, least in (("eps", eps, "above 0"), ("atol", atol, "0 or more"), ("rtol", rtol, "0 or more")):
        real = _real(amount)  # the numbers train takes for lr
        if real is None or not math.isfinite(real) or real < 0 or (name == "eps" and real == 0):
            raise ValueError(f"{name} must be a finite number {least}, got {amount!r}")
        settings[name] = real
    eps, atol, rtol = settings["eps"], settings["atol"], settings["rtol"]
    points = []
    for i, v in enumerate(inputs):
        # Numbers as a network's call takes them: no strings, which float() would parse.
        kind = type(v)
        if isinstance(v, (str, bytes)) or not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
            raise ValueError(f"inputs must hold numbers; item {i} is {v!r}")
        points.append(_f32(float(v)))
    leaves = [Node(v) for v in points]
    root = f(leaves)
    if not isinstance(root, Node):
        raise TypeError(f"f must return a Node, not {type(root).__name__}")
    # backward() adds into every node below the root, a network's parameters and the nodes
    # f met included; all but the leaves made here get their gradients back afterwards.
    ours = {id(leaf) for leaf in leaves}
    with _gradients_lock:
        found = _record(root, ours)
        # A Ctrl-C between the pass and the end of the restore would leave gradients
        # changed: it is held until they are back; any other exception puts them back too.
        with _interrupts.held():
            try:
                root.backward()
                analytic = [leaf.grad() for leaf in leaves]
            finally:
                _restore(root, found)

    def value(at: list[float]) -> float:
        out = f([_Double(v) for v in at])
        if not isinstance(out, Node):
            raise TypeError(f"f must return a Node, not {type(out).__name__}")
        return out.data()  # a Node that is no stand-in is a constant of f

    numeric = []
    with _networks_take_doubles():
        for i in range(len(points)):
            up = points.copy()
            down = points.copy()
            up[i] += eps
            down[i] -= eps
            numeric.append((value(up) - value(down)) / (2 * eps))

    errors = []
    ok = True
    for a, n in zip(analytic, numeric):
        diff = abs(a - n)
        scale = max(abs(a), abs(n))
        errors.append(0.0 if diff == 0 else (diff / scale if math.isfinite(diff) else math.inf))
        if not diff <= atol + rtol * abs(n):
            ok = False
    return GradcheckResult(points, analytic, numeric, errors, ok)
