"""quillon.graph's labels, colours, highlights and resolutions: what a picture says about
each node and edge."""

from __future__ import annotations

import re

import numpy as np
import pytest

from quillon import Layer, MLP, Neuron, Node
from quillon.graph import FILL, _png_size, can_render, draw, parameter_names
from quillon.weights import get, seeded

needs_dot = pytest.mark.skipif(not can_render(), reason="needs Graphviz's dot")


def boxes(source: str) -> dict[str, str]:
    """Each box's first label line, with the rest of its attributes."""
    return dict(re.findall(r'label="([^"\\]*(?:\\.[^"\\]*)*?)\\ndata [^"]*", (.*)\];', source))


def edges(source: str) -> list[tuple[str, str, str]]:
    """(operand's box, result's box, edge attributes) for every arrow."""
    ids = dict(re.findall(r'  (n\d+) \[label="([^"\\]*(?:\\.[^"\\]*)*?)\\n', source))
    return [(ids[a], ids[b], attrs) for a, b, attrs in re.findall(r"  (n\d+) -> (n\d+)(?: \[(.*)\])?;", source)]


def test_a_named_result_shows_its_name_and_its_operation():
    x = Node(-1.0)
    y = (x * 2.0).relu()
    found = boxes(draw(y, names={"y": y, "x": x}).source)
    assert "y (LeakyReLU)" in found and "x" in found and "*" in found


@pytest.mark.parametrize("make, wanted", [
    (lambda a, b: a ** b, [("a", "y (pow)", 'label="base"'), ("b", "y (pow)", 'label="exponent"')]),
    (lambda a, b: b ** a, [("b", "y (pow)", 'label="base"'), ("a", "y (pow)", 'label="exponent"')]),
    (lambda a, b: a ** a, [("a", "y (pow)", 'label="base"'), ("a", "y (pow)", 'label="exponent"')]),
    (lambda a, b: a ** 2, [("a", "y (pow)", "")]),  # a number exponent is no operand
    (lambda a, b: a * b, [("a", "y (*)", ""), ("b", "y (*)", "")]),
], ids=["a ** b", "b ** a", "a ** a", "a ** 2", "a * b"])
def test_a_powers_edges_say_which_is_the_base_and_which_the_exponent(make, wanted):
    a, b = Node(2.0), Node(3.0)
    y = make(a, b)
    assert edges(draw(y, names={"a": a, "b": b, "y": y}).source) == wanted


def test_leaves_not_given_as_inputs_are_constants():
    x, w = Node(0.5), Node(2.0)
    y = w * x + 1.0
    given = boxes(draw(y, names={"x": x, "w": w}, parameters=[w], inputs=[x]).source)
    assert given["x"] == f'fillcolor="{FILL["input"]}"' and given["w"] == f'fillcolor="{FILL["parameter"]}"'
    assert given["const"] == f'fillcolor="{FILL["constant"]}", style="rounded,filled,dashed"'
    # Without inputs, every leaf that is no parameter is drawn as an input, as before.
    plain = boxes(draw(y, names={"x": x}).source)
    assert plain["leaf"] == plain["x"] == f'fillcolor="{FILL["input"]}"'


@pytest.mark.parametrize("make, first, last", [
    (lambda: Neuron(3), "w[0]", "b"),
    (lambda: Layer(2, 3), "w[0,0]", "b[2]"),
    (lambda: seeded(2, [3, 2], seed=1), "w1[0,0]", "b2[1]"),
], ids=["Neuron", "Layer", "MLP"])
def test_parameter_names_come_in_parameters_order(make, first, last):
    model = make()
    names = parameter_names(model)
    assert list(names.values()) == model.parameters()
    assert (next(iter(names)), list(names)[-1]) == (first, last)


def test_a_networks_names_index_its_weights_as_get_does():
    model = seeded(3, [4, 2], seed=9)
    names = parameter_names(model)
    for layer, (weights, biases) in enumerate(get(model), start=1):
        for j, i in np.ndindex(weights.shape):
            assert names[f"w{layer}[{j},{i}]"].data() == weights[j, i]
        for j in range(len(biases)):
            assert names[f"b{layer}[{j}]"].data() == biases[j]


def test_draw_names_a_networks_parameters_unless_names_does():
    model = seeded(2, [2, 1], seed=3)
    x = [Node(1.0), Node(-1.0)]
    out = model(x)[0]
    w = parameter_names(model)["w2[0,1]"]
    found = boxes(draw(out, names={"x1": x[0], "mine": w}, parameters=model).source)
    assert "w1[1,0]" in found and "b2[0]" in found and "mine" in found and "w2[0,1]" not in found
    assert "param" not in found


def test_a_subclass_is_named_by_its_class_and_only_a_network_is_taken():
    class Wider(MLP):
        def parameters(self):
            return super().parameters() + [Node(1.0)]

    model = Wider(2, [2, 1])
    assert list(parameter_names(model).values()) == MLP.parameters(model)
    with pytest.raises(TypeError, match="takes a Neuron, Layer or MLP, not Node"):
        parameter_names(Node(1.0))  # type: ignore[arg-type]


def test_highlighted_nodes_and_edges_are_red():
    a, b = Node(2.0), Node(3.0)
    c = a * b
    d = c + a
    source = draw(d, names={"a": a, "b": b, "c": c, "d": d}, highlight=[c, (a, d)]).source
    assert boxes(source)["c (*)"].endswith('color="#d62728", penwidth=3')
    assert [(x, y) for x, y, attrs in edges(source) if "#d62728" in attrs] == [("a", "d (+)")]
    assert draw(d, highlight=c).source.count("#d62728") == 1  # one node alone
    assert draw(d, highlight=(a, c)).source.count("#d62728") == 1  # one edge alone


@pytest.mark.parametrize("highlight, error, message", [
    ([Node(1.0)], ValueError, "is not in this graph"),
    ([(Node(1.0), Node(2.0))], ValueError, "there is no edge from"),
    ("x", TypeError, "highlight takes nodes and (operand, result) pairs of nodes, not 'x'"),
    ([(1, 2)], TypeError, "not (1, 2)"),
], ids=["node elsewhere", "no such edge", "a string", "numbers"])
def test_what_highlight_refuses(highlight, error, message):
    a = Node(1.0)
    with pytest.raises(error, match=re.escape(message)):
        draw(a * 2.0, highlight=highlight)


def test_an_edge_must_go_from_an_operand_to_its_result():
    a, b = Node(1.0), Node(2.0)
    c = a * b
    with pytest.raises(ValueError, match="no edge"):
        draw(c + 1.0, highlight=[(c, a)])  # the wrong way round


@pytest.mark.parametrize("format, dpi, message", [
    ("svg", 144, "dpi is the resolution of a PNG; svg is drawn in lines"),
    ("pdf", 72, "dpi is the resolution of a PNG; pdf is drawn in lines"),
    ("png", 0, "dpi must be a number above 0 and at most 1200, not 0"),
    ("png", 5000, "not 5000"),
    ("png", True, "not True"),
    ("png", "144", "not '144'"),
])
def test_a_resolution_that_is_refused(format, dpi, message):
    graph = draw(Node(1.0) * 2.0)
    with pytest.raises(ValueError, match=re.escape(message)):
        graph.render(format, dpi=dpi)


@needs_dot
def test_a_png_has_the_resolution_asked_for(tmp_path):
    a, b = Node(1.5), Node(-2.0)
    graph = draw((a * b + a ** 2).relu(), names={"a": a, "b": b})
    width, height = _png_size(graph.render("png", dpi=72))
    assert _png_size(graph.png()) == (2 * width, 2 * height)  # 144 unless given
    assert _png_size(graph.save(tmp_path / "g.png", dpi=216).read_bytes()) == (3 * width, 3 * height)


@needs_dot
def test_the_notebooks_svg_shrinks_to_the_width_it_is_given():
    graph = draw(Node(1.0) * 2.0)
    data, _ = graph._repr_mimebundle_()
    svg = data["image/svg+xml"]
    assert re.search(r'<svg style="max-width: 100%; height: auto" width="\d+pt" height="\d+pt"\s+viewBox=', svg)
