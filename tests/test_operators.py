"""Operations from Python: graph shapes, dispatch rules, values and gradients in float32."""

import math
from fractions import Fraction

import numpy as np
import pytest

from _quillon import Node
from helpers import bits, f32
from quillon._constants import POWER_SHIFT, RECTIFIER_SLOPE

UNSUPPORTED = "unsupported operand type"
INCOMPATIBLE = "incompatible function arguments"


def shape(n):
    """The graph below n as nested (op, [operands]) tuples, leaves as their data."""
    if n.op() == "":
        return n.data()
    return (n.op(), [shape(p) for p in n.prev()])


@pytest.mark.parametrize(
    "expr, expected",
    [
        (lambda a, b: a + b, ("+", [2.0, 3.0])),
        (lambda a, b: a * b, ("*", [2.0, 3.0])),
        (lambda a, b: a + 2.5, ("+", [2.0, 2.5])),
        (lambda a, b: 2.5 + a, ("+", [2.0, 2.5])),
        (lambda a, b: a + 4, ("+", [2.0, 4.0])),
        (lambda a, b: 5 * a, ("*", [2.0, 5.0])),
        (lambda a, b: a * True, ("*", [2.0, 1.0])),
        (lambda a, b: a ** 2, ("pow", [2.0])),
        (lambda a, b: a ** b, ("pow", [2.0, 3.0])),
        (lambda a, b: a - b, ("+", [2.0, ("neg", [3.0])])),
        (lambda a, b: a / b, ("*", [2.0, ("pow", [3.0])])),
        (lambda a, b: a.__rsub__(b), ("+", [3.0, ("neg", [2.0])])),
        (lambda a, b: a.__rtruediv__(b), ("*", [3.0, ("pow", [2.0])])),
        (lambda a, b: a.__radd__(b), ("+", [3.0, 2.0])),
        (lambda a, b: a.__rmul__(b), ("*", [3.0, 2.0])),
        (lambda a, b: -a, ("neg", [2.0])),
        (lambda a, b: a.relu(), ("LeakyReLU", [2.0])),
    ],
)
def test_graph_shapes(ab, expr, expected):
    assert shape(expr(*ab)) == expected


def test_binary_results_hold_the_operand_objects(ab):
    a, b = ab
    for r in (a + b, a * b, a ** b):
        assert [p is q for p, q in zip(r.prev(), (a, b))] == [True, True]
    assert [p is q for p, q in zip(a.__radd__(b).prev(), (b, a))] == [True, True]
    assert (a - b).prev()[1].prev()[0] is b


def test_a_number_becomes_a_fresh_leaf_each_time(ab):
    a, _ = ab
    x, y = a + 2.5, a + 2.5
    assert x.prev()[0] is a and y.prev()[0] is a
    assert x.prev()[1] is not y.prev()[1]
    assert x.prev()[1].op() == ""


def test_number_operand_rounds_to_float32(ab):
    a, _ = ab
    assert (a * 0.1).prev()[1].data() == f32(0.1)
    assert (a + 1e39).data() == math.inf


@pytest.mark.parametrize(
    "expr, message",
    [
        # Addition and multiplication answer NotImplemented: the interpreter raises.
        (lambda a: a + "x", UNSUPPORTED),
        (lambda a: None + a, UNSUPPORTED),
        (lambda a: a * None, UNSUPPORTED),
        (lambda a: [1] * a, "can't multiply sequence|" + UNSUPPORTED),
        # Subtraction and division take nodes only, on both sides.
        (lambda a: a - 1.0, INCOMPATIBLE),
        (lambda a: 1.0 - a, INCOMPATIBLE),
        (lambda a: a / 2, INCOMPATIBLE),
        (lambda a: 2 / a, INCOMPATIBLE),
        (lambda a: a - "x", INCOMPATIBLE),
        # No reflected power: a number base with a node exponent.
        (lambda a: 2 ** a, UNSUPPORTED),
        (lambda a: a ** "x", INCOMPATIBLE),
        (lambda a: pow(a, 2, 3), INCOMPATIBLE + "|" + UNSUPPORTED),
        (lambda a: +a, "bad operand type"),
        (lambda a: abs(a), "bad operand type"),
    ],
)
def test_dispatch_refusals(ab, expr, message):
    with pytest.raises(TypeError, match=message):
        expr(ab[0])


GUIDE = ("\nSee the guide: python -m quillon guide numbers (\"Numbers in subtraction, division and powers\" in "
         "\"Coming from PyTorch\")")
SUB = ("A Node subtracts only a Node: for n - c with a number c, write n + -c, or make the "
       "number a Node first: n - Node(c)." + GUIDE)
RSUB = ("A Node is subtracted only from a Node: for c - n with a number c, write -n + c, or "
        "make the number a Node first: Node(c) - n." + GUIDE)
DIV = ("A Node divides only by a Node: for n / c with a number c, write n * (1 / c), or make "
       "the number a Node first: n / Node(c). NumPy's mean of nodes divides their sum by a "
       "count this way: write sum(nodes) * (1 / len(nodes)) instead." + GUIDE)
RDIV = ("A Node divides only a Node: for c / n with a number c, make the number a Node "
        "first: Node(c) / n." + GUIDE)


NODE = "(self: _quillon.Node, arg0: _quillon.Node) -> _quillon.Node"
NUMBER = "(self: _quillon.Node, arg0: typing.SupportsFloat | typing.SupportsIndex) -> _quillon.Node"


def refusal(method, signatures, shown):
    """The binding library's message for node 2 and one other operand, `shown` as given."""
    listed = "".join(f"    {i}. {s}\n" for i, s in enumerate(signatures, 1))
    return (f"{method}(): incompatible function arguments. The following argument types are "
            f"supported:\n{listed}\nInvoked with: Node(data=2, grad=0, op=''), {shown}")


@pytest.mark.parametrize(
    "expr, method, signatures, shown, note",
    [
        (lambda a: a - 1.0, "__sub__", [NODE], "1.0", SUB),
        (lambda a: 1.0 - a, "__rsub__", [NODE], "1.0", RSUB),
        (lambda a: a / 2, "__truediv__", [NODE], "2", DIV),
        (lambda a: 2 / a, "__rtruediv__", [NODE], "2", RDIV),
        (lambda a: a - True, "__sub__", [NODE], "True", SUB),
        (lambda a: Fraction(1, 2) - a, "__rsub__", [NODE], "Fraction(1, 2)", RSUB),
        (lambda a: a / np.float32(0.5), "__truediv__", [NODE], repr(np.float32(0.5)), DIV),
        # Not numbers that + and * take, or not subtraction or division: the message alone.
        (lambda a: a - "x", "__sub__", [NODE], "'x'", None),
        (lambda a: a / None, "__truediv__", [NODE], "None", None),
        (lambda a: a - 1j, "__sub__", [NODE], "1j", None),
        (lambda a: a ** "x", "__pow__", [NUMBER, NODE], "'x'", None),
    ],
    ids=["sub", "rsub", "div", "rdiv", "bool", "fraction", "numpy-scalar", "str", "none",
         "complex", "power"],
)
def test_a_number_in_subtraction_or_division_gets_the_idiom_as_a_note(ab, expr, method, signatures,
                                                                       shown, note):
    with pytest.raises(TypeError) as caught:
        expr(ab[0])
    assert caught.value.args == (refusal(method, signatures, shown),)
    assert getattr(caught.value, "__notes__", None) == (None if note is None else [note])


@pytest.mark.parametrize(
    "expr, note",
    [
        (lambda nodes: np.mean(nodes), DIV),  # the sum, divided by the count
        (lambda nodes: np.array(nodes) - 1.0, SUB),
        (lambda nodes: 1.0 - np.array(nodes), RSUB),
    ],
    ids=["mean", "array-minus-number", "number-minus-array"],
)
def test_numpy_meeting_nodes_gets_the_idiom_too(ab, expr, note):
    with pytest.raises(TypeError, match=INCOMPATIBLE) as caught:
        expr(list(ab))
    assert caught.value.__notes__ == [note]


def test_operator_chains_answer_not_implemented(ab):
    a, _ = ab
    for name in ("__add__", "__radd__", "__mul__", "__rmul__"):
        assert getattr(a, name)("x") is NotImplemented


def test_augmented_assignment_rebinds(ab):
    a, b = ab
    c = a
    c += b
    assert c is not a and c.op() == "+" and c.prev()[0] is a


def test_no_comparison_or_hash_beyond_identity(ab):
    a, _ = ab
    assert a != Node(2.0)
    assert a == a
    assert hash(a) == hash(a)
    with pytest.raises(TypeError):
        a < a


# Values and gradients after a backward pass from the result, against float32 arithmetic
# done here: (result data, grad of a, grad of b).
def pow_num(x, n):
    return f32(math.pow(x + POWER_SHIFT, n))


def pow_num_grad(x, n, g):
    return f32(math.pow(x + POWER_SHIFT, f32(n - 1.0)) * n * g)


@pytest.mark.parametrize(
    "a, b, expr, expected",
    [
        (2.0, 3.0, lambda a, b: a + b, (5.0, 1.0, 1.0)),
        (0.1, 0.7, lambda a, b: a * b, (f32(f32(0.1) * f32(0.7)), f32(0.7), f32(0.1))),
        (2.0, 3.0, lambda a, b: a ** b, (8.0, 12.0, f32(8.0 * f32(math.log(2.0))))),
        (3.0, 0.0, lambda a, b: a ** 2, (9.0, 6.0, 0.0)),
        (0.0, 0.0, lambda a, b: a ** 2, (f32(1e-18), f32(2e-9), 0.0)),
        (0.3, 0.0, lambda a, b: a ** 1.7, (pow_num(f32(0.3), f32(1.7)), pow_num_grad(f32(0.3), f32(1.7), 1.0), 0.0)),
        (5.0, 0.0, lambda a, b: a / b, (5e9, f32(1e9), None)),
        (0.7, 3.0, lambda a, b: a / b, (f32(f32(0.7) * pow_num(3.0, -1.0)), pow_num(3.0, -1.0), None)),
        (-1.0, 0.0, lambda a, b: a.relu(), (f32(-1.0 * RECTIFIER_SLOPE), RECTIFIER_SLOPE, 0.0)),
        (0.0, 0.0, lambda a, b: a.relu(), (0.0, RECTIFIER_SLOPE, 0.0)),
        (1.5, 0.0, lambda a, b: a.relu(), (1.5, 1.0, 0.0)),
        (2.0, 0.0, lambda a, b: -a, (-2.0, -1.0, 0.0)),
        (2.0, 3.0, lambda a, b: a - b, (-1.0, 1.0, -1.0)),
        (3.0, 0.0, lambda a, b: a + a, (6.0, 2.0, 0.0)),
        (3.0, 0.0, lambda a, b: a * a, (9.0, 6.0, 0.0)),
        (3.0, 0.0, lambda a, b: a - a, (0.0, 0.0, 0.0)),
    ],
)
def test_values_and_gradients(a, b, expr, expected):
    na, nb = Node(a), Node(b)
    out = expr(na, nb)
    out.backward()
    got = (out.data(), na.grad(), nb.grad())
    for g, e in zip(got, expected):
        if e is not None:
            assert bits(g) == bits(e), (got, expected)


def test_division_gradient_of_the_denominator():
    # a / b = a * pow(b + 1e-9, -1): the denominator's gradient goes through the pow step.
    a, b = Node(0.7), Node(3.0)
    (a / b).backward()
    g_recip = f32(f32(0.7) * 1.0)  # mul step: grad of the reciprocal = g * a
    assert bits(b.grad()) == bits(pow_num_grad(3.0, -1.0, g_recip))


def test_division_by_zero_is_finite():
    assert (Node(5.0) / Node(0.0)).data() == 5e9


def test_negation_of_zero_flips_the_sign():
    assert math.copysign(1.0, (-Node(0.0)).data()) == -1.0


def test_relu_of_nan_scales_the_gradient():
    x = Node(math.nan)
    r = x.relu()
    r.backward()
    assert math.isnan(r.data())
    assert x.grad() == RECTIFIER_SLOPE


@pytest.mark.parametrize(
    "base, exponent, check",
    [
        (-2.0, 0.5, lambda r, a, b: math.isnan(r)),
        (0.0, 2.0, lambda r, a, b: r == 0.0 and math.isnan(b)),
        (-2.0, 2.0, lambda r, a, b: r == 4.0 and math.isnan(b)),
    ],
)
def test_node_power_passes_nan_through(base, exponent, check):
    a, b = Node(base), Node(exponent)
    r = a ** b
    r.backward()
    assert check(r.data(), a.grad(), b.grad())


def test_forward_value_is_fixed_at_creation_but_the_step_reads_current_data():
    # From Python, data changes only through a network step; use one to move a weight.
    from _quillon import MLP

    m = MLP(1, [1])
    w = m.parameters()[0]
    x = Node(2.0)
    out = w * x
    before, old_w = out.data(), w.data()
    (w * Node(1.0)).backward()  # w.grad = 1
    m.step(1.0)
    assert w.data() == f32(old_w - 1.0)
    assert out.data() == before
    out.backward()
    assert x.grad() == w.data()
