"""What several test modules share: float32 rounding, bit-exact comparison, whether the
suite runs under the sanitizers, the Hypothesis settings of the random searches, the
engine's count of nodes made, and threads run against each other."""

import ctypes
import os
import struct
import sys
import threading

import numpy as np
from hypothesis import HealthCheck, settings

# make check sets it: the sanitized build is slower, and its allocator behaves otherwise.
SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))


def f32(x: float) -> float:
    """Nearest float32 (overflow to infinity), back as a Python float."""
    with np.errstate(all="ignore"):
        return float(np.float32(x))


def bits(x: float) -> int:
    """The float32 bit pattern of x, which must be a float32 value already."""
    return struct.unpack("<I", struct.pack("<f", x))[0]


def exact(x: float):
    """A key that two floats share exactly when same() holds for them: their bits."""
    return struct.pack("<d", x)


def same(x: float, y: float) -> bool:
    """Bit-for-bit equality: -0.0 and 0.0 told apart, and NaNs by sign and payload."""
    return exact(x) == exact(y)


def nodes_made() -> int:
    """Nodes the engine has made on this thread so far (each counted as it is made), read
    through the extension's symbol table, so that a test can hold a call to the nodes it
    makes."""
    import _quillon

    count = ctypes.CDLL(_quillon.__file__).quillon_nodes_made
    count.restype = ctypes.c_uint64
    return count()


def plus(a: float, b: float) -> float:
    """a + b by the engine's NaN rule: of two NaNs, the second operand's. Python's own +
    leaves the choice to how CPython was compiled."""
    return b if b != b else a + b


def times(a: float, b: float) -> float:
    """a * b by the same rule."""
    return b if b != b else a * b


def search(examples: int, sanitized: int, *also_suppress: HealthCheck) -> settings:
    """Settings for a random search of `examples` cases (`sanitized` under make check).

    QUILLON_EXAMPLES=N asks for a longer hunt; CI=1 makes the runs repeatable."""
    return settings(
        deadline=None,
        max_examples=int(os.environ.get("QUILLON_EXAMPLES", sanitized if SANITIZED else examples)),
        derandomize=bool(os.environ.get("CI")),
        suppress_health_check=[HealthCheck.too_slow, *also_suppress],
    )


# ---- the exactness harness ---------------------------------------------------------------
#
# A network's evaluation stands for a graph of Node operations: each neuron's sum
# bias + w0*x0 + w1*x1 + ..., left to right, then its rectifier. Whatever is done and
# observed, in whatever order, the evaluation must behave as that graph built by hand
# from Node operators: the same values, gradients, labels, operand structure, identities
# and text forms, bit for bit. The network world computes a layer's sums with its packed
# kernels when the layer's inputs are distinct nodes that are not parameters, and with the
# node-by-node steps otherwise (an input repeated, or a parameter read as an input); the
# examples draw both. test_weighted_sums.py, test_network_graph.py and test_network.py's
# first pass of a process compare the worlds built here.


def layers_of(kind: str, nin: int, sizes, nonlin: bool = True):
    """(fan_in, nout, rectified) of each layer of a Neuron, Layer or MLP."""
    if kind == "neuron":
        return [(nin, 1, nonlin)]
    if kind == "layer":
        return [(nin, sizes[0], True)]
    fans = [nin, *sizes]
    return [(fans[k], sizes[k], True) for k in range(len(sizes))]


def make_network(kind: str, nin: int, sizes, nonlin: bool = True):
    from _quillon import MLP, Layer, Neuron

    if kind == "neuron":
        return Neuron(nin, nonlin)
    if kind == "layer":
        return Layer(nin, sizes[0])
    return MLP(nin, sizes)


def outputs_of(net, kind: str, x):
    """The network evaluated on x (nodes, or numbers for an MLP), as a list of outputs."""
    out = net(x)
    return [out] if kind == "neuron" else list(out)


def chain_by_hand(params, x, layers, bias=lambda b: b, product=lambda w, v: w * v):
    """The graph the evaluation stands for, from Node operators on the network's
    parameters (or copies of them, in parameters() order) and input nodes x. `bias` and
    `product` make each sum's start and each term: a test of the harness swaps them for
    wrong ones and checks that the comparison notices."""
    k = 0
    for fan_in, nout, rectified in layers:
        out = []
        for _ in range(nout):
            s = bias(params[k + fan_in])
            for i in range(fan_in):
                s = s + product(params[k + i], x[i])
            out.append(s.relu() if rectified else s)
            k += fan_in + 1
        x = out
    return x


def sum_of(nodes):
    """The loss of a list of outputs: their sum, left to right."""
    total = nodes[0]
    for n in nodes[1:]:
        total = total + n
    return total


def graph_snapshot(root):
    """The whole graph below root, depth first: each node's label, value, gradient and
    operands by first-visit number, so that shared nodes must be shared alike."""
    ids, out, stack, held = {id(root): 0}, [], [root], [root]
    while stack:
        n = stack.pop()
        kids = []
        for m in n.prev():
            if id(m) not in ids:
                held.append(m)  # ids stay unique only while their objects live
                ids[id(m)] = len(ids)
                stack.append(m)
            kids.append(ids[id(m)])
        out.append((ids[id(n)], n.op(), exact(n.data()), exact(n.grad()), kids))
    return out


def grads_of(nodes):
    return [exact(n.grad()) for n in nodes]


def race(*targets) -> None:
    """Runs each callable in a thread of its own, all at once, switching between threads as
    often as the interpreter can, and waits for them all."""
    threads = [threading.Thread(target=t) for t in targets]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
