"""The pure-Python package `quillon`: re-exports, data sets, training, gradient check,
graph drawing and the `python -m quillon` demo."""

from __future__ import annotations

import base64
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import zlib
from decimal import Decimal
from fractions import Fraction
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest

import _quillon
import quillon
from helpers import exact, f32
from quillon import MLP, Layer, Neuron, Node
from quillon import _png
from quillon._constants import POWER_SHIFT, RECTIFIER_SLOPE
from quillon.checks import gradcheck
from quillon.datasets import blobs, moons, sine, standardize
from quillon.graph import Graph, GraphvizUnavailable, can_render, collect, draw
from quillon.training import TrainingDiverged, accuracy, predict, sample_loss, train
from quillon.weights import seeded

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


# Re-exports and version

@pytest.mark.parametrize("name", ["Node", "Module", "Neuron", "Layer", "MLP"])
def test_classes_are_the_extensions_own(name):
    assert getattr(quillon, name) is getattr(_quillon, name)


def test_version_comes_from_the_package_metadata():
    assert quillon.__version__ == metadata.version("quillon")
    assert re.fullmatch(r"\d+\.\d+\.\d+", quillon.__version__)


def test_all_names_exist():
    assert all(hasattr(quillon, name) for name in quillon.__all__)


def test_package_is_typed():
    assert (Path(quillon.__file__).parent / "py.typed").is_file()


# Data sets

@pytest.mark.parametrize("make, features", [(moons, 2), (blobs, 2), (sine, 1)])
def test_data_sets_have_their_shapes_and_repeat_with_a_seed(make, features):
    x, y = make(31, seed=5)
    assert x.shape == (31, features) and y.shape == (31,)
    assert x.dtype == np.float32 and y.dtype == np.float32
    again_x, again_y = make(31, seed=5)
    assert np.array_equal(x, again_x) and np.array_equal(y, again_y)
    other_x, _ = make(31, seed=6)
    assert not np.array_equal(x, other_x)


@pytest.mark.parametrize("make", [moons, blobs])
def test_classification_sets_are_labelled_zero_and_one(make):
    _, y = make(31, seed=1)
    assert list(y[:15]) == [0.0] * 15 and list(y[15:]) == [1.0] * 16


def test_moons_follow_their_half_circles_without_noise():
    x, y = moons(40, noise=0.0, seed=0)
    upper, lower = x[y == 0], x[y == 1]
    assert np.allclose(np.hypot(upper[:, 0], upper[:, 1]), 1.0, atol=1e-6)
    assert np.allclose(np.hypot(lower[:, 0] - 1.0, lower[:, 1] - 0.5), 1.0, atol=1e-6)


def test_sine_is_sorted_and_near_the_curve():
    x, y = sine(50, noise=0.0, seed=2)
    assert np.all(np.diff(x[:, 0]) >= 0)
    assert np.allclose(y, np.sin(x[:, 0]), atol=1e-6)
    assert x.min() >= -3.0 and x.max() < 3.0


def test_standardize():
    data = np.array([[1.0, 5.0], [3.0, 5.0], [5.0, 5.0]])
    scaled, shift, scale = standardize(data)
    assert np.allclose(scaled.mean(axis=0), 0.0) and np.allclose(scaled[:, 0].std(), 1.0)
    assert list(shift) == [3.0, 5.0] and scale[1] == 1.0  # a constant column is only shifted


@pytest.mark.parametrize("n, error", [(1, ValueError), (2.0, TypeError), (True, TypeError)])
def test_data_sets_refuse_bad_counts(n, error):
    with pytest.raises(error):
        moons(n)


@pytest.mark.parametrize(
    "make, kwargs, message",
    [
        (moons, {"noise": float("nan")}, "noise must be a finite number, 0 or more, got nan"),
        (moons, {"noise": -0.1}, "noise must be"),
        (blobs, {"distance": float("nan")}, "distance must be a finite number"),
        (blobs, {"spread": float("inf")}, "spread must be a finite number"),
        (sine, {"noise": float("nan")}, "noise must be"),
        (sine, {"low": 1.0, "high": 1.0}, "low and high must be finite numbers with low < high"),
        (sine, {"high": float("nan")}, "low and high"),
    ],
)
def test_data_sets_refuse_amounts_that_are_no_numbers(make, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make(10, **kwargs)


@pytest.mark.parametrize(
    "x, message",
    [
        (np.zeros(4), "x must have one row per sample (2 dimensions), got 1"),
        (np.zeros((0, 2)), "x has no rows"),
    ],
)
def test_standardize_refuses_what_has_no_rows_of_samples(x, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        standardize(x)


# Training

def test_sample_loss_sums_squared_errors():
    loss = sample_loss([Node(1.0), Node(-2.0)], [0.5, 1.0])
    assert loss.data() == pytest.approx(0.25 + 9.0)
    assert sample_loss([Node(3.0)], 1.0).data() == pytest.approx(4.0)
    with pytest.raises(ValueError, match="2 outputs but 1 targets"):
        sample_loss([Node(1.0), Node(2.0)], [1.0])


# Targets as train takes them: numbers of any kind, finite in float32; nothing cast.
@pytest.mark.parametrize(
    "target, message",
    [
        (None, "target must hold numbers; got None"),
        ("1", "target must hold numbers, not values of type <U1"),
        ([1.0, None], "target must hold numbers; row 1 holds None"),
        ([0.5, float("nan")], "target must hold finite numbers; row 0 is [0.5 nan]"),
        ([1e39, 0.0], "target must hold finite numbers"),
    ],
)
def test_sample_loss_refuses_targets_that_train_refuses(target, message):
    outputs = [Node(1.0), Node(2.0)] if isinstance(target, list) else [Node(1.0)]
    with pytest.raises(ValueError, match=re.escape(message)):
        sample_loss(outputs, target)


@pytest.mark.parametrize("target", [Fraction(1, 2), Decimal("0.5"), np.float32(0.5), [0.5], np.array([0.5])])
def test_sample_loss_takes_numbers_of_every_kind(target):
    assert exact(sample_loss([Node(2.0)], target).data()) == exact(sample_loss([Node(2.0)], 0.5).data())


BELOW_INF = float(np.nextafter(2.0**128 - 2.0**103, 0.0))  # the largest double that rounds to a finite float32


def loss_by_hand(outputs, targets):
    """The squared error as the docs write it, each target read as NumPy reads it."""
    total = None
    for out, t in zip(outputs, np.asarray(targets, dtype=np.float64).reshape(-1)):
        diff = out + float(-t)
        total = diff * diff if total is None else total + diff * diff
    return total


def structure(node):
    return (node.op(), exact(node.data()), [structure(p) for p in node.prev()])


@pytest.mark.parametrize("target", [
    0.5, -0.0, 0.0, 0, 3, True, False, 2**60 + 1, -(2**80), BELOW_INF, -BELOW_INF, 3.4028234663852886e38, 1e-46,
    np.float64(0.1), np.float32(0.1), np.float16(0.1), np.int64(-7), np.uint8(200), np.bool_(True),
    np.longdouble(0.1), Fraction(1, 3),
    [0.1, -2.5, 7], (0.1, True), [0, False, 0.0], [BELOW_INF, BELOW_INF, -BELOW_INF], [0.5, np.float64(0.1)],
    np.array([0.1, -2.5, 1e30]), np.array([0.1, 0.2, 0.3], np.float32), np.array([1, 0, 0]),
    np.array([1, 0, 0], np.uint16), np.array([True, False, True]), np.array([[0.1, 0.2, 0.3]]),
    np.array([0.1, 0.2, 0.3], np.float64)[::-1], np.eye(3, dtype=np.float32)[1],
], ids=repr)
def test_sample_loss_is_the_loss_by_hand_bit_for_bit(target):
    # Its quick reading of the common targets must give the numbers NumPy's reading gives.
    outputs = [Node(0.3), Node(-1.7), Node(2.0)][: np.asarray(target, dtype=np.float64).size]
    got, wanted = sample_loss(outputs, target), loss_by_hand(outputs, target)
    assert structure(got) == structure(wanted)
    got.backward()
    grads = [exact(o.grad()) for o in outputs]
    for o in outputs:
        o.clear_prev()
    fresh = [Node(o.data()) for o in outputs]
    loss_by_hand(fresh, target).backward()
    assert grads == [exact(o.grad()) for o in fresh]


@pytest.mark.parametrize("target, message", [
    (2.0**128 - 2.0**103, "row 0 is [inf]"),
    (-(2.0**128), "row 0 is [-inf]"),
    (float("nan"), "row 0 is [nan]"),
    (10**39, "row 0 is [inf]"),
    (np.float64(1e39), "row 0 is [inf]"),
    ([BELOW_INF, 2.0**128], "row 0 is [3.4028235e+38           inf]"),
    (np.array([0.5, np.inf], np.float32), "row 0 is [0.5 inf]"),
    (np.array([np.inf, -np.inf], np.float32), "row 0 is [ inf -inf]"),
    (np.array([1e39, 0.0]), "row 0 is [inf  0.]"),
])
def test_sample_loss_refuses_what_rounds_to_no_finite_float32(target, message):
    outputs = [Node(1.0)] * np.asarray(target, dtype=np.float64).size
    with pytest.raises(ValueError, match=re.escape(f"target must hold finite numbers; {message}")):
        sample_loss(outputs, target)


def test_sample_loss_refuses_no_outputs_even_without_assertions():
    # Under python -O an assert would vanish and the loss would be None.
    code = ("from quillon.training import sample_loss\n"
            "try:\n    sample_loss([], [])\nexcept ValueError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "outputs is empty: a loss needs at least one output", done.stderr


def test_train_returns_one_falling_loss_per_epoch():
    x, y = blobs(60, seed=3)
    # Seeded: an unlucky draw of an unseeded network stayed at 0.9 on these points.
    model = quillon.weights.seeded(2, [8, 1], seed=0)
    history = train(model, x, y, epochs=15, lr=0.02, seed=3)
    assert len(history) == 15 and all(isinstance(v, float) for v in history)
    assert history[-1] < history[0]
    assert accuracy(model, x, y) > 0.9


def test_train_reports_through_on_epoch(capsys):
    x, y = blobs(10, seed=1)
    seen = []

    def report(epoch, loss):
        seen.append((epoch, loss))
        return f"line {epoch}" if epoch % 2 == 0 else None

    history = train(MLP(2, [1]), x, y, epochs=4, lr=0.01, on_epoch=report)
    assert [e for e, _ in seen] == [1, 2, 3, 4] and [v for _, v in seen] == history
    assert capsys.readouterr().out == "line 2\nline 4\n"


def test_train_with_vector_targets():
    x = np.eye(3, dtype=np.float32)
    y = np.eye(3, dtype=np.float32)
    model = MLP(3, [8, 3])
    history = train(model, x, y, epochs=200, lr=0.05, seed=0)
    assert history[-1] < 0.05
    assert predict(model, x).shape == (3, 3)


def test_train_shows_a_progress_bar_on_stderr(capsys):
    pytest.importorskip("tqdm")
    x, y = blobs(10, seed=1)
    train(MLP(2, [1]), x, y, epochs=3, lr=0.01, progress=True, on_epoch=lambda e, v: f"epoch {e}")
    captured = capsys.readouterr()
    assert re.search(r"\| *\d/3 \[", captured.err)  # tqdm's bar, e.g. "| 2/3 ["
    assert captured.out == "epoch 1\nepoch 2\nepoch 3\n"


def test_progress_without_tqdm_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    x, y = blobs(10, seed=1)
    with pytest.raises(ImportError, match=r"pip install 'quillon\[progress\]'"):
        train(MLP(2, [1]), x, y, epochs=1, lr=0.01, progress=True)


def test_train_refuses_an_lr_under_which_the_loss_runs_away():
    x, y = blobs(40, seed=2)
    with pytest.raises(TrainingDiverged, match=r"the loss is no longer finite \((nan|inf)\) at epoch \d+, on row \d+ "
                                               r"of x: .* smaller lr than 1e\+06") as caught:
        train(MLP(2, [8, 1]), x, y, epochs=5, lr=1e6, seed=2)
    assert all(np.isfinite(caught.value.history))  # the epochs finished before it ran away


# Like the 8x8 digits' pixels: 64 integers 0 to 16 per sample, three classes.
LARGE_X = np.random.default_rng(0).integers(0, 17, (60, 64)).astype(np.float32)
LARGE_Y = (LARGE_X[:, 0] > 8).astype(int) + (LARGE_X[:, 1] > 8)
SCALE_HINT = (r": the steps have run away; train again with a smaller lr than 0\.1, or scale the inputs, which "
              r"reach 16 here \(quillon\.datasets\.standardize\(x\) gives each column mean 0")


@pytest.mark.parametrize("loss, stop", [
    ("squared_error", r"the loss is no longer finite \((inf|nan)\) at epoch 1, on row \d+ of x"),
    # Finite, but a probability below e**-1000 for the sample's class (without the bound, the
    # loss would be infinite only in the second epoch).
    ("cross_entropy", r"the cross-entropy is \d+ at epoch 1, on row \d+ of x, above 1000"),
])
def test_training_on_large_inputs_stops_and_says_to_scale_them(loss, stop):
    with pytest.raises(TrainingDiverged, match=stop + SCALE_HINT) as caught:
        train(seeded(64, [8, 3], 0), LARGE_X, LARGE_Y, epochs=5, lr=0.1, seed=0, loss=loss)
    assert caught.value.history == []


@pytest.mark.parametrize("loss", ["squared_error", "cross_entropy"])
def test_the_same_inputs_scaled_train_with_either_loss(loss):
    history = train(seeded(64, [8, 3], 0), LARGE_X / 16, LARGE_Y, epochs=5, lr=0.05, seed=0, loss=loss)
    assert history[-1] < history[0]


def test_a_run_away_on_inputs_of_ordinary_size_names_the_lr_alone():
    x, _, _ = standardize(LARGE_X)
    assert np.abs(x).max() < quillon.training.LARGE_INPUT
    with pytest.raises(TrainingDiverged, match=r"smaller lr than 1000$"):
        train(seeded(64, [8, 3], 0), x, LARGE_Y, epochs=5, lr=1000.0, seed=0)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "make, x, y, kwargs, message",
    [
        (lambda: MLP(2, [1]), np.zeros(4), np.zeros(4), {}, "x must have one row per sample (2 dimensions), got 1"),
        (lambda: MLP(2, [1]), np.zeros((4, 2)), np.zeros(3), {}, "4 samples in x but 3 in y"),
        (lambda: MLP(2, [1]), np.zeros((4, 2)), 1.0, {}, "4 samples in x but 1 in y"),
        (lambda: MLP(2, [1]), np.zeros((0, 2)), np.zeros(0), {}, "no samples to train on"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), [0.0, NAN], {}, "y must hold finite numbers; row 1 is nan"),
        (lambda: MLP(2, [1]), [[0.0, INF], [0.0, 0.0]], [0.0, 1.0], {}, "x must hold finite numbers; row 0"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros((2, 3)), {},
         "the network has 1 output but each target in y has 3 values"),
        (lambda: MLP(2, [3]), np.zeros((2, 2)), np.zeros((2, 2)), {},
         "the network has 3 outputs but each target in y has 2 values"),
        (lambda: MLP(2, [3]), np.zeros((2, 2)), [0.0, 0.5], {},
         "the network has 3 outputs: y must hold a class label 0 to 2 per sample (or a row of 3 targets), found 0.5"),
        (lambda: MLP(2, [3]), np.zeros((2, 2)), [0, 3], {}, "y must hold a class label 0 to 2 per sample (or a row of 3 targets), found 3"),
        (lambda: MLP(2, [3]), np.zeros((2, 2)), [-1, 0], {}, "found -1"),
        (lambda: MLP(2, [3]), np.zeros((2, 2)), [1, 3], {},
         "found 3; labels run 1 to 3; shift them to 0 to 2"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": True}, "lr must be a positive finite number, got True"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": 1j}, "lr must be a positive finite number, got 1j"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": Decimal("NaN")},
         "lr must be a positive finite number, got Decimal('NaN')"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": Fraction(-1, 10)},
         "lr must be a positive finite number, got Fraction(-1, 10)"),
        (lambda: MLP(2, [1]), [[0.0, None], [1.0, 2.0]], [0.0, 1.0], {}, "x must hold numbers; row 0 holds None"),
        (lambda: MLP(2, [1]), [["1", "2"], ["3", "4"]], [0.0, 1.0], {}, "x must hold numbers, not values of type <U1"),
        (lambda: MLP(2, [1]), [[0.0, 1e39], [1.0, 2.0]], [0.0, 1.0], {}, "x must hold finite numbers; row 0"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), [0.0, None], {}, "y must hold numbers; row 1 holds None"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), ["0", "1"], {}, "y must hold numbers, not values of type <U1"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"epochs": -1}, "epochs must be an int, 0 or more, got -1"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": NAN}, "lr must be a positive finite number, got nan"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": 0}, "lr must be a positive finite number, got 0"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": "0.1"}, "lr must be a positive finite number, got '0.1'"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": 1e39},
         "lr must be a positive number finite in float32 (the engine's precision), got 1e+39, which is inf in float32"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"lr": 1e-50}, "which is 0.0 in float32"),
        (lambda: MLP(2, [1]), np.zeros((2, 2)), np.zeros(2), {"epochs": 2.0}, "epochs must be an int, 0 or more, got 2.0"),
    ],
)
def test_train_refuses_what_does_not_fit_before_any_step(make, x, y, kwargs, message):
    model = make()
    before = [p.data() for p in model.parameters()]
    with pytest.raises(ValueError, match=re.escape(message)):
        train(model, x, y, **{"epochs": 1, "lr": 0.01, **kwargs})
    assert [p.data() for p in model.parameters()] == before


@pytest.mark.parametrize("epochs, lr", [(np.int64(2), np.float32(0.05)), (np.uint8(2), np.float64(0.05)),
                                        (2, Fraction(1, 20)), (2, Decimal("0.05"))])
def test_train_takes_numpy_scalars(epochs, lr):
    x, y = blobs(10, seed=1)
    assert len(train(MLP(2, [1]), x, y, epochs=epochs, lr=lr)) == 2


# Booleans are the labels 0 and 1 (as NumPy counts them) for every network.
@pytest.mark.parametrize("outputs", [1, 2, 3])
def test_boolean_labels_are_0_and_1(outputs):
    x, y = blobs(12, seed=3)
    model = MLP(2, [outputs])
    assert len(train(model, x, y.astype(bool), epochs=2, lr=0.05)) == 2
    assert accuracy(model, x, y.astype(bool)) == accuracy(model, x, y.astype(int))


def test_train_stops_at_the_first_infinite_loss():
    # Every output is about 1e29 (times the weight): its square is +inf, not NaN.
    with pytest.raises(TrainingDiverged, match=r"no longer finite \(inf\) at epoch 1, on row 0 of x") as caught:
        train(MLP(1, [1]), [[1e30], [1e30]], [0.0, 0.0], epochs=2, lr=0.01, shuffle=False)
    assert caught.value.history == []


class StopsInStep(MLP):
    """A network whose second step is interrupted, as by Ctrl-C between backward() and step()."""

    steps = 0

    def step(self, lr):
        self.steps += 1
        if self.steps == 2:
            raise KeyboardInterrupt
        super().step(lr)


def test_an_interrupted_train_leaves_no_gradients_behind():
    model = StopsInStep(2, [3, 1])
    x, y = blobs(6, seed=2)
    with pytest.raises(KeyboardInterrupt):
        train(model, x, y, epochs=1, lr=0.01)
    assert model.steps == 2
    assert [p.grad() for p in model.parameters()] == [0.0] * len(model.parameters())


def test_train_and_accuracy_with_class_labels():
    # Three classes at three corners; labels as integers, and as floats of integer value.
    corners = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, -1.0]], dtype=np.float32)
    x = np.repeat(corners, 4, axis=0) + np.tile([[0.05, -0.05], [-0.05, 0.05]], (6, 1)).astype(np.float32)
    labels = np.repeat([0, 1, 2], 4)
    model = MLP(2, [8, 3])
    history = train(model, x, labels, epochs=150, lr=0.05, seed=0)
    assert history[-1] < history[0]
    assert accuracy(model, x, labels) == 1.0
    assert accuracy(model, x, labels.astype(np.float32).tolist()) == 1.0
    assert accuracy(model, x, (labels + 1) % 3) == 0.0
    assert list(predict(model, x).argmax(axis=1)) == list(labels)


def test_predict_and_accuracy():
    model = MLP(2, [1])
    x = np.array([[0.5, -1.0], [2.0, 0.25], [-3.0, 1.0]], dtype=np.float32)
    out = predict(model, x)
    assert out.shape == (3,)
    assert list(out) == [np.float32(model(row)[0].data()) for row in x]
    # Class 1 above 0.5: labels made from the outputs are all right, their opposites all wrong.
    labels = (out > 0.5).astype(np.float32)
    assert accuracy(model, x, labels) == 1.0
    assert accuracy(model, x, 1 - labels) == 0.0
    assert accuracy(model, x, labels.astype(int).tolist()) == 1.0  # ints and lists too


@pytest.mark.parametrize(
    "make, y, message",
    [
        (lambda: MLP(2, [1]), [-1.0, 1.0, 1.0], "y must hold the labels 0 and 1, found -1.0; for labels -1 and +1 pass (y + 1) / 2"),
        (lambda: MLP(2, [1]), [0.0, 0.5, 1.0], "y must hold the labels 0 and 1, found 0.5"),
        (lambda: MLP(2, [1]), [0.0, NAN, 1.0], "y must hold the labels 0 and 1, found nan"),
        (lambda: MLP(2, [1]), [0.0, 1.0], "3 samples in x but 2 labels in y"),
        (lambda: MLP(2, [1]), [0.0, 1.0, 1.0, 0.0], "3 samples in x but 4 labels in y"),
        (lambda: MLP(2, [1]), 1.0, "y must hold one label per sample (1 dimension), got 0"),
        (lambda: MLP(2, [1]), ["0", "1", "1"], "y must hold the labels 0 and 1, not values of type <U1"),
        (lambda: MLP(2, [3]), [0, 1, 3], "y must hold the labels 0 to 2, found 3"),
        (lambda: MLP(2, [3]), [0.0, 1.5, 2.0], "y must hold the labels 0 to 2, found 1.5"),
        (lambda: MLP(2, [3]), ["0", "1", "2"], "y must hold the labels 0 to 2, not values of type <U1"),
        (lambda: MLP(2, [1]), [0, None, 1], "y must hold the labels 0 and 1, not values of type object"),
        (lambda: MLP(2, [3]), [1, 2, 3], "y must hold the labels 0 to 2, found 3; labels run 1 to 3; shift them to 0 to 2"),
        (lambda: MLP(2, [3]), np.eye(3)[[2, 0, 1]],
         "y must hold one label per sample (1 dimension), got 2; for one-hot rows pass y.argmax(1)"),
    ],
)
def test_accuracy_refuses_labels_that_do_not_fit(make, y, message):
    x = np.array([[0.5, -1.0], [2.0, 0.25], [-3.0, 1.0]], dtype=np.float32)
    with pytest.raises(ValueError, match=re.escape(message)):
        accuracy(make(), x, y)


def test_accuracy_counts_the_first_of_equal_outputs_as_the_class():
    # Zero biases on a zero input: every output is exactly 0.
    model = MLP(2, [4, 3])
    x = np.zeros((1, 2), dtype=np.float32)
    assert [exact(v) for v in predict(model, x)[0]] == [exact(0.0)] * 3
    assert accuracy(model, x, [0]) == 1.0
    assert accuracy(model, x, [2]) == 0.0


# The hints only where they fit: labels 1 to k need every label in that range, one-hot
# rows one 1 each and as many columns as the network has outputs.
@pytest.mark.parametrize(
    "outputs, y, message",
    [
        (3, [0, 1, 3], "y must hold the labels 0 to 2, found 3"),
        (3, [1, 2, 4], "y must hold the labels 0 to 2, found 4"),
        (3, np.ones((3, 3)), "y must hold one label per sample (1 dimension), got 2"),
        (2, np.eye(3), "y must hold one label per sample (1 dimension), got 2"),
        (1, [[1], [0], [1]], "y must hold one label per sample (1 dimension), got 2"),
    ],
)
def test_accuracy_gives_label_hints_only_where_they_fit(outputs, y, message):
    x = np.array([[0.5, -1.0], [2.0, 0.25], [-3.0, 1.0]], dtype=np.float32)
    with pytest.raises(ValueError) as caught:
        accuracy(MLP(2, [outputs]), x, y)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "x, message",
    [
        (np.zeros((0, 2)), "x has no rows: there is nothing to predict"),
        ([[None, None], [0.0, 1.0]], "x must hold numbers; row 0 holds None"),
        ([["0.5", "1"], ["2", "3"]], "x must hold numbers, not values of type <U3"),
        ([[0.0, 1.0], [float("nan"), 1.0]], "x must hold finite numbers; row 1 is [nan  1.]"),
        (np.zeros(2), "x must have one row per sample (2 dimensions), got 1"),
    ],
)
@pytest.mark.parametrize("call", [predict, lambda m, x: accuracy(m, x, [0, 1])], ids=["predict", "accuracy"])
def test_predict_and_accuracy_refuse_what_train_refuses(call, x, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(MLP(2, [1]), x)


def test_accuracy_counts_an_output_of_exactly_one_half_as_class_0():
    # One step from a zero bias at x = 0: the bias's gradient is 2 * (0 - 1) * 0.2 (the
    # rectifier's slope at 0), and 1.25 times its opposite is 0.5 in float32.
    model = MLP(1, [1])
    train(model, [[0.0]], [1.0], epochs=1, lr=1.25)
    assert model([0.0])[0].data() == 0.5
    assert accuracy(model, [[0.0]], [0]) == 1.0
    assert accuracy(model, [[0.0]], [1]) == 0.0


# Gradient check

def test_gradcheck_passes_on_a_correct_gradient():
    result = gradcheck(lambda v: (v[0] * v[1] + v[2] ** 2).relu() / v[1], [1.5, -2.0, 0.5])
    assert result.ok
    assert result.worst_relative_error < 1e-5
    assert result.inputs == [1.5, -2.0, 0.5]
    assert result.analytic == pytest.approx(result.numeric, rel=1e-5)
    assert str(result).startswith("gradcheck passed: worst relative error")


def test_gradcheck_uses_the_engines_semantics():
    # A Node exponent, the 1e-9 shift of a number exponent, the rectifier's 0.2 slope.
    result = gradcheck(lambda v: v[0] ** v[1] + (v[2] * 3.0) ** 2 + (-v[0]).relu() + v[2] - v[1], [1.7, 0.6, -0.4])
    assert result.ok, str(result)


# The constants the stand-ins compute with, held to what the engine does with its own: a
# change on either side fails here.

def test_rectifier_slope_is_the_engines():
    x = Node(-3.0)
    y = x.relu()
    y.backward()
    assert y.data() == f32(-3.0 * RECTIFIER_SLOPE)
    assert x.grad() == RECTIFIER_SLOPE


def test_power_shift_is_the_engines():
    # Just below 0 the shifted base is what separates 1e-9 in double from its float32
    # neighbour (the leaf's value): the power and its gradient see that difference alone.
    x = Node(-POWER_SHIFT)
    base = x.data() + POWER_SHIFT
    assert base != 0.0
    y = x ** 2.0
    y.backward()
    assert y.data() == f32(math.pow(base, 2.0))
    assert x.grad() == f32(base * 2.0)


def test_gradcheck_finds_a_wrong_gradient():
    def wrong(v):
        # The engine computes x*x (gradient 2x), the double evaluation 3x: they disagree.
        return v[0] * v[0] if type(v[0]) is Node else v[0] * 3.0

    result = gradcheck(wrong, [2.0])
    assert not result.ok
    assert result.analytic == [4.0] and result.numeric[0] == pytest.approx(3.0)
    assert result.worst_relative_error == pytest.approx(0.25)
    assert "FAILED" in str(result)


def test_gradcheck_refuses_what_is_not_a_node_function():
    with pytest.raises(TypeError, match="must return a Node"):
        gradcheck(lambda v: 1.0, [1.0])  # type: ignore[arg-type, return-value]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"eps": 0}, "eps must be a finite number above 0, got 0"),
        ({"eps": -1e-6}, "eps must be a finite number above 0"),
        ({"eps": float("nan")}, "eps must be a finite number above 0, got nan"),
        ({"atol": -1.0}, "atol must be a finite number 0 or more, got -1.0"),
        ({"rtol": float("inf")}, "rtol must be a finite number 0 or more, got inf"),
    ],
)
def test_gradcheck_refuses_steps_and_tolerances_that_are_no_numbers(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        gradcheck(lambda v: v[0] * v[0], [1.0], **kwargs)


# The settings as train takes lr: real numbers of every kind; the points as a network
# takes its inputs: numbers, not strings that float() would parse.
@pytest.mark.parametrize(
    "kwargs, points, message",
    [
        ({"eps": "1e-3"}, [1.0], "eps must be a finite number above 0, got '1e-3'"),
        ({"eps": True}, [1.0], "eps must be a finite number above 0, got True"),
        ({"atol": 1e-5 + 0j}, [1.0], "atol must be a finite number 0 or more, got (1e-05+0j)"),
        ({}, ["1.5"], "inputs must hold numbers; item 0 is '1.5'"),
        ({}, [1.0, None], "inputs must hold numbers; item 1 is None"),
    ],
)
def test_gradcheck_refuses_settings_and_points_that_are_no_numbers(kwargs, points, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        gradcheck(lambda v: v[0] * v[-1], points, **kwargs)


@pytest.mark.parametrize("number", [np.float32(1e-3), np.float64(1e-3), Fraction(1, 1000), Decimal("0.001")])
def test_gradcheck_takes_real_numbers_of_every_kind(number):
    result = gradcheck(lambda v: v[0] * v[1], [np.float32(1.5), Fraction(-1, 2)], eps=number, atol=number, rtol=number)
    assert result.ok and result.inputs == [1.5, -0.5]


# Networks inside the checked function: a rectified and a plain neuron, a layer, and a
# network whose second layer reads fewer inputs than the first gives (a neuron of 0 weights).
NETWORK_FUNCTIONS = {
    "neuron": lambda: (lambda n: lambda v: n(v) * v[1])(Neuron(3)),
    "plain neuron": lambda: (lambda n: lambda v: n(v) ** 2)(Neuron(2, False)),
    "layer": lambda: (lambda layer: lambda v: layer(v)[0] * layer(v)[2] + layer(v)[1])(Layer(3, 3)),
    "mlp": lambda: (lambda m: lambda v: m(v)[0] * 2.0 + v[0])(MLP(3, [4, 4, 1])),
    "mlp of two outputs": lambda: (lambda m: lambda v: m(v)[0] * m(v)[1])(MLP(3, [5, 2])),
    "two networks": lambda: (lambda a, b: lambda v: b(a(v))[0])(MLP(3, [3]), MLP(3, [2, 1])),
}


@pytest.mark.parametrize("make", NETWORK_FUNCTIONS.values(), ids=NETWORK_FUNCTIONS.keys())
def test_gradcheck_checks_functions_that_run_networks(make):
    calls = {cls: cls.__dict__["__call__"] for cls in (Neuron, Layer, MLP)}
    result = gradcheck(make(), [0.31, -0.72, 1.13])
    assert result.ok, str(result)
    assert any(a != 0 for a in result.analytic)
    assert {cls: cls.__dict__["__call__"] for cls in calls} == calls  # the classes as they were


def test_gradcheck_of_a_network_finds_a_wrong_gradient():
    model = MLP(2, [3, 1])

    def wrong(v):
        # The engine runs the network; the double evaluation adds a term it does not have.
        out = model(v)[0]
        return out if type(v[0]) is Node else out + v[0] * 0.5

    result = gradcheck(wrong, [0.4, -0.9])
    assert not result.ok
    assert result.numeric[0] - result.analytic[0] == pytest.approx(0.5, abs=1e-5)


def test_gradcheck_leaves_the_network_classes_as_they_were_when_f_fails():
    calls = {cls: cls.__dict__["__call__"] for cls in (Neuron, Layer, MLP)}
    model = MLP(2, [1])

    def fails_in_double(v):
        if type(v[0]) is not Node:
            raise ZeroDivisionError("from f")
        return model(v)[0]

    with pytest.raises(ZeroDivisionError, match="from f"):
        gradcheck(fails_in_double, [0.5, 1.5])
    assert {cls: cls.__dict__["__call__"] for cls in calls} == calls



# Functions that make nodes and numbers of their own, as Node's operators take them.
OWN_CONSTANTS = {
    "x - Node": lambda v: v[0] - Node(1.0),
    "Node - x": lambda v: Node(1.0) - v[0],
    "Node * x": lambda v: Node(2.0) * v[0],
    "Node ** x": lambda v: Node(math.e) ** v[0],
    "x ** Node": lambda v: v[0] ** Node(2.5),
    "x / Node": lambda v: v[0] / Node(3.0),
    "Node / x": lambda v: Node(3.0) / v[0],
    "relu of a sum": lambda v: (v[0] + Node(0.5)).relu() * v[0],
    "Fraction": lambda v: v[0] * Fraction(1, 3) + Fraction(2, 7) * v[0],
    "Decimal": lambda v: (v[0] + Decimal("0.1")) * v[0],
    "True": lambda v: v[0] * True + v[0] * v[0],
    "numpy scalar": lambda v: v[0] ** np.float32(1.5),
    "network beside a constant": (lambda m: lambda v: m([v[0], Node(0.5)])[0] * v[0])(MLP(2, [3, 1])),
}


@pytest.mark.parametrize("f", OWN_CONSTANTS.values(), ids=OWN_CONSTANTS.keys())
def test_gradcheck_checks_functions_with_constants_of_their_own(f):
    result = gradcheck(f, [0.7])
    assert result.ok, str(result)
    assert result.analytic[0] != 0


def test_gradcheck_says_node_where_f_does_what_node_refuses():
    def differs(v):
        # Like Node, the stand-ins refuse a number subtracted; the message names Node.
        return v[0] if type(v[0]) is Node else v[0] - 1.0

    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for -: 'Node' and 'float'"):
        gradcheck(differs, [0.5])


# A graph f builds afresh is put back in one pass; a result made before the check (with
# operands and a gradient of its own), or an infinite value that turns a product of 0 into
# NaN, takes the passes level by level.
@pytest.mark.parametrize("graph", ["fresh", "a result made before", "an infinite value"])
def test_gradcheck_leaves_every_gradient_it_did_not_make_as_it_found_it(graph):
    model = MLP(2, [4, 1])
    x = [Node(0.3), Node(-0.8)]
    held = model(x)[0]  # a result made before the check, with the graph below it
    loss = held * held
    loss.backward()  # the check comes between backward() and step()
    scale = Node(1.5)
    (scale * 3.0).backward()
    huge = Node(1.0)
    ((huge * 1e30) * 1e30).backward()  # an infinite gradient
    nodes = [*model.parameters(), *x, held, scale, huge]
    before = [n.grad() for n in nodes]
    assert math.isinf(huge.grad()) and all(g != 0 for g in before[:-1])

    if graph == "fresh":
        result = gradcheck(lambda v: model(v)[0] * scale + huge * v[1], [0.5, -0.4])
    elif graph == "a result made before":
        result = gradcheck(lambda v: model(v)[0] * scale + held * v[0] + huge * v[1], [0.5, -0.4])
    else:
        result = gradcheck(lambda v: model(v)[0] * scale * (v[1] * (huge * 1e30 * 1e30)), [0.5, -0.4])
    assert result.ok or graph == "an infinite value", str(result)
    assert list(map(exact, [n.grad() for n in nodes])) == list(map(exact, before))


def test_gradchecks_of_one_network_in_two_threads_keep_its_gradients(monkeypatch):
    # Forced interleaving: A has run its reverse pass and waits, before putting the
    # gradients back, for B to record them (A's contribution in them); B then waits for A
    # to finish. Unless the checks take turns, B would put A's contribution back in.
    import quillon.checks as checks

    model = MLP(2, [3, 1])
    model(np.array([0.5, -1.0], np.float32))[0].backward()  # between backward() and step()
    before = [exact(p.grad()) for p in model.parameters()]
    a_waits, b_recorded, a_done = threading.Event(), threading.Event(), threading.Event()
    record, restore = checks._record, checks._restore

    def recording(root, ours):
        found = record(root, ours)
        if threading.current_thread().name == "B":
            b_recorded.set()
            a_done.wait(timeout=5)
        return found

    def restoring(root, found):
        if threading.current_thread().name == "A":
            a_waits.set()
            b_recorded.wait(timeout=2)  # never set while A holds its turn
        restore(root, found)
        if threading.current_thread().name == "A":
            a_done.set()

    monkeypatch.setattr(checks, "_record", recording)
    monkeypatch.setattr(checks, "_restore", restoring)
    results = []
    check = lambda: results.append(gradcheck(lambda v: model(v)[0], [0.3, 0.8]))  # noqa: E731
    a = threading.Thread(target=check, name="A")
    a.start()
    assert a_waits.wait(timeout=60)
    b = threading.Thread(target=check, name="B")
    b.start()
    a.join(timeout=60)
    b.join(timeout=60)
    assert len(results) == 2 and all(r.ok for r in results)
    assert [exact(p.grad()) for p in model.parameters()] == before


@pytest.mark.parametrize("where", ["inside f", "in a thread f waits for"])
def test_gradcheck_runs_inside_the_checked_function(where):
    model = MLP(2, [3, 1])
    inner = []

    def check_part():
        inner.append(gradcheck(lambda w: model(w)[0] * w[0], [0.2, 0.9]))

    def f(v):
        if where == "inside f":
            check_part()
        else:
            helper = threading.Thread(target=check_part)
            helper.start()
            helper.join()
        return model(v)[0] * v[1]

    outer = []
    # In a thread of its own, so that a check that waits on itself fails instead of hanging.
    runner = threading.Thread(target=lambda: outer.append(gradcheck(f, [0.4, -0.6])), daemon=True)
    runner.start()
    runner.join(timeout=120)
    assert not runner.is_alive(), "the check waits on itself"
    assert outer[0].ok and inner and all(r.ok for r in inner)

# Graph drawing

def neuron_graph():
    neuron = Neuron(2)
    x = [Node(2.0), Node(-1.0)]
    out = neuron(x)
    out.backward()
    w1, w2, b = neuron.parameters()
    names = {"x1": x[0], "x2": x[1], "w1": w1, "w2": w2, "b": b}
    return draw(out, names=names, parameters=neuron), out


def test_collect_orders_operands_before_results():
    a, b = Node(1.0), Node(2.0)
    c = a * b
    d = c + a
    order = collect(d)
    assert len(order) == 4 and order[-1] is d
    assert order.index(c) > order.index(a) and order.index(c) > order.index(b)


def test_dot_text_of_a_neuron():
    graph, out = neuron_graph()
    assert graph.node_count == 10
    assert graph.source.startswith("digraph quillon {\n  rankdir=LR;")
    labels = re.findall(r'label="([^\\"]+)\\n', graph.source)
    assert sorted(labels) == sorted(["x1", "x2", "w1", "w2", "b", "*", "*", "+", "+", "LeakyReLU"])
    assert len(re.findall(r"-> n\d+;", graph.source)) == 9
    fills = dict(re.findall(r'label="(\w+)\\n[^"]*", fillcolor="([^"]+)"', graph.source))
    assert fills["x1"] == "#dbe9f6" and fills["w1"] == "#fbe3d6" and fills["LeakyReLU"] == "#d8efd3"
    assert f"data {out.data():.4g}\\ngrad 1" in graph.source
    assert str(graph) == graph.source and "10 nodes" in repr(graph)


def test_unnamed_leaves_and_quotes_in_names():
    a = Node(1.0)
    y = a * 2.0
    graph = draw(y, names={'say "hi"\\': a}, rankdir="TB")
    assert 'label="say \\"hi\\"\\\\\\ndata 1' in graph.source
    assert 'label="leaf\\ndata 2' in graph.source and "rankdir=TB;" in graph.source


@pytest.mark.parametrize(
    "names, error, message",
    [
        ({1: Node(1.0)}, TypeError, "names must map strings to nodes; the name 1 is int"),
        ({("x",): Node(1.0)}, TypeError, "the name ('x',) is tuple"),
        ({"x": 1.0}, TypeError, "names must map strings to nodes; 'x' is given float"),
        ({"x\ud800y": Node(1.0)}, ValueError,
         "the name 'x\\ud800y' cannot be written as UTF-8 text: it holds a lone surrogate ('\\ud800') at 1"),
    ],
)
def test_draw_says_what_is_wrong_with_a_name(names, error, message):
    with pytest.raises(error, match=re.escape(message)):
        draw(Node(1.0) * 2.0, names=names)


def test_draw_refuses_what_is_not_a_node():
    with pytest.raises(TypeError, match="takes a Node"):
        draw(1.0)  # type: ignore[arg-type]


def test_save_dot(tmp_path):
    graph, _ = neuron_graph()
    assert graph.save(tmp_path / "g.dot").read_text() == graph.source
    with pytest.raises(ValueError, match="unknown suffix"):
        graph.save(tmp_path / "g.txt")
    with pytest.raises(ValueError, match="format must be one of"):
        graph.render("gif")


def hide_dot(monkeypatch):
    monkeypatch.setenv("PATH", str(Path(sys.executable).parent))
    assert shutil.which("dot") is None


def test_without_dot_rendering_says_what_to_install(monkeypatch, tmp_path):
    hide_dot(monkeypatch)
    graph, _ = neuron_graph()
    assert not can_render()
    with pytest.raises(GraphvizUnavailable, match=r"`dot` program was not found on the PATH.*apt-get install graphviz"):
        graph.svg()
    with pytest.raises(GraphvizUnavailable):
        graph.save(tmp_path / "g.png")
    bundle = graph._repr_mimebundle_()
    assert list(bundle) == ["text/plain"]
    assert "no picture" in bundle["text/plain"] and graph.source in bundle["text/plain"]


def fake_dot(monkeypatch, tmp_path, script):
    """Put a `dot` that runs `script` (shell) first on the PATH."""
    folder = tmp_path / "fake-bin"
    folder.mkdir()
    (folder / "dot").write_text(f"#!/bin/sh\n{script}\n")
    (folder / "dot").chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")


def test_a_render_that_takes_too_long_is_stopped(monkeypatch, tmp_path):
    fake_dot(monkeypatch, tmp_path, "exec sleep 30")
    graph, _ = neuron_graph()
    with pytest.raises(quillon.graph.RenderTimeout, match=r"longer than 0.5 s to draw 10 nodes and was stopped"):
        graph.render("svg", timeout=0.5)


def test_a_failing_dot_says_why(monkeypatch, tmp_path):
    fake_dot(monkeypatch, tmp_path, "echo 'syntax error in line 1' >&2; exit 1")
    graph, _ = neuron_graph()
    with pytest.raises(RuntimeError, match="Graphviz's dot failed: syntax error in line 1"):
        graph.render("png")


@pytest.mark.parametrize(
    "rankdir",
    ['LR; n0 [URL="javascript:alert(1)"]', 'TB; n0 [image="/etc/passwd"]', "lr", "", "LR\n", None, 1],
)
def test_draw_accepts_only_graphvizs_layout_directions(rankdir):
    with pytest.raises(ValueError, match=r"rankdir must be one of LR, TB, RL, BT, not"):
        draw(Node(1.0) * 2.0, rankdir=rankdir)


@pytest.mark.parametrize("rankdir", ["LR", "TB", "RL", "BT"])
def test_draw_takes_every_layout_direction(rankdir):
    assert f"  rankdir={rankdir};\n" in draw(Node(1.0) * 2.0, rankdir=rankdir).source


def chain(length):
    node = Node(1.0)
    for _ in range(length):
        node = node * 1.0
    return node


def test_draw_refuses_a_graph_larger_than_a_picture_and_says_how_to_draw_it():
    big = chain(600)  # 1201 nodes: the products and their number leaves
    with pytest.raises(quillon.graph.GraphTooLarge, match=r"more than 1000 nodes, .* pass max_nodes=N"):
        draw(big)
    assert draw(big, max_nodes=1201).node_count == 1201
    with pytest.raises(quillon.graph.GraphTooLarge, match="more than 1200 nodes"):
        draw(big, max_nodes=1200)
    assert draw(chain(499)).node_count == 999


def test_draw_stops_walking_a_huge_graph_at_the_limit(monkeypatch):
    huge = chain(20_000)
    real_prev = Node.prev
    calls = []

    def counted_prev(node):
        calls.append(1)
        return real_prev(node)

    monkeypatch.setattr(Node, "prev", counted_prev)
    with pytest.raises(quillon.graph.GraphTooLarge):
        draw(huge, max_nodes=50)
    assert len(calls) <= 51  # not the 40,001 nodes of the whole chain


@pytest.mark.parametrize("max_nodes", [0, -1, 2.5, True, None])
def test_draw_refuses_a_limit_that_is_no_count(max_nodes):
    with pytest.raises(ValueError, match="max_nodes must be a positive int"):
        draw(Node(1.0), max_nodes=max_nodes)


@pytest.mark.skipif(not can_render(), reason="needs Graphviz's dot")
def test_pictures_with_graphviz(tmp_path):
    graph, _ = neuron_graph()
    svg = graph.svg()
    assert svg.lstrip().startswith("<?xml") and "LeakyReLU" in svg
    assert graph.save(tmp_path / "g.png").read_bytes()[:8] == PNG_SIGNATURE
    assert graph.save(tmp_path / "g.svg").read_text() == svg
    data, metadata = graph._repr_mimebundle_()
    assert data["image/svg+xml"] == svg.replace("<svg", '<svg style="max-width: 100%; height: auto"', 1)
    png = base64.b64decode(data["image/png"])
    assert png == graph.png()
    # Shown at the SVG's size: 144 pixels per inch drawn, 96 CSS pixels per inch shown.
    assert metadata["image/png"]["width"] == round(png_size(png)[0] * 96 / 144)


# The demo

def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_png_writer_round_trip():
    pixels = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    data = _png.encode(pixels)
    assert png_size(data) == (3, 2)
    idat = data.index(b"IDAT")
    (length,) = struct.unpack(">I", data[idat - 4 : idat])
    raw = zlib.decompress(data[idat + 4 : idat + 4 + length])
    assert raw == b"\x00" + pixels[0].tobytes() + b"\x00" + pixels[1].tobytes()


def test_python_m_quillon_trains_and_draws(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "quillon", "--epochs", "3", "--seed", "2"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "150 points in two half-moons, 337 parameters, 3 epochs of SGD at lr 0.05"
    assert len([line for line in lines if re.match(r"epoch +\d/3 +loss [\d.]+ +accuracy +[\d.]+%$", line)]) == 3
    assert lines[-2] == "decision boundary written to quillon-moons.png"
    assert re.fullmatch(r"final training accuracy: [\d.]+% \([\d.]+ s\)", lines[-1])
    assert png_size((tmp_path / "quillon-moons.png").read_bytes()) == (480, 360)


def test_python_m_quillon_writes_to_out(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "quillon", "--epochs", "1", "--out", str(tmp_path / "pictures")],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "pictures" / "quillon-moons.png").is_file()
    assert not (tmp_path / "quillon-moons.png").exists()


def run_demo(*args, cwd):
    return subprocess.run([sys.executable, "-m", "quillon", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_python_m_quillon_replaces_a_symlink_instead_of_writing_through_it(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    out = tmp_path / "pictures"
    out.mkdir()
    (out / "quillon-moons.png").symlink_to(victim)
    done = run_demo("--epochs", "1", "--out", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert victim.read_text() == "keep me"
    picture = out / "quillon-moons.png"
    assert not picture.is_symlink() and png_size(picture.read_bytes()) == (480, 360)
    assert sorted(p.name for p in out.iterdir()) == ["quillon-moons.png"]  # no temporary left


@pytest.mark.parametrize(
    "make_out, message",
    [
        (lambda d: (d / "file").write_text("x") and d / "file", "exists and is not a folder"),
        (lambda d: (d / "quillon-moons.png").mkdir() or d, "quillon-moons.png is a folder"),
        (lambda d: (d / "file").write_text("x") and d / "file" / "below", "cannot make the folder"),
    ],
    ids=["a file", "the picture's name is a folder", "below a file"],
)
def test_python_m_quillon_refuses_a_bad_out_before_training(tmp_path, make_out, message):
    out = make_out(tmp_path)
    done = run_demo("--epochs", "1000", "--out", out, cwd=tmp_path)  # refused at once, or this would take long
    assert done.returncode == 2
    assert "epoch" not in done.stdout and message in done.stderr


@pytest.mark.parametrize(
    "argument, message",
    [
        (["--epochs", "-1"], "argument --epochs: epochs must be an int, 0 or more, got -1"),
        (["--epochs", "2.5"], "argument --epochs: epochs must be an int, got '2.5'"),
        (["--lr", "0"], "argument --lr: lr must be a positive finite number, got 0.0"),
        (["--lr", "nan"], "argument --lr: lr must be a positive finite number, got nan"),
        (["--lr", "1e39"], "argument --lr: lr must be a positive number finite in float32"),
        (["--lr", "fast"], "argument --lr: lr must be a number, got 'fast'"),
        (["--seed", "-1"], "argument --seed: seed must be an int, 0 or more, got -1"),
    ],
)
def test_python_m_quillon_refuses_what_training_refuses_before_anything_is_made(tmp_path, capsys, argument, message):
    from quillon.demo import main

    out = tmp_path / "pictures"
    with pytest.raises(SystemExit) as caught:
        main([*argument, "--out", str(out)])
    assert caught.value.code == 2
    captured = capsys.readouterr()
    assert message in captured.err and captured.out == ""
    assert not out.exists()


def test_python_m_quillon_seeds_the_network_and_saves_it(tmp_path, capsys):
    from quillon.demo import main, run
    from quillon.weights import load

    assert main(["--epochs", "2", "--seed", "4", "--no-progress", "--out", str(tmp_path),
                 "--save", str(tmp_path / "moons.npz")]) == 0
    printed = capsys.readouterr().out
    assert f"trained network written to {tmp_path / 'moons.npz'}" in printed
    again = run(tmp_path / "unused.png", lambda trained, path: None, epochs=2, seed=4, progress=False).model
    assert capsys.readouterr().out.splitlines()[:3] == printed.splitlines()[:3]  # the same figures
    saved = load(tmp_path / "moons.npz")
    assert [p.data() for p in saved.parameters()] == [p.data() for p in again.parameters()]


@pytest.mark.parametrize("save, message", [
    ("missing/m.npz", "missing is not a folder"),
    (".", "it is a folder"),
], ids=["no such folder", "a folder"])
def test_python_m_quillon_refuses_a_bad_save_before_training(tmp_path, save, message):
    done = run_demo("--epochs", "1000", "--save", save, cwd=tmp_path)  # refused at once, or this would take long
    assert done.returncode == 2
    assert "epoch" not in done.stdout and f"--save {save}" in done.stderr and message in done.stderr


@pytest.mark.parametrize("umask", [0o022, 0o077], ids=["umask 022", "umask 077"])
def test_the_demo_picture_is_readable_by_everyone(tmp_path, umask):
    from quillon.demo import PICTURE, main

    before = os.umask(umask)
    try:
        assert main(["--epochs", "0", "--no-progress", "--out", str(tmp_path)]) == 0
    finally:
        os.umask(before)
    assert (tmp_path / PICTURE).stat().st_mode & 0o777 == 0o644


def test_boundary_picture_colours_both_sides():
    from quillon.demo import BACKGROUND, boundary_picture

    raw, y = moons(20, seed=1)
    x, shift, scale = standardize(raw)
    model = MLP(2, [8, 1])
    train(model, x, y, epochs=30, lr=0.05, seed=1)
    image = boundary_picture(model, raw, y, shift, scale, width=120, height=90)
    assert image.shape == (90, 120, 3)
    colours = {tuple(c) for c in image.reshape(-1, 3)}
    assert BACKGROUND[1] in colours and BACKGROUND[0] in colours and (0, 0, 0) in colours
