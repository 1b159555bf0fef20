"""quillon.functions (exp, sigmoid, tanh, softmax from Node's operators) and the
cross-entropy of quillon.training."""

from __future__ import annotations

import math
import struct

import numpy as np
import pytest

from helpers import f32
from quillon import MLP, Node
from quillon.checks import gradcheck
from quillon.functions import exp, sigmoid, softmax, tanh
from quillon.graph import collect
from quillon.training import accuracy, cross_entropy_loss, train

ENGINE_LABELS = {"", "+", "*", "neg", "pow", "LeakyReLU"}
ULP = 2.0**-23  # of float32 values in [1, 2)


def exact_sigmoid(v: float) -> float:
    return 1 / (1 + math.exp(-v)) if v >= 0 else math.exp(v) / (1 + math.exp(v))


# (function, exact value, exact derivative, allowed error of either at v). The base e is a
# float32, so exp's error grows with |x| (about 3e-8 |x| relative); tanh subtracts from 1
# and is accurate in absolute terms only.
FUNCTIONS = {
    "exp": (exp, math.exp, math.exp, lambda v, r: abs(r) * (3.1e-8 * abs(v) + 2 * ULP)),
    "sigmoid": (sigmoid, exact_sigmoid, lambda v: exact_sigmoid(v) * exact_sigmoid(-v),
                lambda v, r: abs(r) * (3.1e-8 * abs(v) + 6 * ULP)),
    "tanh": (tanh, math.tanh, lambda v: 1 - math.tanh(v) ** 2, lambda v, r: 2 * ULP),
}
POINTS = [-80.0, -20.0, -5.0, -1.5, -0.3, -1e-3, 0.0, 1e-3, 0.3, 1.5, 5.0, 20.0, 80.0]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("v", POINTS)
def test_values_and_gradients_agree_with_double_precision(name, v):
    f, value, derivative, allowed = FUNCTIONS[name]
    if name == "exp" and abs(v) > 20:
        v = v / 80 * 87  # the whole normal range of float32
    x = Node(v)
    y = f(x)
    y.backward()
    v = f32(v)
    assert abs(y.data() - value(v)) <= allowed(v, value(v)), (y.data(), value(v))
    assert abs(x.grad() - derivative(v)) <= allowed(v, derivative(v)), (x.grad(), derivative(v))


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("v", [-100.0, -30.0, -3.0, -0.5, 0.0, 0.5, 3.0, 30.0, 88.0])
def test_gradients_pass_gradcheck_over_the_whole_range(name, v):
    f = FUNCTIONS[name][0]
    result = gradcheck(lambda xs: f(xs[0]), [v])
    assert result.ok, str(result)


@pytest.mark.parametrize("inputs", [[0.5, -1.0, 2.0], [1000.0, 999.0, -1000.0], [-3.0], [7.0, 7.0],
                                    [-math.inf, 0.5, 1.0]],
                         ids=["small", "large", "one", "equal", "minus infinity"])
def test_softmax_is_normalised_exact_and_gradient_checked(inputs):
    weights = [0.3, -1.2, 2.0][: len(inputs)]  # a loss that weighs every output differently
    outs = softmax([Node(v) for v in inputs])
    wanted = np.exp(np.array(inputs) - max(inputs))
    wanted /= wanted.sum()
    assert [o.data() for o in outs] == pytest.approx(wanted, rel=1e-6, abs=1e-30)
    assert sum(o.data() for o in outs) == pytest.approx(1.0, abs=3e-7)

    def loss(xs):
        total = Node(0.0)
        for o, w in zip(softmax(xs), weights):
            total = total + o * w
        return total

    result = gradcheck(loss, inputs)
    assert result.ok, str(result)


@pytest.mark.parametrize("name, f", [("exp", exp), ("sigmoid", sigmoid), ("tanh", tanh),
                                     ("softmax", lambda x: softmax([x, Node(0.5)])[0])])
def test_the_graph_is_made_of_the_engines_operations_over_the_input(name, f):
    x = Node(0.7)
    nodes = collect(f(x))
    assert any(n is x for n in nodes)
    assert {n.op() for n in nodes} <= ENGINE_LABELS
    if name == "exp":
        (root,) = [n for n in nodes if n.prev()]
        base, exponent = root.prev()
        assert root.op() == "pow" and exponent is x and base.data() == f32(math.e)


# Inputs far out on either side give the limits with a finite (zero or tiny) gradient:
# the forms are chosen so that no exponential overflows where the result does not.
@pytest.mark.parametrize("f, v, value, grad", [
    (sigmoid, 1000.0, 1.0, 0.0), (sigmoid, -1000.0, 0.0, 0.0),
    (sigmoid, math.inf, 1.0, 0.0), (sigmoid, -math.inf, 0.0, 0.0),
    (tanh, 1000.0, 1.0, 0.0), (tanh, -1000.0, -1.0, 0.0),
    (tanh, math.inf, 1.0, 0.0), (tanh, -math.inf, -1.0, 0.0),
    (exp, -1000.0, 0.0, 0.0), (exp, 1000.0, math.inf, math.inf), (exp, -math.inf, 0.0, 0.0),
])
def test_large_inputs_give_the_limits(f, v, value, grad):
    x = Node(v)
    y = f(x)
    y.backward()
    assert (y.data(), x.grad()) == (value, grad)


@pytest.mark.parametrize("f, v", [
    (exp, math.nan), (sigmoid, math.nan), (tanh, math.nan),
    (lambda x: softmax([x, Node(1.0)])[1], math.nan),
    (lambda x: softmax([Node(1.0), x])[0], math.nan),
    (lambda x: softmax([Node(1.0), x])[0], math.inf),
], ids=["exp", "sigmoid", "tanh", "softmax, NaN first", "softmax, NaN second", "softmax, inf"])
def test_nan_and_infinite_softmax_inputs_give_nan(f, v):
    assert math.isnan(f(Node(v)).data())


def test_softmax_of_widely_spread_inputs_stays_finite_in_the_reverse_pass():
    xs = [Node(v) for v in (300.0, -300.0, 0.0)]
    outs = softmax(xs)
    (outs[1] + outs[2] * 2.0).backward()
    assert all(math.isfinite(x.grad()) for x in xs)
    assert [o.data() for o in outs] == [1.0, 0.0, pytest.approx(math.exp(-300.0), abs=1e-40)]


def structure(node, x):
    """The graph below `node` as nested (label, operands) tuples; `x` marked, other leaves by
    their bits."""
    if node is x:
        return "x"
    if not node.prev():
        return struct.pack("<f", node.data())
    return node.op(), tuple(structure(p, x) for p in node.prev())


def bits_of(v):
    return struct.pack("<f", v)


# The forms as the docstrings give them: the first for x >= 0 and NaN, the second below 0.
SIGMOID_FORMS = [lambda x: (Node(1.0) + exp(-x)) ** -1.0, lambda x: exp(x) * (Node(1.0) + exp(x)) ** -1.0]
TANH_FORMS = [lambda x: (Node(1.0) - exp(x * -2.0)) * (Node(1.0) + exp(x * -2.0)) ** -1.0,
              lambda x: (exp(x * 2.0) - Node(1.0)) * (exp(x * 2.0) + Node(1.0)) ** -1.0]


# Where the split falls: 0 of either sign and NaN take the first form (the two differ there
# in their graphs, and at NaN in the sign of the gradient), the least negative float32 the
# second. tanh(-0.0) is the first form of +0.0, negated.
@pytest.mark.parametrize("f, forms", [(sigmoid, SIGMOID_FORMS), (tanh, TANH_FORMS)], ids=["sigmoid", "tanh"])
@pytest.mark.parametrize("v, form", [(0.0, 0), (-0.0, 0), (math.nan, 0), (1e-45, 0), (-1e-45, 1)])
def test_the_forms_split_at_zero(f, forms, v, form):
    x = Node(v)
    y = f(x)
    y.backward()
    by_hand = Node(v)
    if f is tanh and math.copysign(1.0, v) < 0 and v == 0:
        wanted = -forms[0](-by_hand)
    else:
        wanted = forms[form](by_hand)
    wanted.backward()
    assert structure(y, x) == structure(wanted, by_hand)
    assert (bits_of(y.data()), bits_of(x.grad())) == (bits_of(wanted.data()), bits_of(by_hand.grad()))


def test_tanh_keeps_the_sign_of_zero_and_its_gradient():
    plus, minus = Node(0.0), Node(-0.0)
    up, down = tanh(plus), tanh(minus)
    up.backward()
    down.backward()
    assert (bits_of(up.data()), bits_of(down.data())) == (bits_of(0.0), bits_of(-0.0))
    assert bits_of(minus.grad()) == bits_of(plus.grad()) == bits_of(f32(0.99999994))


@pytest.mark.parametrize("call, error, message", [
    (lambda: exp(2.0), TypeError, "exp() takes a Node, not float"),
    (lambda: sigmoid(np.float32(1)), TypeError, "sigmoid() takes a Node, not float32"),
    (lambda: tanh("1"), TypeError, "tanh() takes a Node, not str"),
    (lambda: softmax([Node(1.0), 2.0]), TypeError, "softmax() takes a Node, not float"),
    (lambda: softmax([]), ValueError, "softmax() of no nodes"),
])
def test_what_is_no_node_is_refused(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


# The cross-entropy

@pytest.mark.parametrize("values, label", [
    ([1.0, 2.0, -1.0], 1),
    ([0.0, 0.0], 0),
    ([30.0, -30.0, 0.5, 2.0], 0),    # p of the label close to 1: p - 1 keeps its digits
    ([-40.0, 40.0, 0.0], 0),         # the label all but ruled out
    ([1e30, -1e30], 1),              # beyond exp's range in double
])
def test_cross_entropy_loss_gives_p_minus_y_and_the_loss(values, label):
    outputs = [Node(v) for v in values]
    node, loss = cross_entropy_loss(outputs, label)
    node.backward()
    o = np.array([f32(v) for v in values])
    log_total = np.logaddexp.reduce(o)
    p = np.exp(o - log_total)
    y = np.eye(len(values))[label]
    others = np.exp(np.delete(o, label) - log_total).sum()
    expected = [f32(-others) if i == label else f32(p[i] - y[i]) for i in range(len(values))]
    assert [out.grad() for out in outputs] == expected
    assert loss == pytest.approx(log_total - o[label], rel=1e-12)


@pytest.mark.parametrize("outputs, label, message", [
    ([Node(1.0)], 0, "needs 2 or more outputs"),
    ([], 0, "needs 2 or more outputs"),
    ([Node(1.0), Node(2.0)], 2, "label must be a class 0 to 1, got 2"),
    ([Node(1.0), Node(2.0)], -1, "got -1"),
    ([Node(1.0), Node(2.0)], 1.0, "got 1.0"),
    ([Node(1.0), Node(2.0)], True, "got True"),
])
def test_cross_entropy_loss_refuses_what_is_no_class(outputs, label, message):
    with pytest.raises(ValueError, match=message):
        cross_entropy_loss(outputs, label)


def test_cross_entropy_of_non_finite_outputs_is_nan():
    _, loss = cross_entropy_loss([Node(math.inf), Node(1.0)], 0)
    assert math.isnan(loss)


THREE_CLASSES_X = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, -1.0]] * 4, dtype=np.float32)
THREE_CLASSES_Y = np.array([0, 1, 2] * 4)


def test_train_by_the_cross_entropy_learns_three_classes():
    model = MLP(2, [8, 3])
    history = train(model, THREE_CLASSES_X, THREE_CLASSES_Y, epochs=100, lr=0.05, seed=0, loss="cross_entropy")
    assert len(history) == 100 and history[-1] < history[0]
    assert accuracy(model, THREE_CLASSES_X, THREE_CLASSES_Y) == 1.0
    assert all(p.grad() == 0.0 for p in model.parameters())


def test_a_cross_entropy_step_reports_the_loss_and_follows_its_gradient():
    # One sample, one epoch: train reports the cross-entropy before the step, and steps by
    # -lr times the gradient of cross_entropy_loss's node over the same outputs.
    model = MLP(2, [3])
    x = np.array([[0.5, -0.25]], dtype=np.float32)
    before = [p.data() for p in model.parameters()]
    node, loss = cross_entropy_loss(model(x[0]), 2)
    node.backward()
    gradients = [p.grad() for p in model.parameters()]
    model.zero_grad()
    assert train(model, x, [2], epochs=1, lr=0.5, loss="cross_entropy") == [loss]
    after = [p.data() for p in model.parameters()]
    assert after == pytest.approx([b - 0.5 * g for b, g in zip(before, gradients)], rel=1e-6, abs=1e-7)
    assert after != before


@pytest.mark.parametrize("outputs, y, loss, message", [
    (3, THREE_CLASSES_Y, "cross-entropy", "loss must be one of 'squared_error', 'cross_entropy', got 'cross-entropy'"),
    (3, THREE_CLASSES_Y, None, "loss must be one of"),
    (1, np.zeros(12), "cross_entropy", "needs a network of 2 or more outputs (one per class), this one has 1"),
    (3, np.eye(3)[THREE_CLASSES_Y], "cross_entropy", "takes one class label 0 to 2 per sample, not rows"),
    (3, THREE_CLASSES_Y + 1, "cross_entropy", "y must hold a class label 0 to 2"),
])
def test_train_refuses_a_loss_it_cannot_train_before_any_step(outputs, y, loss, message):
    model = MLP(2, [4, outputs])
    before = [p.data() for p in model.parameters()]
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        train(model, THREE_CLASSES_X, y, epochs=1, lr=0.05, loss=loss)
    assert [p.data() for p in model.parameters()] == before
