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
(``+ - * / **``, unary ``-``), ``relu()``, and calls of ``Neuron``, ``Layer`` and ``MLP``
objects on lists of those nodes: while the stand-ins run, such a call is evaluated in
double precision from the network's current weights, with the same semantics (every
neuron of a layer rectified, a neuron reading its first ``nin`` inputs). Near a kink of
the rectifier (an input where a value passes through 0) a finite difference straddles
both slopes and the check can fail although the gradient is right.
"""

from __future__ import annotations

import math
import re
import struct
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

from _quillon import MLP, Layer, Neuron, Node

from ._constants import POWER_SHIFT, RECTIFIER_SLOPE

__all__ = ["GradcheckResult", "gradcheck"]


def _f32(x: float) -> float:
    return float(struct.unpack("f", struct.pack("f", x))[0])


class _Double:
    """A double-precision stand-in for ``Node`` that knows its value only."""

    __slots__ = ("value",)

    def __init__(self, value: float) -> None:
        self.value = float(value)

    def data(self) -> float:
        return self.value

    @staticmethod
    def _number(other: object) -> float | None:
        if isinstance(other, bool) or not isinstance(other, (int, float)):
            return None
        return _f32(float(other))  # a number meeting a Node is rounded to float32

    def __add__(self, other: object) -> _Double:
        if isinstance(other, _Double):
            return _Double(self.value + other.value)
        number = self._number(other)
        if number is None:
            return NotImplemented
        return _Double(self.value + number)

    __radd__ = __add__

    def __mul__(self, other: object) -> _Double:
        if isinstance(other, _Double):
            return _Double(self.value * other.value)
        number = self._number(other)
        if number is None:
            return NotImplemented
        return _Double(self.value * number)

    __rmul__ = __mul__

    def __neg__(self) -> _Double:
        return _Double(-self.value)

    def __sub__(self, other: object) -> _Double:
        if not isinstance(other, _Double):
            return NotImplemented  # as for Node: numbers are refused
        return self + (-other)

    def __truediv__(self, other: object) -> _Double:
        if not isinstance(other, _Double):
            return NotImplemented
        return self * other ** -1.0

    def __pow__(self, other: object) -> _Double:
        if isinstance(other, _Double):
            return _Double(_power(self.value, other.value))
        number = self._number(other)
        if number is None:
            return NotImplemented
        return _Double(_power(self.value + POWER_SHIFT, number))

    def relu(self) -> _Double:
        return _Double(self.value if self.value > 0 else self.value * RECTIFIER_SLOPE)


def _doubles(inputs: object, who: str) -> list[_Double] | None:
    """The stand-ins of a network call, or None when the call holds none (a real call)."""
    if not isinstance(inputs, (list, tuple)) or not any(isinstance(v, _Double) for v in inputs):
        return None
    if not all(isinstance(v, _Double) for v in inputs):
        raise TypeError(f"{who} takes a list of nodes only; this one mixes nodes and other values")
    return list(inputs)


def _neuron(weights: Sequence[float], bias: float, inputs: Sequence[_Double], nonlin: bool) -> _Double:
    if len(inputs) < len(weights):
        raise ValueError(f"Expected at least {len(weights)} input nodes but got {len(inputs)}")
    total = bias
    for w, x in zip(weights, inputs):
        total += w * x.value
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


_patch_lock = threading.Lock()


@contextmanager
def _networks_take_doubles() -> Iterator[None]:
    """While active, calls of Neuron, Layer and MLP objects on stand-ins are evaluated in
    double precision; every other call goes to the network as usual."""
    with _patch_lock:
        originals = {cls: cls.__dict__["__call__"] for cls in (Neuron, Layer, MLP)}

        def neuron_call(self: Neuron, inputs: Any) -> Any:
            doubles = _doubles(inputs, "Neuron")
            original = originals[Neuron]
            return original(self, inputs) if doubles is None else _double_neuron(self, doubles, original)

        def layer_call(self: Layer, inputs: Any) -> Any:
            doubles = _doubles(inputs, "Layer")
            return originals[Layer](self, inputs) if doubles is None else _double_layer(self, doubles)

        def mlp_call(self: MLP, inputs: Any) -> Any:
            doubles = _doubles(inputs, "MLP")
            return originals[MLP](self, inputs) if doubles is None else _double_mlp(self, doubles)

        replacements = {Neuron: neuron_call, Layer: layer_call, MLP: mlp_call}
        try:
            for cls, call in replacements.items():
                setattr(cls, "__call__", call)
            yield
        finally:
            for cls, original in originals.items():
                setattr(cls, "__call__", original)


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
    for name, amount, least in (("eps", eps, "above 0"), ("atol", atol, "0 or more"), ("rtol", rtol, "0 or more")):
        if isinstance(amount, bool) or not isinstance(amount, (int, float)) or not math.isfinite(amount) \
                or amount < 0 or (name == "eps" and amount == 0):
            raise ValueError(f"{name} must be a finite number {least}, got {amount!r}")
    points = [_f32(float(v)) for v in inputs]
    leaves = [Node(v) for v in points]
    root = f(leaves)
    if not isinstance(root, Node):
        raise TypeError(f"f must return a Node, not {type(root).__name__}")
    root.backward()
    analytic = [leaf.grad() for leaf in leaves]

    def value(at: list[float]) -> float:
        out = f([_Double(v) for v in at])  # type: ignore[misc]  # a stand-in, not a Node
        if not isinstance(out, _Double):
            raise TypeError("f must build its result from its arguments with Node's operators, relu() "
                            "and network calls")
        return out.value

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
