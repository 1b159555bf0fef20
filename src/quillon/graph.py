"""Draw the expression graph below any node.

``draw(root)`` walks every node that ``root`` was computed from and returns a
:class:`Graph`: its DOT text (Graphviz's graph language) is always there, with one box per
node showing its name and operation, its data and its gradient. Rendering to SVG or PNG
runs Graphviz's ``dot`` program, a system package; when it is missing, rendering raises
:class:`GraphvizUnavailable` with what to install, while the DOT text still works.

In Jupyter a :class:`Graph` shows itself as a picture: it offers both SVG and PNG, so that
a notebook opened without being trusted (which shows no SVG) still shows the PNG, and
both shrink to the width of the notebook when the graph is wider. Without Graphviz it
shows its DOT text with what to install.

A picture of more than a thousand boxes shows nothing readable and takes ``dot`` long
to lay out, so ``draw`` refuses graphs of more than ``max_nodes`` nodes (1000 unless
given), and a render that takes longer than ``timeout`` seconds is stopped.
"""

from __future__ import annotations

import base64
import re
import shutil
import struct
import subprocess
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

from _quillon import MLP, Layer, Module, Neuron, Node

__all__ = [
    "Graph",
    "GraphTooLarge",
    "GraphvizUnavailable",
    "RenderTimeout",
    "can_render",
    "collect",
    "draw",
    "parameter_names",
]

FILL = {"input": "#dbe9f6", "parameter": "#fbe3d6", "operation": "#eeeeee", "output": "#d8efd3",
        "constant": "#ffffff"}
HIGHLIGHT = "#d62728"
FORMATS = ("svg", "png", "pdf")
RANKDIRS = ("LR", "TB", "RL", "BT")  # Graphviz's four layout directions
MAX_NODES = 1000  # the graph of MLP(2, [16, 16, 1]) has 980; dot lays it out in under a second
RENDER_TIMEOUT = 30.0
PNG_DPI = 144  # twice the screen's 72 points per inch: sharp on a projector and a HiDPI screen
MAX_DPI = 1200  # beyond print quality; a larger bitmap is only memory
CSS_PX_PER_INCH = 96
INSTALL_HINT = (
    "install Graphviz (Debian/Ubuntu: apt-get install graphviz; macOS: brew install graphviz; "
    "conda: conda install graphviz) so that `dot` is on the PATH, or paste the DOT text "
    "into any Graphviz viewer"
)


class GraphvizUnavailable(RuntimeError):
    """Rendering needs Graphviz's ``dot`` program."""


class GraphTooLarge(ValueError):
    """The graph has more nodes than ``draw`` was allowed to draw."""


class RenderTimeout(RuntimeError):
    """Graphviz did not finish the picture within the time allowed."""


def collect(root: Node, limit: int | None = None) -> list[Node]:
    """Every node below ``root`` (and ``root`` itself), each once, operands before results.

    The order is the reverse pass's, reversed: a depth-first post-order taking each node's
    operands in ``prev()`` order (see :func:`quillon.backprop.order`).

    With ``limit``, raises :class:`GraphTooLarge` as soon as more than ``limit`` nodes are
    found, without walking the rest of the graph.
    """
    seen: set[int] = set()
    order: list[Node] = []
    stack: list[tuple[Node, bool]] = [(root, False)]
    while stack:
        node, expanded = stack.pop()
        if expanded:
            order.append(node)
            continue
        if id(node) in seen:
            continue
        seen.add(id(node))
        if limit is not None and len(seen) > limit:
            raise GraphTooLarge(
                f"the graph below this node has more than {limit} nodes, more than a picture can show; "
                f"draw a smaller part of it, or pass max_nodes=N (at least its number of nodes) to draw it "
                f"anyway (laying out a few thousand nodes takes Graphviz minutes)"
            )
        stack.append((node, True))
        stack.extend((p, False) for p in reversed(node.prev()))
    return order


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _number(x: float | None) -> str:
    return "?" if x is None else f"{x:.4g}"


def parameter_names(model: Module) -> dict[str, Node]:
    """Every parameter of ``model`` by name, as :func:`draw` labels them when given the model.

    In an ``MLP``, ``w2[j,i]`` is the weight by which neuron ``j`` of the second layer
    multiplies its input ``i``, and ``b2[j]`` that neuron's bias: layers count from 1, the
    input being layer 0 as in a textbook's ``W[1]``, while neurons and inputs count from 0
    as NumPy's indices do, so that ``w2[j,i]`` is ``quillon.weights.get(model)[1][0][j, i]``.
    A ``Layer`` names its parameters ``w[j,i]`` and ``b[j]``, a ``Neuron`` ``w[i]`` and ``b``.
    The names come in ``parameters()`` order: the class's own, which a subclass's
    ``parameters`` does not change.
    """
    if not isinstance(model, (Neuron, Layer, MLP)):
        raise TypeError(f"parameter_names() takes a Neuron, Layer or MLP, not {type(model).__name__}")
    params = Module.parameters(model)
    labels: list[str] = []
    if isinstance(model, Neuron):
        labels = [f"w[{i}]" for i in range(len(params) - 1)] + ["b"]
    elif isinstance(model, Layer):
        for j in range(Layer.size(model)):
            labels += [f"w[{j},{i}]" for i in range(Layer.input_size(model, j))] + [f"b[{j}]"]
    else:
        from .weights import _shape  # the sizes of its layers, read from the network

        for layer, (inputs, outputs) in enumerate(_shape(model), start=1):
            for j in range(outputs):
                labels += [f"w{layer}[{j},{i}]" for i in range(inputs)] + [f"b{layer}[{j}]"]
    return dict(zip(labels, params))


def draw(
    root: Node,
    names: Mapping[str, Node] | None = None,
    parameters: Module | Iterable[Node] = (),
    *,
    inputs: Iterable[Node] | None = None,
    highlight: Iterable[Node | tuple[Node, Node]] = (),
    rankdir: str = "LR",
    max_nodes: int = MAX_NODES,
) -> Graph:
    """The graph of ``root``: one box per node, arrows from operands to results.

    Each box shows the node's name and operation, its data and its gradient. ``names``
    labels chosen nodes (``{"x1": x1, "w1": w1}``: strings that UTF-8 can write, else
    ``TypeError`` or ``ValueError``); a named result shows its operation beside the name
    (``y (LeakyReLU)``), an unnamed one its operation alone (``+``, ``*``, ``pow``, ``neg``,
    ``LeakyReLU``). The two arrows into a power with a ``Node`` exponent say which operand
    is the ``base`` and which the ``exponent``; a number exponent is kept inside its node,
    which shows its value only.

    Leaves listed in ``parameters`` (a network, or nodes) are coloured as parameters (orange).
    Given a network, its weights and biases are also named by layer, neuron and input, as
    :func:`parameter_names` gives them (``w1[0,1]``, ``b1[0]``), unless ``names`` names them.
    Leaves listed in ``inputs`` are coloured as inputs (blue) and every other leaf is drawn
    as a constant (white, dashed: the numbers that met a node, ``Node(1.0)``); without
    ``inputs``, every leaf that is no parameter counts as an input. ``root`` is coloured as
    the output (green). Unnamed leaves read ``param``, ``input``, ``const``, or ``leaf``
    when no ``inputs`` were given.

    ``highlight`` marks nodes, and edges given as ``(operand, result)`` pairs, in red; each
    must be in the graph (``ValueError`` otherwise). ``rankdir`` is one of Graphviz's layout
    directions: ``"LR"`` (left to right), ``"TB"`` (top to bottom), ``"RL"`` or ``"BT"``.

    A graph of more than ``max_nodes`` nodes raises :class:`GraphTooLarge`, found without
    walking all of it.
    """
    return _draw(root, names, parameters, inputs=inputs, highlight=highlight, rankdir=rankdir,
                 max_nodes=max_nodes)


def _draw(
    root: Node,
    names: Mapping[str, Node] | None,
    parameters: Module | Iterable[Node],
    *,
    inputs: Iterable[Node] | None,
    highlight: Iterable[Node | tuple[Node, Node]],
    rankdir: str,
    max_nodes: int,
    gradients: Mapping[int, float | None] | None = None,
) -> Graph:
    """``draw``, with the gradients of ``gradients`` (by ``id``; None shows as ``?``) shown in
    place of the nodes' own: the reverse pass's pictures show gradients as they stand."""
    if not isinstance(root, Node):
        raise TypeError(f"draw() takes a Node, not {type(root).__name__}")
    # Written into the DOT text as it is, so only Graphviz's own names may pass.
    if not isinstance(rankdir, str) or rankdir not in RANKDIRS:
        raise ValueError(f"rankdir must be one of {', '.join(RANKDIRS)}, not {rankdir!r}")
    if isinstance(max_nodes, bool) or not isinstance(max_nodes, int) or max_nodes < 1:
        raise ValueError(f"max_nodes must be a positive int, not {max_nodes!r}")
    nodes = collect(root, max_nodes)  # holds every Python object, so id() stays unique meanwhile
    index = {id(n): i for i, n in enumerate(nodes)}
    label_of: dict[int, str] = {}
    if isinstance(parameters, Module):
        label_of.update((id(node), name) for name, node in parameter_names(parameters).items())
        params = Module.parameters(parameters)
    else:
        params = _nodes("parameters", parameters)
    label_of.update((id(node), _checked_name(name, node)) for name, node in (names or {}).items())
    param_ids = {id(p) for p in params}
    input_ids = None if inputs is None else {id(n) for n in _nodes("inputs", inputs)}
    marked_nodes, marked_edges = _highlights(highlight, index, nodes)
    lines = [
        "digraph quillon {",
        f"  rankdir={rankdir};",
        '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=11];',
        '  edge [fontname="Helvetica", fontsize=9];',
    ]
    for i, n in enumerate(nodes):
        op = n.op()
        if n is root:
            kind = "output"
        elif op:
            kind = "operation"
        elif id(n) in param_ids:
            kind = "parameter"
        elif input_ids is None or id(n) in input_ids:
            kind = "input"
        else:
            kind = "constant"
        name = label_of.get(id(n))
        if name is None:
            default = {"parameter": "param", "constant": "const"}.get(kind, "leaf" if input_ids is None else "input")
            title = op or default
        else:
            title = f"{name} ({op})" if op else name
        grad = n.grad() if gradients is None else gradients.get(id(n), n.grad())
        # Three lines; \n inside a quoted DOT string is Graphviz's own line break.
        label = f"{_escape_label(title)}\\ndata {_number(n.data())}\\ngrad {_number(grad)}"
        attributes = [f'label="{label}"', f'fillcolor="{FILL[kind]}"']
        if kind == "constant":
            attributes.append('style="rounded,filled,dashed"')
        if id(n) in marked_nodes:
            attributes += [f'color="{HIGHLIGHT}"', "penwidth=3"]
        lines.append(f"  n{i} [{', '.join(attributes)}];")
    for i, n in enumerate(nodes):
        operands = n.prev()
        # Only a Node exponent is an operand: a number exponent is kept inside its node.
        roles = ["base", "exponent"] if n.op() == "pow" and len(operands) == 2 else [None] * len(operands)
        for p, role in zip(operands, roles):
            attributes = [] if role is None else [f'label="{role}"']
            if (id(p), id(n)) in marked_edges:
                attributes += [f'color="{HIGHLIGHT}"', "penwidth=2.5"]
            suffix = f" [{', '.join(attributes)}]" if attributes else ""
            lines.append(f"  n{index[id(p)]} -> n{i}{suffix};")
    lines.append("}")
    return Graph("\n".join(lines) + "\n", len(nodes))


def _nodes(what: str, given: Iterable[Node]) -> list[Node]:
    try:
        found = list(given)
    except TypeError:
        raise TypeError(f"{what} must be a network or nodes, not {type(given).__name__}") from None
    for item in found:
        if not isinstance(item, Node):
            raise TypeError(f"{what} must hold nodes, not {type(item).__name__}")
    return found


def _highlights(given: Iterable[Node | tuple[Node, Node]], index: Mapping[int, int],
                nodes: list[Node]) -> tuple[set[int], set[tuple[int, int]]]:
    """The ids of the nodes and (operand, result) pairs of ids of the edges to mark."""
    marked: set[int] = set()
    edges: set[tuple[int, int]] = set()
    one = isinstance(given, Node) or (isinstance(given, tuple) and len(given) == 2
                                      and all(isinstance(x, Node) for x in given))
    items: list[Any] = [given] if one else list(given)  # one node or one edge, or several
    for item in items:
        if isinstance(item, Node):
            if id(item) not in index:
                raise ValueError(f"highlight: {item!r} is not in this graph")
            marked.add(id(item))
        elif isinstance(item, tuple) and len(item) == 2 and all(isinstance(x, Node) for x in item):
            operand, result = item
            if id(result) not in index or not any(p is operand for p in nodes[index[id(result)]].prev()):
                raise ValueError(f"highlight: there is no edge from {operand!r} to {result!r} in this graph")
            edges.add((id(operand), id(result)))
        else:
            raise TypeError(f"highlight takes nodes and (operand, result) pairs of nodes, not {item!r}")
    return marked, edges


def _checked_name(name: object, node: object) -> str:
    """A name of ``names`` that can label a box: text that UTF-8 can write, given to a Node."""
    if not isinstance(name, str):
        raise TypeError(f"names must map strings to nodes; the name {name!r} is {type(name).__name__}")
    if not isinstance(node, Node):
        raise TypeError(f"names must map strings to nodes; {name!r} is given {type(node).__name__}")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"the name {name!r} cannot be written as UTF-8 text: it holds a lone surrogate "
                         f"({name[e.start]!r}) at {e.start}") from None
    return name


def _escape_label(name: str) -> str:
    return _quote(name)[1:-1]


def can_render() -> bool:
    """Whether SVG and PNG can be drawn here: Graphviz's ``dot`` is on the PATH."""
    return shutil.which("dot") is not None


def _checked_dpi(format: str, dpi: object) -> float | None:
    if dpi is None:
        return PNG_DPI if format == "png" else None
    if format != "png":
        raise ValueError(f"dpi is the resolution of a PNG; {format} is drawn in lines, at any size")
    if isinstance(dpi, bool) or not isinstance(dpi, (int, float)) or not 0 < dpi <= MAX_DPI:
        raise ValueError(f"dpi must be a number above 0 and at most {MAX_DPI}, not {dpi!r}")
    return float(dpi)


def _png_size(data: bytes) -> tuple[int, int]:
    """Width and height in pixels of PNG bytes, read from their header."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not PNG data")
    width, height = struct.unpack(">II", data[16:24])
    return int(width), int(height)


class Graph:
    """A drawn expression graph: DOT text, and pictures through Graphviz."""

    def __init__(self, source: str, node_count: int) -> None:
        self.source = source
        """The graph in Graphviz's DOT language."""
        self.node_count = node_count

    def __str__(self) -> str:
        return self.source

    def __repr__(self) -> str:
        return f"<quillon.graph.Graph of {self.node_count} nodes>"

    def render(self, format: str = "svg", *, dpi: float | None = None, timeout: float = RENDER_TIMEOUT) -> bytes:
        """The picture in ``format`` (``svg``, ``png`` or ``pdf``), drawn by Graphviz's ``dot``.

        A PNG has ``dpi`` pixels per inch of the layout (144 unless given, twice a screen's
        72, at most 1200): a box of the graph is about an inch wide, so a graph of six nodes
        is about 970 pixels wide at 144. SVG and PDF are drawn in lines and take no ``dpi``.

        Raises :class:`GraphvizUnavailable` when ``dot`` is missing, and :class:`RenderTimeout`
        when it has not finished after ``timeout`` seconds (it is stopped then).
        """
        if format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
        resolution = _checked_dpi(format, dpi)
        dot = shutil.which("dot")
        if dot is None:
            raise GraphvizUnavailable(f"Graphviz's `dot` program was not found on the PATH: {INSTALL_HINT}")
        command = [dot, f"-T{format}"] + ([] if resolution is None else [f"-Gdpi={resolution:g}"])
        try:
            done = subprocess.run(command, input=self.source.encode("utf-8"), capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise RenderTimeout(
                f"Graphviz took longer than {timeout:g} s to draw {self.node_count} nodes and was stopped; "
                f"pass a longer timeout to render(), or save the DOT text (.save('graph.dot')) and run dot yourself"
            ) from e
        if done.returncode != 0:
            raise RuntimeError(f"Graphviz's dot failed: {done.stderr.decode('utf-8', 'replace').strip()}")
        return done.stdout

    def svg(self) -> str:
        """The picture as SVG text."""
        return self.render("svg").decode("utf-8")

    def png(self, dpi: float | None = None) -> bytes:
        """The picture as PNG bytes, at ``dpi`` pixels per inch (144 unless given)."""
        return self.render("png", dpi=dpi)

    def save(self, path: str | Path, *, dpi: float | None = None) -> Path:
        """Write the graph to ``path``; its suffix picks the form: ``.dot`` or ``.gv`` for
        DOT text, ``.svg``, ``.png`` or ``.pdf`` for a picture (which needs Graphviz).
        ``dpi`` is a PNG's resolution, as for :meth:`render`."""
        target = Path(path)
        suffix = target.suffix.lower().lstrip(".")
        if suffix in ("dot", "gv"):
            if dpi is not None:
                _checked_dpi("dot", dpi)
            target.write_text(self.source, encoding="utf-8")
        elif suffix in FORMATS:
            target.write_bytes(self.render(suffix, dpi=dpi))
        else:
            raise ValueError(f"unknown suffix {target.suffix!r}: use .dot, .gv, .svg, .png or .pdf")
        return target

    def _repr_mimebundle_(self, include: Any = None,
                          exclude: Any = None) -> dict[str, str] | tuple[dict[str, str], dict[str, Any]]:
        """Jupyter's display hook: the picture as SVG and as PNG, each no wider than the
        notebook, or the DOT text with what is missing."""
        try:
            svg = self.svg()
            png = self.png()
        except (GraphvizUnavailable, RenderTimeout) as e:
            return {"text/plain": f"{repr(self)}\n(no picture: {e})\n\n{self.source}"}
        width, height = _png_size(png)
        scale = CSS_PX_PER_INCH / PNG_DPI  # shown at the size of the SVG, sharp on a HiDPI screen
        data = {
            "image/svg+xml": _fit_to_width(svg),
            "image/png": base64.b64encode(png).decode("ascii"),
            "text/plain": repr(self),
        }
        return data, {"image/png": {"width": round(width * scale), "height": round(height * scale)}}


_SVG_ROOT = re.compile(r"<svg\b")


def _fit_to_width(svg: str) -> str:
    """The SVG at its own size, shrunk to the width of what holds it when it is wider
    (its viewBox keeps the proportions)."""
    return _SVG_ROOT.sub('<svg style="max-width: 100%; height: auto"', svg, count=1)
