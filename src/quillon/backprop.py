"""The reverse pass made visible: its order, and what each of its steps does.

``backward(root)`` runs ``root.backward()`` and returns a :class:`Pass`, the record of
every step the engine took, in its order: the node, its gradient (final by then: every
node that uses it has already been processed) and, for each operand, the local
derivative, the amount added to the operand's gradient and that gradient after the
addition. ``Pass.draw(k)`` pictures the graph after step ``k``, its node and the edges to
its operands highlighted, every gradient as it stands at that moment.

The record is computed in Python from what every node shows (``prev()``, ``op()``,
``data()``, ``grad()``) with the engine's own float rules: float32 sums and products,
powers and the logarithm in double rounded once, and the NaN rule of the engine's ``+``
and ``*``. So the record does not merely resemble the pass: the values are the engine's,
bit for bit, and the test suite holds them to the engine on random graphs.

One thing cannot be known from Python: the exponent of a power with a *number* exponent
(``x ** 2``, and the ``** -1`` of every division) is kept inside its node, not in an
operand. Such a step records its node and gradient as every step does, but its local
derivative and what it adds are ``None`` (``?`` in the text and the pictures). Its
operand's gradient after the step is taken from the engine once the pass is over when that
step is the operand's last addition (as it is for the operand of ``(y - t) ** 2`` or of a
divisor used once); otherwise it stays ``None`` until the operand's own step, where every
gradient is final and read from the engine. Everything else is computed, also below such
a step.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import functools
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, overload

from _quillon import Module, Node

from ._constants import RECTIFIER_SLOPE
from .checks import _f32
from .graph import MAX_NODES, Graph, _checked_name, _draw, collect

__all__ = ["Pass", "Send", "Step", "backward", "order"]

# The engine takes its powers and logarithms from the C library; so does the record, so
# that they agree in the last bit (Python's math module raises where C returns an
# infinity or a NaN). Looked up when a Node exponent first needs them.
@functools.cache
def _libm() -> ctypes.CDLL:
    library = ctypes.CDLL(None)  # the interpreter's own symbols, the C library's among them
    if not hasattr(library, "pow"):
        library = ctypes.CDLL(ctypes.util.find_library("m"))
    library.pow.restype = library.log.restype = ctypes.c_double
    library.pow.argtypes = [ctypes.c_double, ctypes.c_double]
    library.log.argtypes = [ctypes.c_double]
    return library


# The engine's + and * on float32 values: the double result rounded to float32 is the
# float32 result (double has more than twice float32's precision). Of two NaNs the
# second operand's; of one, that one, as the hardware gives it.
def _plus(a: float, b: float) -> float:
    return b if b != b else _f32(a + b)


def _times(a: float, b: float) -> float:
    return b if b != b else _f32(a * b)


def order(root: Node) -> list[Node]:
    """The nodes whose steps ``root.backward()`` runs, in the order it runs them.

    The engine orders the graph depth first, each node's operands in ``prev()`` order and
    each node once (where it is met first), appending a node after its operands; it then
    walks that post-order from the end, so ``root`` comes first and every node before its
    operands. The order decides the bits of a gradient summed from several uses.
    """
    if not isinstance(root, Node):
        raise TypeError(f"order() takes a Node, not {type(root).__name__}")
    return collect(root)[::-1]


@dataclass(frozen=True)
class Send:
    """What one step adds to one operand."""

    operand: Node
    role: str
    """How the node uses the operand: ``"operand"``, or for a power ``"base"`` or ``"exponent"``."""
    local_derivative: float | None
    """The derivative of the node with respect to this operand, in float32 as the engine
    forms it (``None`` for the base of a number power)."""
    amount: float | None
    """What is added to the operand's gradient: the node's gradient times the local
    derivative, rounded as the engine rounds it (``None`` for the base of a number power)."""
    gradient: float | None
    """The operand's gradient after the addition (``None`` where it cannot be known)."""


@dataclass(frozen=True)
class Step:
    """One node's step of the pass."""

    index: int
    node: Node
    gradient: float
    """The node's gradient when its step runs: final, as every use of it came before."""
    sends: tuple[Send, ...]
    """One entry per entry of ``prev()``, in that order: an operand listed twice gets two."""


class Pass(Sequence[Step]):
    """The record of one reverse pass: its steps in order (``len``, indexing, iteration),
    a text table (``str``) and a picture per step (:meth:`draw`)."""

    def __init__(self, root: Node, steps: list[Step], start: dict[int, float | None],
                 names: Mapping[str, Node]) -> None:
        self.root = root
        self._steps = steps
        self._start = start  # every node's gradient by id as the pass begins
        self._names = dict(names)
        self._label = {id(node): name for name, node in self._names.items()}

    @overload
    def __getitem__(self, index: int) -> Step: ...
    @overload
    def __getitem__(self, index: slice) -> list[Step]: ...
    def __getitem__(self, index: int | slice) -> Step | list[Step]:
        return self._steps[index]

    def __len__(self) -> int:
        return len(self._steps)

    def __iter__(self) -> Iterator[Step]:
        return iter(self._steps)

    def __repr__(self) -> str:
        return f"<quillon.backprop.Pass of {len(self._steps)} steps>"

    def gradients(self, step: int) -> list[float | None]:
        """Every node's gradient after ``step`` (-1: before the first), in the order of
        the steps' nodes; ``None`` where it cannot be known then."""
        state = self._state(step)
        return [state[id(s.node)] for s in self._steps]

    def _state(self, step: int) -> dict[int, float | None]:
        if isinstance(step, bool) or not isinstance(step, int) or not -1 <= step < len(self._steps):
            raise IndexError(f"step must be an int from -1 to {len(self._steps) - 1}, not {step!r}")
        # Replayed from the start: a copy per step would take memory square in the graph.
        state = dict(self._start)
        for s in self._steps[: step + 1]:
            for send in s.sends:
                state[id(send.operand)] = send.gradient
        return state

    def name(self, node: Node) -> str:
        """The name given to ``node``, or its operation (``leaf`` for an unnamed leaf)."""
        own = self._label.get(id(node))
        op = node.op()
        if own is None:
            return op or "leaf"
        return f"{own} ({op})" if op else own

    def __str__(self) -> str:
        lines = []
        for s in self._steps:
            lines.append(f"step {s.index}: {self.name(s.node)}, gradient {_show(s.gradient)}")
            for send in s.sends:
                role = "" if send.role == "operand" else f" ({send.role})"
                lines.append(f"  to {self.name(send.operand)}{role}: local derivative {_show(send.local_derivative)}, "
                             f"adds {_show(send.amount)}, its gradient now {_show(send.gradient)}")
        return "\n".join(lines)

    def draw(self, step: int, names: Mapping[str, Node] | None = None, parameters: Module | Any = (),
             *, inputs: Any = None, rankdir: str = "LR", max_nodes: int = MAX_NODES) -> Graph:
        """The graph after ``step`` (-1: as the pass begins, the root's gradient set to 1):
        the step's node and its edges to its operands highlighted in red, every gradient as
        it stands then (``?`` where it cannot be known). The other arguments are
        :func:`quillon.graph.draw`'s; ``names`` adds to the names given to :func:`backward`."""
        state = self._state(step)
        marked: list[Any] = []
        if step >= 0:
            node = self._steps[step].node
            marked = [node, *((send.operand, node) for send in self._steps[step].sends)]
        return _draw(self.root, {**self._names, **(names or {})}, parameters, inputs=inputs, highlight=marked,
                     rankdir=rankdir, max_nodes=max_nodes, gradients=state)


def _show(x: float | None) -> str:
    return "?" if x is None else f"{x:.6g}"


def backward(root: Node, names: Mapping[str, Node] | None = None) -> Pass:
    """Run ``root.backward()`` and return the record of its steps.

    The gradients change exactly as ``root.backward()`` changes them (it is the engine's
    own pass that runs); the record starts from the gradients the nodes hold before it,
    as the pass does (the root's set to 1). ``names`` labels nodes in the text and the
    pictures, as for :func:`quillon.graph.draw`; a network's weights are named by
    ``{**quillon.graph.parameter_names(model), "x": x}``.
    """
    nodes = order(root)  # holds every node, so that id() stays unique while the record is made
    names = dict(names or {})
    for name, node in names.items():
        _checked_name(name, node)
    plans = [_plan(n) for n in nodes]  # before the pass: an unknown operation changes nothing
    # The last addition to each node, by step and entry: after it the engine's final value shows.
    last_adder = {id(operand): (k, e) for k, plan in enumerate(plans) for e, (operand, _, _) in enumerate(plan)}
    state: dict[int, float | None] = {id(n): n.grad() for n in nodes}
    state[id(root)] = 1.0
    root.backward()
    final = {id(n): n.grad() for n in nodes}
    start = dict(state)
    steps = []
    for k, (n, plan) in enumerate(zip(nodes, plans)):
        g = state[id(n)]
        assert g is not None  # its last addition, if unknown, was read from the engine
        sends = []
        for e, (operand, role, rule) in enumerate(plan):
            derivative, amount = rule(g)
            before = state[id(operand)]
            if role == "operand" and n.op() == "neg":
                after = None if before is None else _f32(before - g)  # the engine subtracts
            else:
                after = None if before is None or amount is None else _plus(amount, before)
            if after is None and last_adder[id(operand)] == (k, e):
                after = final[id(operand)]  # nothing adds to it after this step
            state[id(operand)] = after
            sends.append(Send(operand, role, derivative, amount, after))
        steps.append(Step(k, n, g, tuple(sends)))
    return Pass(root, steps, start, names)


_Rule = Callable[[float], tuple[float | None, float | None]]


def _plan(n: Node) -> list[tuple[Node, str, _Rule]]:
    """For each entry of ``n.prev()``: the operand, its role, and the rule that gives, from
    ``n``'s gradient, the local derivative and the amount added, as the engine forms them."""
    op = n.op()
    operands = n.prev()
    if not operands:  # a leaf, or a result whose operands were cleared: no step
        return []
    if op == "+" and len(operands) == 2:
        return [(p, "operand", lambda g: (1.0, g)) for p in operands]
    if op == "*" and len(operands) == 2:
        a, b = operands[0].data(), operands[1].data()
        return [(operands[0], "operand", lambda g: (b, _times(g, b))),
                (operands[1], "operand", lambda g: (a, _times(g, a)))]
    if op == "neg" and len(operands) == 1:
        return [(operands[0], "operand", lambda g: (-1.0, -g))]
    if op == "LeakyReLU" and len(operands) == 1:
        slope = 1.0 if n.data() > 0 else RECTIFIER_SLOPE  # the output's sign, as the engine tests it
        return [(operands[0], "operand", lambda g: (slope, g if slope == 1.0 else _f32(g * slope)))]
    if op == "pow" and len(operands) == 2:
        a, b = operands[0].data(), operands[1].data()
        libm = _libm()
        p1 = _f32(libm.pow(a, _f32(b - 1.0)))
        base = _times(p1, b)
        exponent = _times(_f32(libm.pow(a, b)), _f32(libm.log(a)))
        return [(operands[0], "base", lambda g: (base, _times(base, g))),
                (operands[1], "exponent", lambda g: (exponent, _times(exponent, g)))]
    if op == "pow" and len(operands) == 1:
        # The exponent is kept inside the node: nothing Python can read gives it.
        return [(operands[0], "base", lambda g: (None, None))]
    raise ValueError(f"a node of operation {op!r} with {len(operands)} operands is none the engine makes")
