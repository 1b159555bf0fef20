"""Draw the computation graph of one neuron, after a backward pass.

A Neuron(2) is evaluated on two inputs and backward() is run from its output.
quillon.graph.draw turns every node of the expression into a box with its name
(inputs and parameters) or operation label, its data and its grad. The graph is
written as Graphviz DOT (neuron.dot) and, when Graphviz's `dot` program is on the
PATH (a system package; nothing else is needed), rendered to neuron.svg and neuron.png.
"""

from __future__ import annotations

import argparse
from pathlib import Path

from quillon import Neuron, Node
from quillon.graph import GraphvizUnavailable, draw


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
    print("y = LeakyReLU(b + w1*x1 + w2*x2), after y.backward():")
    for label, node in (("x1", x[0]), ("x2", x[1]), ("w1", w1), ("w2", w2), ("b", b), ("y", out)):
        print(f"  {label:2} data {node.data():8.4f}  grad {node.grad():8.4f}")

    graph = draw(out, names={"x1": x[0], "x2": x[1], "w1": w1, "w2": w2, "b": b}, parameters=neuron)
    args.out.mkdir(parents=True, exist_ok=True)
    print(f"graph written to {graph.save(args.out / 'neuron.dot')}")
    try:
        for suffix in (".svg", ".png"):
            print(f"picture written to {graph.save(args.out / ('neuron' + suffix))}")
    except GraphvizUnavailable as e:
        print(f"no picture drawn: {e}")


if __name__ == "__main__":
    main()
