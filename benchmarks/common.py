"""Timing, memory and data helpers shared by every benchmark process (any interpreter)."""

import ctypes
import gc
import os
import statistics
import textwrap
import time

import numpy as np

# The operator path's unit of six operators, for every engine. Each engine gets it compiled
# into a plain loop (operator_loop) rather than calling a function per unit, so that the
# timed loop holds the operators alone; `rectify` is the last one as that engine writes it.
OPERATOR_UNIT = """\
t = y * 0.75
t = t + y
t = t - c
t = t / d
t = t ** 2.0
y = {rectify}
"""


def operator_loop(rectify="t.relu()", names=None):
    """run(y, c, d, units) -> (y, t): `units` units of OPERATOR_UNIT from y; `names` are
    the globals `rectify` reads."""
    body = textwrap.indent(OPERATOR_UNIT.format(rectify=rectify), " " * 8)
    source = f"def run(y, c, d, units):\n    for _ in range(units):\n{body}    return y, t\n"
    scope = dict(names or {})
    exec(compile(source, "<operator unit>", "exec"), scope)
    return scope["run"]


# Sizes of the operator path, in nodes of our engine; 10^4..10^6 shows the growth.
OP_SIZES = (10_000, 100_000, 1_000_000)
CHAIN_SIZE = 1_000_000
# Depths of the chains gradcheck checks, against their evaluation and backward().
GRADCHECK_DEPTHS = (1_000, 10_000, 100_000)
# One unit of the operator path: y*0.75 (leaf, *), +y, -c (neg, +), /d (pow, *), **2, relu.
NODES_PER_UNIT = 9
CALLS_PER_UNIT = 6
TRAIN_SAMPLES = 400      # per timed run of MLP(2, [16, 16, 1]) training
WIDE_SAMPLES = 20        # per timed run of MLP(64, [64, 64, 10]) forward + backward
# Evaluated graphs kept alive at once for the network memory figure (about 60 MB each way).
NET_MEMORY_GRAPHS = {"wide": 40, "train": 1000}
NET_STORE_COUNT = {"wide": 100, "train": 3000}  # networks made to weigh a network's storage
NETS = {"wide": (64, [64, 64, 10]), "train": (2, [16, 16, 1])}
LR = 0.01
# One epoch of per-sample SGD of MLP(64, [32, 10]) on scikit-learn's 8x8 digits.
DIGITS_NET = (64, [32, 10])
DIGITS_BATCH = 32  # the mini-batches of the digits epoch with Adam
DIGITS_TURNS = 7   # its runs, each taking turns with one of plain steps
OPTIM_STEPS = 201  # optimiser steps timed one by one on the wide network
PREDICT_ROWS = 10_000  # the rows of quillon.training.predict's row


def repeats_for(nodes):
    return 7 if nodes <= 10_000 else 5 if nodes <= 100_000 else 3


def units_for(nodes):
    return nodes // NODES_PER_UNIT


def weights(nin, nouts):
    """Weights of MLP(nin, nouts), biases not counted (its text form's Total Parameters)."""
    return sum(a * b for a, b in zip([nin] + nouts, nouts))


def wide_nodes():
    # Input leaves, 2*nin + 1 nodes per neuron (products, sums, rectifier), 9 sums for the loss.
    return 64 + 64 * 129 + 64 * 129 + 10 * 129 + 9


def two_class(n=TRAIN_SAMPLES, seed=0):
    """Two Gaussian blobs in the plane, labels 0 and 1, float32."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, size=n)
    centres = np.where(y[:, None] == 1, 1.0, -1.0)
    x = centres + 0.6 * rng.standard_normal((n, 2))
    return x.astype(np.float32), y.astype(np.float32)


def wide_inputs(n=WIDE_SAMPLES, seed=1):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, 64)).astype(np.float32)


def digits():
    """The 1,797 8x8 digits of scikit-learn, pixels scaled to [0, 1], with one-hot targets,
    both float32; None when they cannot be had. Read from the file run.py saves (path in
    BENCH_DIGITS), so that the peers' environment needs no scikit-learn."""
    path = os.environ.get("BENCH_DIGITS")
    if path:
        if not os.path.exists(path):
            return None
        d = np.load(path)
        return d["x"], d["y"]
    try:
        from sklearn.datasets import load_digits
    except ImportError:
        return None
    data = load_digits()
    x = (data.data / 16.0).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[data.target]
    return x, y


def median(xs):
    return statistics.median(xs)


def timed(fn, repeats):
    """Median wall time of fn() over repeats, each after a full collection."""
    out = []
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return median(out)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def glibc_heap_bytes():
    """glibc's heap in use, small blocks and mapped ones (mallinfo2); None without glibc.
    Blind to every other allocator: the engine's nodes (mimalloc, linked privately into
    the module, where it cannot be asked) and Python's own objects (pymalloc arenas).
    Only rss_bytes sees those."""
    try:
        f = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    f.restype = _Mallinfo2
    m = f()
    return m.uordblks + m.hblkhd
