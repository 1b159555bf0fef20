"""Draw the expression graph below any node.

``draw(root)`` walks every node that ``root`` was computed from and returns a
:class:`Graph`: its DOT text (Graphviz's graph language) is always there, with one box per
node showing its name or operation, its data and its gradient. Rendering to SVG or PNG
runs Graphviz's ``dot`` program, a system package; when it is missing, rendering raises
:class:`GraphvizUnavailable` with what to install, while the DOT text still works. In
Jupyter a :class:`Graph` shows itself as a picture, or as its DOT text with that message.

A picture of more than a thousand boxes shows nothing readable and takes ``dot`` long
to lay out, so ``draw`` refuses graphs of more than ``max_nodes`` nodes (1000 unless
given), and a render that takes longer than ``timeout`` seconds is stopped.
"""

from __future__ import annotations

import shutil
import subprocess
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

from _quillon import Module, Node

__all__ = ["Graph", "GraphTooLarge", "GraphvizUnavailable", "RenderTimeout", "can_render", "collect", "draw"]

FILL = {"input": "#dbe9f6", "parameter": "#fbe3d6", "operation": "#eeeeee", "output": "#d8efd3"}
FORMATS = ("svg", "png", "pdf")
RANKDIRS = ("LR", "TB", "RL", "BT")  # Graphviz's four layout directions
MAX_NODES = 1000  # the graph of MLP(2, [16, 16, 1]) has 980; dot lays it out in under a second
RENDER_TIMEOUT = 30.0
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


def _number(x: float) -> str:
    return f"{x:.4g}"


def draw(
    root: Node,
    names: Mapping[str, Node] | None = None,
    parameters: Module | Iterable[Node] = (),
    *,
    rankdir: str = "LR",
    max_nodes: int = MAX_NODES,
) -> Graph:
    """The graph of ``root``: one box per node, arrows from operands to results.

    ``names`` labels chosen nodes (``{"x1": x1, "w1": w1}``); other nodes show their
    operation (``+``, ``*``, ``pow``, ``neg``, ``LeakyReLU``) or, for a leaf, ``param`` or
    ``leaf``.
    Leaves listed in ``parameters`` (a network, or nodes) are coloured as parameters,
    other leaves as inputs; ``root`` is coloured as the output. ``rankdir`` is one of
    Graphviz's layout directions: ``"LR"`` (left to right), ``"TB"`` (top to bottom),
    ``"RL"`` or ``"BT"``.

    A graph of more than ``max_nodes`` nodes raises :class:`GraphTooLarge`, found without
    walking all of it.
    """
    if not isinstance(root, Node):
        raise TypeError(f"draw() takes a Node, not {type(root).__name__}")
    # Written into the DOT text as it is, so only Graphviz's own names may pass.
    if not isinstance(rankdir, str) or rankdir not in RANKDIRS:
        raise ValueError(f"rankdir must be one of {', '.join(RANKDIRS)}, not {rankdir!r}")
    if isinstance(max_nodes, bool) or not isinstance(max_nodes, int) or max_nodes < 1:
        raise ValueError(f"max_nodes must be a positive int, not {max_nodes!r}")
    nodes = collect(root, max_nodes)  # holds every Python object, so id() stays unique meanwhile
    index = {id(n): i for i, n in enumerate(nodes)}
    label_of = {id(node): name for name, node in (names or {}).items()}
    params = parameters.parameters() if isinstance(parameters, Module) else list(parameters)
    param_ids = {id(p) for p in params}
    lines = [
        "digraph quillon {",
        f"  rankdir={rankdir};",
        '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=11];',
    ]
    for i, n in enumerate(nodes):
        leaf = not n.op()
        if n is root:
            kind = "output"
        elif leaf:
            kind = "parameter" if id(n) in param_ids else "input"
        else:
            kind = "operation"
        name = label_of.get(id(n)) or n.op() or ("param" if kind == "parameter" else "leaf")
        # Three lines; \n inside a quoted DOT string is Graphviz's own line break.
        label = f"{_escape_label(name)}\\ndata {_number(n.data())}\\ngrad {_number(n.grad())}"
        lines.append(f'  n{i} [label="{label}", fillcolor="{FILL[kind]}"];')
    for i, n in enumerate(nodes):
        for p in n.prev():
            lines.append(f"  n{index[id(p)]} -> n{i};")
    lines.append("}")
    return Graph("\n".join(lines) + "\n", len(nodes))


def _escape_label(name: str) -> str:
    return _quote(name)[1:-1]


def can_render() -> bool:
    """Whether SVG and PNG can be drawn here: Graphviz's ``dot`` is on the PATH."""
    return shutil.which("dot") is not None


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

    def render(self, format: str = "svg", *, timeout: float = RENDER_TIMEOUT) -> bytes:
        """The picture in ``format`` (``svg``, ``png`` or ``pdf``), drawn by Graphviz's ``dot``.

        Raises :class:`GraphvizUnavailable` when ``dot`` is missing, and :class:`RenderTimeout`
        when it has not finished after ``timeout`` seconds (it is stopped then).
        """
        if format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
        dot = shutil.which("dot")
        if dot is None:
            raise GraphvizUnavailable(f"Graphviz's `dot` program was not found on the PATH: {INSTALL_HINT}")
        try:
            done = subprocess.run([dot, f"-T{format}"], input=self.source.encode("utf-8"),
                                  capture_output=True, timeout=timeout)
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

    def save(self, path: str | Path) -> Path:
        """Write the graph to ``path``; its suffix picks the form: ``.dot`` or ``.gv`` for
        DOT text, ``.svg``, ``.png`` or ``.pdf`` for a picture (which needs Graphviz)."""
        target = Path(path)
        suffix = target.suffix.lower().lstrip(".")
        if suffix in ("dot", "gv"):
            target.write_text(self.source, encoding="utf-8")
        elif suffix in FORMATS:
            target.write_bytes(self.render(suffix))
        else:
            raise ValueError(f"unknown suffix {target.suffix!r}: use .dot, .gv, .svg, .png or .pdf")
        return target

    def _repr_mimebundle_(self, include: Any = None, exclude: Any = None) -> dict[str, str]:
        """Jupyter's display hook: the SVG picture, or the DOT text with what is missing."""
        try:
            return {"image/svg+xml": self.svg(), "text/plain": repr(self)}
        except (GraphvizUnavailable, RenderTimeout) as e:
            return {"text/plain": f"{repr(self)}\n(no picture: {e})\n\n{self.source}"}
