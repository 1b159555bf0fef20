"""Child process of test_result_lifetimes.py: does memory a network call used come back?

    python result_lifetimes.py PATH

Builds a plain chain of nodes (0.6 times as many nodes as the large networks below have
weights) and lets it go, to learn its size; runs one path from Python that uses the
network classes' result slots or reserves their room (an evaluation, parameters(),
zero_grad() or step() of a large network); drops every reference to what that made;
builds the chain again.
Prints resident-set growth from the start, in bytes: `chain held dropped after`, where
`held` is taken while the caller still holds everything, `dropped` once it has let go,
and `after` once only the new chain is alive.

If nothing outlived the caller's references, `dropped` falls back near the start (the
path made its network too, and let go of it), and the second chain is built from memory
the first path let go, so `after` stays near `held`; if something kept the nodes, the
chain needs memory of its own and `after` comes out near `held + chain`. Freed C
allocator memory is handed back to the system before each reading, so that only live
memory counts.
"""

import ctypes
import gc
import sys

import numpy as np

from _quillon import MLP, Layer, Module, Neuron, Node
from memory_probe import rss_bytes

N = 400  # inputs, and neurons per layer: 320,000 weights in each large network
_trim = ctypes.CDLL(None).malloc_trim


def rss():
    gc.collect()
    _trim(0)
    return rss_bytes()


def inputs(n):
    return [Node(float(i % 7) - 3.0) for i in range(n)]


def neuron_call():
    # Without the inputs' Python objects, which are many here and not needed to keep
    # the graph: their memory going back would hide the graph's staying.
    neuron = Neuron(N * 2 * N)
    return [neuron, neuron(inputs(N * 2 * N))]


def layer_call():
    layer, x = Layer(N, 2 * N), inputs(N)
    return [layer, x, layer(x)]


def mlp_call_nodes():
    mlp, x = MLP(N, [N, N]), inputs(N)
    return [mlp, x, mlp(x)]


def mlp_call_array():
    mlp, x = MLP(N, [N, N]), np.linspace(-1.0, 1.0, N, dtype=np.float32)
    return [mlp, x, mlp(x)]


def parameters_of(make):
    def path():
        m = make()
        return [m, len(m.parameters())]
    return path


def updated(update):
    def path():
        m = MLP(N, [N, N])
        update(m)
        return [m]
    return path


PATHS = {
    "Neuron.__call__": neuron_call,
    "Layer.__call__": layer_call,
    "MLP.__call__(nodes)": mlp_call_nodes,
    "MLP.__call__(array)": mlp_call_array,
    "Neuron.parameters": parameters_of(lambda: Neuron(N * 2 * N)),
    "Layer.parameters": parameters_of(lambda: Layer(N, 2 * N)),
    "MLP.parameters": parameters_of(lambda: MLP(N, [N, N])),
    "Module.parameters": updated(Module.parameters),
    "Module.zero_grad": updated(Module.zero_grad),
    "MLP.step": updated(lambda m: m.step(0.5)),
}


def chain(steps):
    """A chain of 3 * steps nodes: a fresh leaf, a product and a sum per step."""
    x, s = Node(0.5), Node(0.0)
    for i in range(steps):
        s = s + Node(float(i)) * x
    return s


def main(name):
    steps = N * 2 * N // 5  # 3 nodes a step: 0.6 times as many nodes as weights
    start = rss()
    kept = chain(steps)
    own = rss() - start
    del kept
    made = PATHS[name]()
    held = rss() - start
    del made
    dropped = rss() - start
    kept = chain(steps)
    after = rss() - start
    print(own, held, dropped, after)


if __name__ == "__main__":
    main(sys.argv[1])
