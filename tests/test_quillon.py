"""The pure-Python package `quillon`: re-exports, data sets, training, gradient check,
graph drawing and the `python -m quillon` demo."""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import sys
import zlib
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest

import _quillon
import quillon
from quillon import MLP, Layer, Neuron, Node
from quillon import _png
from quillon.checks import gradcheck
from quillon.datasets import blobs, moons, sine, standardize
from quillon.graph import Graph, GraphvizUnavailable, can_render, collect, draw
from quillon.training import accuracy, predict, sample_loss, train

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
def test_classification_sets_are_labelled_minus_one_and_one(make):
    _, y = make(31, seed=1)
    assert list(y[:15]) == [-1.0] * 15 and list(y[15:]) == [1.0] * 16


def test_moons_follow_their_half_circles_without_noise():
    x, y = moons(40, noise=0.0, seed=0)
    upper, lower = x[y < 0], x[y > 0]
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


# Training

def test_sample_loss_sums_squared_errors():
    loss = sample_loss([Node(1.0), Node(-2.0)], [0.5, 1.0])
    assert loss.data() == pytest.approx(0.25 + 9.0)
    assert sample_loss([Node(3.0)], 1.0).data() == pytest.approx(4.0)
    with pytest.raises(ValueError, match="2 outputs but 1 targets"):
        sample_loss([Node(1.0), Node(2.0)], [1.0])


def test_train_returns_one_falling_loss_per_epoch():
    x, y = blobs(60, seed=3)
    model = MLP(2, [8, 1])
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


@pytest.mark.parametrize(
    "x, y, epochs, message",
    [
        (np.zeros(4), np.zeros(4), 1, "2 dimensions"),
        (np.zeros((4, 2)), np.zeros(3), 1, "4 samples in x but 3 in y"),
        (np.zeros((0, 2)), np.zeros(0), 1, "no samples"),
        (np.zeros((4, 2)), np.zeros(4), -1, "epochs must be 0 or more"),
    ],
)
def test_train_refuses_bad_data(x, y, epochs, message):
    with pytest.raises(ValueError, match=message):
        train(MLP(2, [1]), x, y, epochs=epochs, lr=0.01)


def test_predict_and_accuracy():
    model = MLP(2, [1])
    x = np.array([[0.5, -1.0], [2.0, 0.25]], dtype=np.float32)
    out = predict(model, x)
    assert out.shape == (2,)
    assert list(out) == [np.float32(model(row)[0].data()) for row in x]
    signs = np.where(out > 0, 1.0, -1.0)
    assert accuracy(model, x, signs) == (1.0 if np.all(out != 0) else accuracy(model, x, signs))
    with pytest.raises(ValueError, match="one output"):
        accuracy(MLP(2, [2]), x, signs)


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


def test_gradcheck_finds_a_wrong_gradient():
    def wrong(v):
        # The engine computes x*x (gradient 2x), the double evaluation 3x: they disagree.
        return v[0] * v[0] if isinstance(v[0], Node) else v[0] * 3.0

    result = gradcheck(wrong, [2.0])
    assert not result.ok
    assert result.analytic == [4.0] and result.numeric[0] == pytest.approx(3.0)
    assert result.worst_relative_error == pytest.approx(0.25)
    assert "FAILED" in str(result)


def test_gradcheck_refuses_what_is_not_a_node_function():
    with pytest.raises(TypeError, match="must return a Node"):
        gradcheck(lambda v: 1.0, [1.0])  # type: ignore[arg-type, return-value]
    neuron = Neuron(1)
    with pytest.raises(TypeError):
        gradcheck(lambda v: neuron(v), [1.0])  # the network classes take real nodes only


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
    pytest.importorskip("graphviz")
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


def test_without_the_graphviz_package_rendering_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "graphviz", None)
    graph, _ = neuron_graph()
    assert not can_render()
    with pytest.raises(GraphvizUnavailable, match=r"pip install 'quillon\[graph\]'"):
        graph.render("png")


@pytest.mark.skipif(not can_render(), reason="needs Graphviz's dot and the graphviz package")
def test_pictures_with_graphviz(tmp_path):
    graph, _ = neuron_graph()
    svg = graph.svg()
    assert svg.lstrip().startswith("<?xml") and "LeakyReLU" in svg
    assert graph.save(tmp_path / "g.png").read_bytes()[:8] == PNG_SIGNATURE
    assert graph.save(tmp_path / "g.svg").read_text() == svg
    assert graph._repr_mimebundle_()["image/svg+xml"] == svg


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


def test_boundary_picture_colours_both_sides():
    from quillon.demo import BACKGROUND, boundary_picture

    raw, y = moons(20, seed=1)
    x, shift, scale = standardize(raw)
    model = MLP(2, [8, 1])
    train(model, x, y, epochs=30, lr=0.05, seed=1)
    image = boundary_picture(model, raw, y, shift, scale, width=120, height=90)
    assert image.shape == (90, 120, 3)
    colours = {tuple(c) for c in image.reshape(-1, 3)}
    assert BACKGROUND[1] in colours and BACKGROUND[-1] in colours and (0, 0, 0) in colours
