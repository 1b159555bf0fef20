"""Draw the computation graph of one neuron, after a backward pass.

A Neuron(2) is evaluated on two inputs and backward() is run from its output.
Every node of the expression becomes a box with its name (inputs and parameters)
or operation label, its data and its grad. The graph is written as Graphviz DOT
(neuron.dot) and, when Graphviz's `dot` program is installed, rendered to
neuron.svg and neuron.png.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
from pathlib import Path

from _quillon import Neuron, Node

FILL = {"input": "#dbe9f6", "parameter": "#fbe3d6", "operation": "#eeeeee", "output": "#d8efd3"}


def collect(root: Node) -> list[Node]:
    """Every node below root, each once, operands before results."""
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
        stack.append((node, True))
        stack.extend((p, False) for p in reversed(node.prev()))
    return order


def to_dot(root: Node, names: dict[int, tuple[str, str]]) -> str:
    nodes = collect(root)  # keeps every Python object alive, so id() stays unique
    index = {id(n): i for i, n in enumerate(nodes)}
    lines = [
        "digraph neuron {",
        "  rankdir=LR;",
        '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=11];',
    ]
    for i, n in enumerate(nodes):
        name, kind = names.get(id(n), (n.op(), "output" if n is root else "operation"))
        label = f"{name}\\ndata {n.data():.4f}\\ngrad {n.grad():.4f}"
        lines.append(f'  n{i} [label="{label}", fillcolor="{FILL[kind]}"];')
    for i, n in enumerate(nodes):
        for p in n.prev():
            lines.append(f"  n{index[id(p)]} -> n{i};")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output",
                        help="directory for neuron.dot/.svg/.png (default: examples/output)")
    args = parser.parse_args()

    neuron = Neuron(2)
    x = [Node(2.0), Node(-1.0)]
    out = neuron(x)
    out.backward()

    w1, w2, b = neuron.parameters()
    names: dict[int, tuple[str, str]] = {
        id(x[0]): ("x1", "input"),
        id(x[1]): ("x2", "input"),
        id(w1): ("w1", "parameter"),
        id(w2): ("w2", "parameter"),
        id(b): ("b", "parameter"),
    }
    print("y = LeakyReLU(b + w1*x1 + w2*x2), after y.backward():")
    for label, node in (("x1", x[0]), ("x2", x[1]), ("w1", w1), ("w2", w2), ("b", b), ("y", out)):
        print(f"  {label:2} data {node.data():8.4f}  grad {node.grad():8.4f}")

    args.out.mkdir(parents=True, exist_ok=True)
    dot_file = args.out / "neuron.dot"
    dot_file.write_text(to_dot(out, names), encoding="utf-8")
    print(f"graph written to {dot_file}")

    dot = shutil.which("dot")
    if dot is None:
        print("Graphviz's `dot` was not found, so no picture was drawn; install it "
              "(Debian: apt-get install graphviz) or render the DOT file elsewhere.")
        return
    for fmt in ("svg", "png"):
        picture = dot_file.with_suffix(f".{fmt}")
        resolution = ["-Gdpi=110"] if fmt == "png" else []
        subprocess.run([dot, f"-T{fmt}", *resolution, str(dot_file), "-o", str(picture)], check=True)
        print(f"picture written to {picture}")


if __name__ == "__main__":
    main()
