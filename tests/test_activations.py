"""quillon.training.activations: every layer's outputs for a sample, bit for bit as the
network computes them."""

from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import same, search
from quillon import MLP, Node
from quillon.training import activations
from quillon.weights import get, seeded, set

# Large inputs and signed NaNs as well as ordinary ones: sums overflow, and where a NaN
# input meets a NaN the engine's rule decides which one goes on.
inputs = st.floats(-4.0, 4.0, width=32) | st.sampled_from([math.nan, -math.nan, math.inf, -math.inf, 3e38, -0.0])


@search(150, 20)
@given(shape=st.lists(st.integers(1, 5), min_size=1, max_size=4), nin=st.integers(1, 4),
       seed=st.integers(0, 2**32 - 1), data=st.data())
def test_every_layer_is_the_networks_own(shape, nin, seed, data):
    model = seeded(nin, shape, seed)
    x = np.array(data.draw(st.lists(inputs, min_size=nin, max_size=nin)), np.float32)
    found = activations(model, x)
    assert [len(h) for h in found] == shape and all(h.dtype == np.float32 for h in found)
    # The last layer's are the network's outputs; a hidden layer's, the outputs of the
    # network cut after that layer (the same weights, written exactly).
    assert all(same(float(a), o.data()) for a, o in zip(found[-1], model(x)))
    layers = get(model)
    for k in range(1, len(shape)):
        cut = MLP(nin, shape[:k])
        set(cut, layers[:k])
        assert all(same(float(a), o.data()) for a, o in zip(found[k - 1], cut(x)))


def test_the_hidden_layer_is_what_the_outputs_graph_holds():
    model = seeded(2, [3, 1], seed=5)
    x = [0.25, -2.0]
    hidden, (out,) = activations(model, x)
    # The output neuron's graph: relu(((b + w0 * h0) + w1 * h1) + w2 * h2).
    total = model(x)[0].prev()[0]
    held = []
    while total.op() == "+":
        total, product = total.prev()
        held.append(product.prev()[1].data())
    assert held[::-1] == [float(h) for h in hidden]
    assert out == np.float32(model(x)[0].data())


@pytest.mark.parametrize(
    "x, message",
    [
        ([[0.5, 1.0]], "x must be one sample (1 dimension), got 2; for a batch, call activations once per row"),
        ([0.5], "x must hold the network's 2 inputs, got 1"),
        (["a", 1.0], "x must hold numbers, not values of type <U32"),
        ([None, 1.0], "x must hold numbers; item 0 is None"),
    ],
    ids=["batch", "length", "string", "None"],
)
def test_what_is_refused(x, message):
    with pytest.raises(ValueError) as caught:
        activations(seeded(2, [2, 1], seed=1), x)
    assert str(caught.value) == message


def test_only_a_network_is_taken():
    with pytest.raises(TypeError, match="expected an MLP, got Node"):
        activations(Node(1.0), [1.0])  # type: ignore[arg-type]


@pytest.mark.parametrize("width", [1, 20], ids=["one neuron", "a row wider than NumPy's vectors"])
@pytest.mark.parametrize("first, second", [(math.nan, -math.nan), (-math.nan, math.nan)], ids=["+-", "-+"])
def test_where_two_nans_meet_the_sum_keeps_the_second(width, first, second):
    model = seeded(2, [width, 1], seed=2)
    found = activations(model, [first, second])
    assert all(same(float(a), o.data()) for a, o in zip(found[-1], model([first, second])))
    assert all(math.copysign(1.0, float(h)) == math.copysign(1.0, second) for h in found[0])
