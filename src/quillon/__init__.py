"""quillon: scalar reverse-mode automatic differentiation, with a small neural-network library.

The classes come from the compiled extension ``_quillon`` (which stays importable on its
own); this package adds what examples and learners repeat:

- :mod:`quillon.graph` draws the expression graph of any node (DOT text, SVG or PNG
  through Graphviz, and an object that shows itself in Jupyter);
- :mod:`quillon.backprop` runs a reverse pass and records each of its steps, in the
  engine's order, with a picture per step;
- :mod:`quillon.datasets` makes small toy data sets from a seed (half-moons, blobs, a sine);
- :mod:`quillon.training` trains a network by per-sample SGD on the squared error or the
  cross-entropy;
- :mod:`quillon.checks` compares ``backward()`` with central finite differences;
- :mod:`quillon.functions` builds ``exp``, ``sigmoid``, ``tanh`` and ``softmax`` from the
  operators of ``Node``;
- :mod:`quillon.weights` makes seeded networks, reads and writes weights exactly, saves and
  loads them, moves them to and from PyTorch, and lets ``pickle`` and ``copy.deepcopy``
  copy an ``MLP``.

``python -m quillon`` trains an MLP on two half-moons and draws its decision boundary;
``python -m quillon guide`` shows the guide "Coming from PyTorch" in a terminal.
"""

from importlib import metadata as _metadata

from _quillon import MLP, Layer, Module, Neuron, Node

from . import backprop, checks, datasets, functions, graph, training, weights

__version__: str = _metadata.version("quillon")

__all__ = [
    "MLP",
    "Layer",
    "Module",
    "Neuron",
    "Node",
    "__version__",
    "backprop",
    "checks",
    "datasets",
    "functions",
    "graph",
    "training",
    "weights",
]
