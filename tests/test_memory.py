"""Long runs keep memory flat: every graph, result slot and error path gives back what
it took. Growth is measured after a warm-up, both as the process's resident set and as
the bytes the C allocator has handed out (which sees a leak of a single small node
per step long before the resident set would)."""

import functools
import gc
import queue
import threading
import time

import numpy as np
import pytest

from _quillon import MLP, Layer, Neuron, Node
from children import run_all
from helpers import SANITIZED
from memory_probe import heap_bytes, rss_bytes

pytestmark = pytest.mark.skipif(
    SANITIZED,
    reason="the sanitizer's allocator holds freed memory in quarantine on purpose",
)

WARMUP = 10_000
STEPS = 100_000
RSS_BOUND = 4 << 20  # bytes of resident-set growth allowed over the long run
HEAP_BOUND = 256 << 10  # bytes of allocator growth allowed over the long run


def growth(step, warmup=WARMUP, steps=STEPS):
    """Runs step() warmup times, then steps times; returns (RSS growth, heap growth)
    over the second stretch."""
    for i in range(warmup):
        step(i)
    gc.collect()
    rss0, heap0 = rss_bytes(), heap_bytes()
    for i in range(steps):
        step(i)
    gc.collect()
    return rss_bytes() - rss0, heap_bytes() - heap0


def assert_flat(step):
    rss, heap = growth(step)
    assert rss < RSS_BOUND, f"resident set grew by {rss} bytes"
    assert heap < HEAP_BOUND, f"allocator in use grew by {heap} bytes"


def test_the_check_sees_a_leak_of_one_node_per_step():
    kept = []
    rss, heap = growth(lambda i: kept.append(Node(1.0) * 2.0), warmup=1000, steps=STEPS)
    assert heap > HEAP_BOUND or rss > RSS_BOUND, (rss, heap)


def test_training_keeps_memory_flat():
    m = MLP(3, [8, 8, 1])
    data = np.random.default_rng(1).uniform(-1, 1, size=(64, 3)).astype(np.float32)
    target = Node(0.5)

    def step(i):
        x = data[i % len(data)]
        out = m(x)[0] if i % 2 else m([Node(float(v)) for v in x])[0]
        loss = (out - target) ** 2
        loss.backward()
        m.step(0.01)

    assert_flat(step)


def test_operators_and_members_keep_memory_flat():
    a, b = Node(1.5), Node(-0.5)
    neuron, layer, mlp = Neuron(2), Layer(2, 3), MLP(2, [2, 1])
    arr = np.array([0.25, -1.0], dtype=np.float32)

    def step(i):
        c = (a + b) * a - b / (a**2) + 2.0 * a + a * 3 + 1 + (-b).relu() + a**b
        d = b.__radd__(a) * b.__rmul__(a) + a.__rsub__(b) + a.__rtruediv__(b)
        e = c * d
        e.backward()
        e.prev()
        repr(e)
        c.clear_prev()
        neuron([a, b]).backward()
        layer([a, b])
        mlp(arr)
        mlp((a, b))
        for m in (neuron, layer, mlp):
            m.parameters()
            m.zero_grad()
        neuron.clear_weights()
        layer.clear_neurons()
        mlp.step(0.0)

    assert_flat(step)


class Boom(Exception):
    pass


def raising():
    yield Node(1.0)
    raise Boom


def test_error_paths_keep_memory_flat():
    a = Node(1.0)
    mlp, neuron = MLP(2, [2, 1]), Neuron(2)
    calls = [
        lambda: Node("x"),
        lambda: a - 1.0,
        lambda: a + "x",
        lambda: neuron([a]),
        lambda: neuron([a, None]),
        lambda: neuron(raising()),
        lambda: mlp([1.0]),
        lambda: mlp(np.zeros((2, 2), np.float32)),
        lambda: mlp(np.zeros(3)),
        lambda: Neuron(-1),
        lambda: Layer(2, -2),
        lambda: MLP(2, [3, -2]),
        lambda: MLP(2, []),
        lambda: Layer(2, 0).input_size(0),
        lambda: Node.__new__(Node).data(),
    ]

    def step(i):
        try:
            calls[i % len(calls)]()
        except (TypeError, ValueError, IndexError, Boom):
            pass
        else:
            raise AssertionError(f"call {i % len(calls)} did not fail")

    assert_flat(step)


# Memory under threads: blocks freed on a thread other than the one that made them go
# back to their owner, whether or not the freeing thread ever allocates a node itself.

# Bytes of resident-set change allowed after warm-up. The allocator takes memory from the
# system in chunks of megabytes; a graph stranded per round would cost some 35 MB each time.
NOISE = 48 << 20


def test_graphs_released_on_short_lived_threads_are_reused():
    def round_():
        box = [Node(0.5)]
        for _ in range(100_000):
            box[0] = box[0] * 1.0001 + 0.5
        t = threading.Thread(target=box.clear)  # never allocates a node
        t.start()
        t.join()

    for _ in range(3):
        round_()
    gc.collect()
    start = rss_bytes()
    for _ in range(20):
        round_()
    gc.collect()
    assert rss_bytes() - start < NOISE, f"grew by {rss_bytes() - start} bytes over 20 rounds"


def test_producer_consumer_stays_flat():
    m = MLP(64, [64, 64, 1])
    x = np.linspace(-1, 1, 64, dtype=np.float32)
    q = queue.Queue(maxsize=2)
    steps, warmup = 1_500, 200

    def produce():
        for _ in range(steps):
            q.put(m(x)[0])
        q.put(None)

    producer = threading.Thread(target=produce)
    producer.start()
    seen, start = 0, None
    while (out := q.get()) is not None:
        out.backward()  # the consumer drops what the producer made
        del out
        seen += 1
        if seen == warmup:
            gc.collect()
            start = rss_bytes()
    producer.join()
    gc.collect()
    assert seen == steps
    assert rss_bytes() - start < NOISE, f"grew by {rss_bytes() - start} bytes"


# Memory goes back to the system when a large graph is released, so that other uses
# (here a large bytearray) can have it.

def settle():
    gc.collect()
    time.sleep(0.2)


@pytest.mark.parametrize("prepare, build", [
    pytest.param(lambda: Node(1.0),
                 lambda x: functools.reduce(lambda y, _: y + 1.0, range(1_000_000), x),
                 id="chain of a million additions"),
    pytest.param(lambda: None, lambda _: MLP(2000, [2000] * 4),
                 id="network of sixteen million weights"),
    pytest.param(lambda: None, lambda _: [Node(float(i)) for i in range(2_000_000)],
                 id="list of two million leaves"),
])
def test_released_graph_gives_its_memory_back(prepare, build):
    start = prepare()
    settle()
    before = rss_bytes()
    graph = build(start)
    settle()
    grown = rss_bytes() - before
    assert grown > 50 << 20  # the graph really took memory
    del graph
    settle()
    left = rss_bytes() - before
    assert left < 0.2 * grown, f"{left >> 20} MB of {grown >> 20} MB still resident"


def test_one_weight_kept_alive_lets_the_rest_of_its_network_go():
    # The weight keeps its value and gradient, not its layer's arrays.
    settle()
    before = rss_bytes()
    m = MLP(1000, [1000] * 4 + [1])
    [out] = m(np.linspace(-1.0, 1.0, 1000, dtype=np.float32))
    out.backward()
    settle()
    grown = rss_bytes() - before
    assert grown > 50 << 20
    top = out.prev()[0]  # the last neuron's sum, then its last product
    weight = top.prev()[1].prev()[0]
    value, grad = weight.data(), weight.grad()
    assert grad != 0.0
    del m, out, top
    settle()
    left = rss_bytes() - before
    assert left < 0.2 * grown, f"{left >> 20} MB of {grown >> 20} MB still resident"
    assert (weight.data(), weight.grad(), weight.op(), weight.prev()) == (value, grad, "", [])


# Under an address-space cap (ulimit -v, prlimit --as) it is the address space that runs
# out: a graph that used it all up and was let go must leave room for anything else.
CAPPED = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]),) * 2)
from _quillon import Node
s = Node(0.5)
try:
    while True:
        s = s + 1.0
except MemoryError:
    pass
del s
room = bytearray(1 << 29)
t = Node(2.0) * 3.0
t.backward()
print(len(room) >> 20, t.data(), t.prev()[0].grad())
"""


def test_a_graph_that_filled_the_address_space_gives_it_back():
    [(returncode, out, err)] = run_all({"capped": ["-c", CAPPED, str(2 << 30)]}, timeout=300).values()
    assert returncode == 0, err[-2000:]
    assert out.split() == ["512", "6.0", "3.0"]


# Room kept for reuse follows recent use: after one very large pass or listing, the small
# ones that follow neither take nor keep room for the large one.
AFTER_A_LARGE_PASS = """
import resource, sys
from _quillon import Node
s = Node(0.5)
for _ in range(2_500_000):
    s = s + 1.0
s.backward()
del s
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (8 << 20),) * 2)
t = Node(2.0) * 3.0
t.backward()
print(t.data(), t.prev()[0].grad())
"""


def test_a_small_pass_after_a_large_one_takes_no_room_for_it():
    [(returncode, out, err)] = run_all({"pass": ["-c", AFTER_A_LARGE_PASS]}, timeout=300).values()
    assert returncode == 0, err[-2000:]
    assert out.split() == ["6.0", "3.0"]


@pytest.mark.parametrize("make", [
    pytest.param(lambda: MLP(1000, [1000, 1000]), id="network"),
    pytest.param(lambda: Layer(1000, 2000), id="layer"),
    pytest.param(lambda: Neuron(2_000_000), id="neuron"),
])
def test_listing_a_large_network_keeps_no_room_once_dropped(make):
    # pybind11's table of live objects keeps the room it grew to: grow it first.
    objects = [Node(0.0) for _ in range(2_200_000)]
    del objects
    settle()
    before = heap_bytes()
    net = make()
    listed = net.parameters()
    assert len(listed) > 2_000_000
    del net, listed
    settle()
    left = heap_bytes() - before
    assert left < 8 << 20, f"{left >> 20} MB still taken"
