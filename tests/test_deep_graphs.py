"""Graphs a million nodes deep or wide: the reverse pass and the release of the graph
must not recurse per level (the thread's stack would overflow long before), and must
give back every node. Runs under the sanitizers of `make check` too."""

import functools
import gc
import os
import subprocess
import sys

import pytest

from _quillon import Node

from memory_probe import heap_bytes

N = 1_000_000
SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))


def released(body):
    """Runs the test body twice and asserts that the second run left no more memory
    in use than the first: the graph it built was given back whole. The first run
    pays for one-time growth (the binding library's table of live instances keeps
    its size). Under the sanitizers, whose allocator keeps freed memory in
    quarantine, the body runs once, for the crash check alone."""

    @functools.wraps(body)
    def test():
        body()
        if SANITIZED:
            return
        gc.collect()
        start = heap_bytes()
        body()
        gc.collect()
        left = heap_bytes() - start
        assert left < 1 << 20, f"{left} bytes still in use after the graph was dropped"

    return test


@released
def test_chain_of_a_million_nodes():
    x = Node(1.5)
    y = x
    for _ in range(N):
        y = -y
    assert y.data() == 1.5 and y.op() == "neg"
    y.backward()
    assert x.grad() == 1.0  # an even number of sign flips
    del y  # the release runs down a million levels
    assert x.prev() == [] and x.data() == 1.5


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
from _quillon import Node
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
    done = subprocess.run([sys.executable, "-c", EXHAUSTED_RELEASE, str(2 << 30)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["6.0", "3.0"]
