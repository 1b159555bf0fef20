"""quillon.training.predict and accuracy evaluate every row in compiled code
(quillon._native.evaluate): each output must be bit for bit the value of the node the
network's own call on that row gives, NaN payloads included, on any shape and any values."""

import re

import numpy as np
import pytest

from quillon import MLP, Node, _native
from quillon import weights as W
from quillon.training import accuracy, predict

F = np.float32


def node_path(model, x):
    return np.array([[o.data() for o in MLP.__call__(model, row)] for row in x], F).reshape(len(x), -1)


def same_bits(a, b):
    a, b = np.asarray(a, F), np.asarray(b, F)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def quiet_nans(rng, n):
    """NaNs of both signs with distinct payloads, so that which operand's NaN won shows."""
    payload = rng.integers(1, 2**22, n, dtype=np.uint32)
    sign = rng.integers(0, 2, n, dtype=np.uint32) << 31
    return (sign | 0x7FC00000 | payload).view(F)


def special_values(rng, n, share):
    """Random floats with a share of them replaced by NaNs, infinities, zeros of both
    signs, subnormals and huge values."""
    v = rng.standard_normal(n).astype(F)
    pick = rng.random(n) < share
    specials = np.concatenate([quiet_nans(rng, n), np.array([np.inf, -np.inf, 0.0, -0.0, 1e-45, -1e-40, 3e38, -3e38], F)])
    v[pick] = rng.choice(specials, int(pick.sum()))
    return v


SHAPES = [(1, [1]), (3, [4, 2]), (5, [17, 3]), (64, [32, 10]), (7, [8, 9, 8, 1]), (2, [3, 0, 2]), (3, [2, 0]),
          (4, [20])]


@pytest.mark.parametrize("nin, nouts", SHAPES)
@pytest.mark.parametrize("weight_share, input_share", [(0.0, 0.0), (0.0, 0.2), (0.1, 0.0), (0.1, 0.3)])
def test_every_output_is_the_network_calls_bit_for_bit(nin, nouts, weight_share, input_share):
    rng = np.random.default_rng(hash((nin, len(nouts), weight_share, input_share)) % 2**32)
    model = MLP(nin, nouts)
    n = _native.parameter_count(model)
    _native.write(model, special_values(rng, n, weight_share))
    # 37 rows: two whole blocks of rows and a part of one.
    x = special_values(rng, 37 * nin, input_share).reshape(37, nin)
    found = _native.evaluate(model, x)
    assert same_bits(found, node_path(model, x))


def test_a_nan_sum_takes_the_nan_rule_of_its_chain():
    # Two NaN operands meet in a product (weight and input) and in the sums: the rule picks
    # the second operand's NaN, whatever the vector loops would have picked.
    model = MLP(2, [1])
    w = quiet_nans(np.random.default_rng(5), 3)
    _native.write(model, w)
    x = quiet_nans(np.random.default_rng(6), 2 * 20).reshape(20, 2)
    found = _native.evaluate(model, x)
    assert same_bits(found, node_path(model, x))
    assert len({int(b) for b in found.view(np.uint32).ravel()}) > 1  # the payloads do differ


def test_signed_zeros_keep_their_signs():
    # Sums of zeros only: the sign of each weight, bias and input decides the output's.
    rng = np.random.default_rng(4)
    model = MLP(2, [6])
    n = _native.parameter_count(model)
    # A write makes -0.0 +0.0, but a decay can make one: half the smallest subnormal
    # rounds to a zero of its sign.
    _native.write(model, np.where(rng.random(n) < 0.5, F(-1e-45), F(1e-45)))
    _native.adam_step(model, np.zeros(n, F), np.zeros(n, F), 1.0, 1.0, 1.0, 0.1, 0.9, 0.1, 0.0, 0.5)
    weights = _native.values(model)
    assert not weights.any() and np.signbit(weights).any() and not np.signbit(weights).all()
    x = np.where(rng.random((200, 2)) < 0.5, F(-0.0), F(0.0))
    found = _native.evaluate(model, x)
    assert same_bits(found, node_path(model, x))
    assert np.signbit(found).any() and not np.signbit(found).all()


@pytest.mark.parametrize("make, x, error, message", [
    (lambda: MLP(3, [2]), np.zeros((2, 4), F), ValueError, "Input dimension mismatch: expected 3 but got 4"),
    (lambda: MLP(3, [0, 2]), np.zeros((2, 3), F), ValueError, "Input dimension unknown: the first layer has no neurons"),
    (lambda: MLP(3, [2]), np.zeros((2, 0), F), ValueError, "Expected at least 3 input nodes but got 0"),
])
def test_refusals_are_the_network_calls(make, x, error, message):
    with pytest.raises(error, match=re.escape(message)):
        MLP.__call__(make(), x[0])
    with pytest.raises(error, match=re.escape(message)):
        _native.evaluate(make(), x)
    with pytest.raises(error, match=re.escape(message)):
        predict(make(), x)


@pytest.mark.parametrize("nin, nouts", [(0, [2]), (3, [0, 2]), (0, [0, 3, 2])])
def test_empty_rows_give_what_the_call_on_no_inputs_gives(nin, nouts):
    # No array of length 0 is an array argument: the call takes it as an empty list.
    model = MLP(nin, nouts)
    _native.write(model, special_values(np.random.default_rng(1), _native.parameter_count(model), 0.5))
    x = np.zeros((3, 0), F)
    assert same_bits(_native.evaluate(model, x), node_path(model, x))


@pytest.mark.parametrize("x, message", [
    (np.zeros((2, 3), np.float64), "x must be a C-contiguous float32 array of 2 dimensions, got elements of format 'd'"),
    (np.zeros(3, F), "x must be a C-contiguous float32 array of 2 dimensions, got 1 dimensions"),
    (np.zeros((3, 2), F).T, "x must be a C-contiguous float32 array of 2 dimensions"),
])
def test_evaluate_takes_only_float32_matrices(x, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _native.evaluate(MLP(3, [2]), x)


def test_predict_and_accuracy_agree_with_the_node_path_on_a_trained_network():
    rng = np.random.default_rng(2)
    model = W.seeded(8, [6, 3], 1)
    x = rng.standard_normal((50, 8)).astype(F)
    for p in model.parameters():
        (p * Node(float(rng.standard_normal()))).backward()
    model.step(0.3)
    expected = node_path(model, x)
    assert same_bits(predict(model, x), expected)
    labels = rng.integers(0, 3, 50)
    assert accuracy(model, x, labels) == np.mean(expected.argmax(axis=1) == labels)
    # Fortran order and float64 are read as the rows they hold.
    assert same_bits(predict(model, np.asfortranarray(x.astype(np.float64))), expected)


def test_a_subclass_that_overrides_the_call_is_called_row_by_row():
    class Doubled(MLP):
        def __call__(self, x):
            return [o * 2.0 for o in MLP.__call__(self, x)]

    model = Doubled(2, [1])
    x = np.array([[0.5, 1.0], [1.5, -2.0]], F)
    assert same_bits(predict(model, x), 2 * node_path(model, x)[:, 0])


def test_evaluation_makes_no_node():
    from helpers import nodes_made

    model = MLP(16, [8, 4])
    x = np.ones((100, 16), F)
    before = nodes_made()
    _native.evaluate(model, x)
    assert nodes_made() == before
