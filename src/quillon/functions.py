"""The exponential and the functions built on it, written with ``Node``'s operators only.

Each function returns an ordinary graph of the engine's operations, so ``prev()``,
:func:`quillon.graph.draw` and ``backward()`` see what it is made of:

- ``exp(x)`` is ``Node(e) ** x``: a power with a ``Node`` exponent, whose value and
  gradient the engine computes in double precision and rounds to float32. ``e`` is held
  as the float32 nearest to it, so the value is ``exp(0.99999997 * x)``: within
  ``|x| * 3e-8`` (relative) of the exact exponential before rounding. Measured against
  double precision, that is at most 1.5 units in the last place for ``|x|`` up to 2, 5
  up to 10, and 45 near 88, where float32 overflows to infinity. The gradient is the
  value times ``0.99999994`` (the engine's ``log(e)`` in float32): a unit below it.
- ``sigmoid(x)`` and ``tanh(x)`` take, for each input, the form whose exponential cannot
  overflow, chosen from the input's value when the graph is built: ``1 / (1 + exp(-x))``
  and ``(1 - exp(-2x)) / (1 + exp(-2x))`` for ``x >= 0``, ``exp(x) / (1 + exp(x))`` and
  ``(exp(2x) - 1) / (exp(2x) + 1)`` below 0. Large inputs of either sign therefore give
  the limits (0, 1, -1) with gradient 0, never ``inf / inf`` or a NaN gradient; both forms
  are the same function, so the gradient is continuous at 0. The first form takes 0 (of
  either sign) and NaN. ``tanh(-0.0)`` is -0.0, as ``tanh`` is odd: the first form of
  ``-x``, negated (either form alone gives +0.0), with the gradient of ``tanh(+0.0)``. ``tanh`` subtracts from 1, so
  it is accurate to about ``1.2e-7`` absolutely, not relatively: ``tanh(1e-5)`` is off by
  0.14 %, ``tanh(1e-3)`` by 0.0003 %.
- ``softmax(xs)`` subtracts the largest input, as a constant, before the exponentials
  (``exp(x_i - m) / sum_j exp(x_j - m)``), so no exponential exceeds 1 and the sum is at
  least 1. The shift is a number, not a node: the softmax does not change when all its
  inputs move together, so its gradient is the same as without the shift.

Every division here divides by ``Node ** -1.0``, whose base the engine shifts by ``1e-9``
(as it does for every ``a / b``); the divisors are at least 1, where that is below float32
rounding.

There is no ``log``, and so no ``softplus`` (``log(1 + exp(x))``) and no cross-entropy as
a value: the operators (``+``, ``*``, ``**``, negation and the leaky rectifier) build sums,
products and powers only, and a logarithm is none of these. The engine takes a logarithm
only inside the gradient of a ``Node`` exponent, never as a value in a graph. Training with
the cross-entropy's gradient is still possible: see ``loss="cross_entropy"`` of
:func:`quillon.training.train`.

Inputs that are not finite pass through: ``exp(inf)`` is ``inf``, ``exp(-inf)`` is 0, and a
NaN gives NaN; in ``softmax`` an input of ``-inf`` gets 0, and a list holding ``inf`` or a
NaN gives NaN throughout.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

from _quillon import Node

__all__ = ["exp", "sigmoid", "softmax", "tanh"]

_E = math.e  # the base of exp(): its leaf holds the float32 nearest to e


def _node(x: object, name: str) -> Node:
    if not isinstance(x, Node):
        raise TypeError(f"{name}() takes a Node, not {type(x).__name__}; for a number, wrap it: Node({x!r})")
    return x


def exp(x: Node) -> Node:
    """``e ** x`` as ``Node(e) ** x``: a "pow" node over the leaf ``e`` and ``x``."""
    return Node(_E) ** _node(x, "exp")


def _not_negative(x: Node) -> bool:
    return not x.data() < 0  # a NaN takes the first form: it gives NaN either way


def sigmoid(x: Node) -> Node:
    """``1 / (1 + e ** -x)``, written so that no exponential exceeds 1: ``(1 + exp(-x)) ** -1``
    for ``x >= 0``, ``exp(x) * (1 + exp(x)) ** -1`` below 0."""
    x = _node(x, "sigmoid")
    if _not_negative(x):
        return (Node(1.0) + exp(-x)) ** -1.0
    t = exp(x)
    return t * (Node(1.0) + t) ** -1.0


def tanh(x: Node) -> Node:
    """``(e ** 2x - 1) / (e ** 2x + 1)``, written so that no exponential exceeds 1:
    ``(1 - t) * (1 + t) ** -1`` with ``t = exp(x * -2.0)`` for ``x >= 0``, and
    ``(t - 1) * (t + 1) ** -1`` with ``t = exp(x * 2.0)`` below 0; at -0.0, where both
    give +0.0, the first form of ``-x``, negated, which gives -0.0."""
    x = _node(x, "tanh")
    if math.copysign(1.0, x.data()) < 0 and x.data() == 0:
        # Either form gives +0.0 at -0.0 (1 - 1 is +0.0); tanh is odd, so this is the first
        # form at +0.0, negated: -0.0, with the gradient of +0.0.
        return -_tanh_not_negative(-x)
    if _not_negative(x):
        return _tanh_not_negative(x)
    t = exp(x * 2.0)
    return (t - Node(1.0)) * (t + Node(1.0)) ** -1.0


def _tanh_not_negative(x: Node) -> Node:
    t = exp(x * -2.0)
    return (Node(1.0) - t) * (Node(1.0) + t) ** -1.0


def softmax(xs: Sequence[Node]) -> list[Node]:
    """``e ** x_i / sum_j e ** x_j`` for every node of ``xs``, one node each, in order.

    Computed as ``exp(x_i + -m) * s ** -1.0``, where ``m`` is the largest input's value
    (a number, so no exponential exceeds 1) and ``s`` the sum of the exponentials, one
    node shared by every output.
    """
    nodes = [_node(x, "softmax") for x in xs]
    if not nodes:
        raise ValueError("softmax() of no nodes: it needs at least one")
    shift = -max(x.data() for x in nodes)
    exps = [exp(x + shift) for x in nodes]
    total = exps[0]
    for t in exps[1:]:
        total = total + t
    scale = total ** -1.0
    return [t * scale for t in exps]
