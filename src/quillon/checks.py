"""Check gradients against central finite differences, in the manner of PyTorch's gradcheck.

``gradcheck(f, inputs)`` runs ``f`` on ``Node`` leaves made from ``inputs``, calls
``backward()`` on the result and reads every leaf's gradient. It then runs ``f`` again
on stand-ins that compute the same operations in double precision (with the same
semantics: the leaky rectifier's slope 0.2, the 10^-9 shift of powers with a number
exponent, division as such a power) and takes central differences
``(f(x + eps) - f(x - eps)) / (2 eps)`` for every input. Gradients computed by the engine
in single precision agree with double-precision differences to about 10^-6 relative
error; a wrong derivative shows up as an error near 1.

``f`` receives a list of nodes and must build its result with the operators of ``Node``
(``+ - * / **``, unary ``-``) and ``relu()``; it cannot call the network classes, which
only take real ``Node`` objects. Near a kink of the rectifier (an input where a value
passes through 0) a finite difference straddles both slopes and the check can fail
although the gradient is right.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from _quillon import Node

__all__ = ["GradcheckResult", "gradcheck"]

_SLOPE = struct.unpack("f", struct.pack("f", 0.2))[0]  # the float32 nearest 0.2, as the engine uses
_SHIFT = 1e-9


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
        return _Double(_power(self.value + _SHIFT, number))

    def relu(self) -> _Double:
        return _Double(self.value if self.value > 0 else self.value * _SLOPE)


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
            raise TypeError("f must build its result from its arguments with Node's operators and relu()")
        return out.value

    numeric = []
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
