"""Graphs a million nodes deep or wide: the reverse pass and the release of the graph
must not recurse per level (the thread's stack would overflow long before), and must
give back every node. Runs under the sanitizers of `make check` too."""

import functools
import gc
import threading

import pytest

import numpy as np

from _quillon import MLP, Node
from children import run_all
from helpers import SANITIZED
from memory_probe import heap_bytes

N = 1_000_000


def released(body):
    """Runs the test body twice and asserts that the second run left no more memory
    in use than the first: the graph it built was given back whole. The first run
    pays for one-time growth (the binding library's table of live instances keeps
    its size). Under the sanitizers, whose allocator keeps freed memory in
    quarantine, the body runs once, for the crash check alone."""

    @functools.wraps(body)
    def test(**params):
        body(**params)
        if SANITIZED:
            return
        gc.collect()
        start = heap_bytes()
        body(**params)
        gc.collect()
        left = heap_bytes() - start
        assert left < 1 << 20, f"{left} bytes still in use after the graph was dropped"

    return test


def mixed(y):
    return (y * 1.0 - Node(0.0)).relu()


@pytest.mark.parametrize(
    "step, length, leaf, data, op, release",
    [
        (lambda y: -y, N, 1.5, 1.5, "neg", "del"),  # an even number of sign flips
        (lambda y: y + 1.0, N, 1.0, N + 1.0, "+", "del"),
        (lambda y: y * 1.0, N, 1.0, 1.0, "*", "clear_prev"),
        (mixed, N // 4, 0.5, 0.5, "LeakyReLU", "del"),
    ],
    ids=["neg", "plus number", "times number", "mixed operations"],
)
@released
def test_chain_of_a_million_nodes(step, length, leaf, data, op, release):
    x = Node(leaf)
    y = x
    for _ in range(length):
        y = step(y)
    assert y.data() == data and y.op() == op
    y.backward()
    assert x.grad() == 1.0
    # The release runs down a million levels, from the cleared root or the dropped one.
    if release == "clear_prev":
        y.clear_prev()
        assert y.prev() == []
    del y
    assert x.prev() == [] and x.data() == leaf


DEEP_NET = MLP(1, [1] * (N // 10))
ONE_NEURON = MLP(1, [1, 1])


def deep_network(x):
    return DEEP_NET(x)[0]


def fed_its_own_output(x):
    y = ONE_NEURON(x)[0]
    for _ in range(N // 10):
        y = ONE_NEURON([y])[0]
    return y


def on_a_small_stack(body):
    """Runs body on a thread with a stack of 1 MiB, where a release recursing per level
    of a graph a hundred thousand deep overflows."""
    errors = []

    def run():
        try:
            body()
        except BaseException as e:  # handed to the test's thread
            errors.append(e)

    old = threading.stack_size(1 << 20)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    if errors:
        raise errors[0]


@pytest.mark.parametrize("build", [deep_network, fed_its_own_output])
@pytest.mark.parametrize("given", ["array", "node"])
@released
def test_network_evaluations_a_hundred_thousand_deep(build, given):
    # A network's hidden outputs are kept in its evaluations, each holding the one below:
    # a deep network, or evaluations fed each other's outputs, must go without recursing.
    def body():
        y = build(np.array([0.5], dtype=np.float32) if given == "array" else [Node(0.5)])
        y.backward()
        assert y.grad() == 1.0 and y.op() == "LeakyReLU"
        y.prev()[0].prev()  # a hidden output made, below the rest kept
        del y

    on_a_small_stack(body)


@released
def test_chain_released_from_the_middle():
    # Python keeps some inner nodes alive: the release must stop at each of them, and
    # the rest must go when they do.
    x = Node(0.5)
    y, kept = x, []
    for i in range(N):
        y = y.relu() if i % 2 else y * 1.0
        if i % 100_000 == 0:
            kept.append(y)
    y.backward()
    assert x.grad() == 1.0
    del y
    assert all(k.data() == 0.5 for k in kept)
    kept[5].clear_prev()  # cuts the chain in two; the lower part is still held by kept[4]
    del kept


@released
def test_node_with_a_million_uses():
    a = Node(2.0)
    total = a
    for _ in range(N):
        total = total + a
    assert total.data() == 2.0 * (N + 1)
    total.backward()
    assert a.grad() == float(N + 1)  # exact: every partial sum is an integer below 2**24
    del total
    assert a.prev() == []


@released
def test_sum_of_a_million_leaves():
    leaves = [Node(float(i % 7)) for i in range(N)]
    level = leaves
    while len(level) > 1:  # a balanced tree: shallow, but wide at every level
        pairs = [level[i] + level[i + 1] for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            pairs.append(level[-1])
        level = pairs
    root = level[0]
    assert root.data() == float(sum(i % 7 for i in range(N)))
    root.backward()
    assert all(leaf.grad() == 1.0 for leaf in leaves)
    del root, level, pairs, leaves


@released
def test_flat_sum_of_a_million_leaves():
    # The same sum as one left-leaning chain: deep and wide at once.
    leaves = [Node(1.0) for _ in range(N)]
    total = leaves[0]
    for leaf in leaves[1:]:
        total = total + leaf
    assert total.data() == float(N)
    total.backward()
    assert leaves[0].grad() == 1.0 and leaves[-1].grad() == 1.0
    del total, leaves


EXHAUSTED_RELEASE = """
import resource, sys
import numpy as np

from _quillon import MLP, Node
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
s = Node(0.5)
for _ in range(3_000_000):
    s = Node(0.5) + s  # the deep operand last
hog = []
for size in (1 << 20, 1 << 12, 1 << 6):
    try:
        while True:
            hog.append(bytearray(size))
    except MemoryError:
        pass
del s
hog.clear()
t = Node(2.0) * 3.0
t.backward()
print(t.data(), t.prev()[0].grad())
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs the whole address space")
def test_deep_graph_released_with_memory_exhausted():
    # Dropping a graph must need no memory at all: here none is left when it goes.
    [(returncode, out, err)] = run_all({"release": ["-c", EXHAUSTED_RELEASE, str(2 << 30)]},
                                       timeout=300).values()
    assert returncode == 0, err[-2000:]
    assert out.split() == ["6.0", "3.0"]
