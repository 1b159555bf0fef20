"""Workloads for engines with our Python face: `_quillon`, the pure-Python baseline, and
the floor module (a) for the operator loop. Prints one JSON object of medians (seconds).

usage: bench_python.py quillon|pure|floor
       bench_python.py memory wide|train    (our module; one network per process)
       bench_python.py calls                (our module's single calls and floor (d))
"""

import gc
import json
import sys
import time
import timeit
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common as C  # noqa: E402

OPERATORS = C.operator_loop()


def op_phases(mod, nodes):
    """Forward, backward and release times for one operator graph of about `nodes` nodes."""
    Node = mod.Node
    units = C.units_for(nodes)
    c, d, y = Node(0.75), Node(1.5), Node(0.5)
    gc.collect()
    t0 = time.perf_counter()
    y, t = OPERATORS(y, c, d, units)
    t1 = time.perf_counter()
    y.backward()
    t2 = time.perf_counter()
    del y, t
    t3 = time.perf_counter()
    return t1 - t0, t2 - t1, t3 - t2


def op_forward_only(mod, units):
    """The same Python loop on the floor module: every call makes one trivial bound object."""
    Cell = mod.Cell
    c, d, y = Cell(), Cell(), Cell()
    gc.collect()
    t0 = time.perf_counter()
    y, t = OPERATORS(y, c, d, units)
    return time.perf_counter() - t0


def op_memory(mod, nodes):
    """RSS growth while a graph of `nodes` nodes is alive (fresh process, measured first)."""
    Node = mod.Node
    c, d, y = Node(0.75), Node(1.5), Node(0.5)
    gc.collect()
    r0 = C.rss_bytes()
    y, t = OPERATORS(y, c, d, C.units_for(nodes))
    gc.collect()
    grown = C.rss_bytes() - r0
    del y, t
    return grown / (C.units_for(nodes) * C.NODES_PER_UNIT)


def chain(mod, n):
    """Backward and release of an n-node chain of rectifiers."""
    y = mod.Node(1.0)
    for _ in range(n - 1):
        y = y.relu()
    gc.collect()
    t0 = time.perf_counter()
    y.backward()
    t1 = time.perf_counter()
    del y
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def train_loop(model, Node, X, Y):
    """Per-sample SGD as a learner writes it: evaluate, squared error, backward, step."""

    def run():
        for i in range(len(X)):
            out = model(X[i])[0]
            loss = (out - Node(float(Y[i]))) ** 2
            loss.backward()
            model.step(C.LR)

    run()  # warm-up
    return C.timed(run, 5) / len(X)


def train(mod, X, Y):
    return train_loop(mod.MLP(2, [16, 16, 1]), mod.Node, X, Y)


def train_calls(mod, X, Y):
    """The training loop's Python calls on the floor module's objects, which do no work."""
    return train_loop(mod.Net(1), mod.Cell, X, Y)


def digits_epoch(mod, X, T):
    """One epoch of per-sample SGD, the loss written as Python operators: 29 calls."""
    model = mod.MLP(*C.DIGITS_NET)
    negated = [[float(-v) for v in row] for row in T]

    def run():
        for i in range(len(X)):
            out = model(X[i])
            nt = negated[i]
            d = out[0] + nt[0]
            loss = d * d
            for j in range(1, len(nt)):
                d = out[j] + nt[j]
                loss = loss + d * d
            loss.backward()
            model.step(C.LR)

    run()
    return C.timed(run, 3) / len(X)


def digits_sample_loss(X, T):
    """The same epoch, the loss from quillon.training.sample_loss on the target row."""
    from quillon import MLP
    from quillon.training import sample_loss

    model = MLP(*C.DIGITS_NET)

    def run():
        for i in range(len(X)):
            sample_loss(model(X[i]), T[i]).backward()
            model.step(C.LR)

    run()
    return C.timed(run, 3) / len(X)


def digits_package(X, T):
    """The same epoch through the package's own training loop."""
    from quillon import MLP
    from quillon.training import train as package_train

    model = MLP(*C.DIGITS_NET)

    def run():
        package_train(model, X, T, epochs=1, lr=C.LR, shuffle=False)

    run()
    return C.timed(run, 3) / len(X)


def weights_calls():
    """quillon.weights on the digits network: a seeded network made, its weights read,
    written back, saved and loaded (one call each, seconds)."""
    import tempfile

    from quillon import weights

    model = weights.seeded(*C.DIGITS_NET, seed=0)
    layers = weights.get(model)
    res = {}
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "digits.npz"
        for name, call in (("seeded", lambda: weights.seeded(*C.DIGITS_NET, seed=0)),
                           ("get", lambda: weights.get(model)),
                           ("set", lambda: weights.set(model, layers)),
                           ("save", lambda: weights.save(model, path)),
                           ("load", lambda: weights.load(path))):
            call()
            res[f"weights_{name}"] = C.timed(call, 21)
    return res


def wide_loop(model, X):
    """Forward, the sum of the outputs by Python additions, backward, per sample."""

    def run():
        for i in range(len(X)):
            out = model(X[i])
            loss = out[0]
            for o in out[1:]:
                loss = loss + o
            loss.backward()

    run()
    return C.timed(run, 3) / len(X)


def wide(mod, X):
    return wide_loop(mod.MLP(64, [64, 64, 10]), X)


def wide_calls(mod, X):
    """The wide loop's Python calls (one network call, nine additions, one backward) on the
    floor module's objects."""
    return wide_loop(mod.Net(10), X)


def net_memory(mod, which):
    """Growth of the resident set per weight while many evaluated and differentiated graphs
    of one network are alive, and the part of it on glibc's heap (a layer's long lists;
    the node blocks come from mimalloc, which glibc does not see). Run in a fresh process:
    blocks that an earlier graph gave back would be reused and not counted."""
    nin, nouts = C.NETS[which]
    graphs = C.NET_MEMORY_GRAPHS[which]
    # First the networks' own storage: many networks, nothing evaluated.
    gc.collect()
    r0 = C.rss_bytes()
    nets = [mod.MLP(nin, nouts) for _ in range(C.NET_STORE_COUNT[which])]
    gc.collect()
    store = (C.rss_bytes() - r0) / (len(nets) * C.weights(nin, nouts))
    model = nets[0]
    X = np.random.default_rng(2).standard_normal((graphs, nin)).astype(np.float32)
    alive = []
    gc.collect()
    r0, h0 = C.rss_bytes(), C.glibc_heap_bytes()
    for x in X:
        out = model(x)
        loss = out[0]
        for o in out[1:]:
            loss = loss + o
        loss.backward()
        alive.append(loss)  # the root keeps its whole graph alive
    del out
    gc.collect()
    r1, h1 = C.rss_bytes(), C.glibc_heap_bytes()
    per = graphs * C.weights(nin, nouts)
    return {f"net_rss_{which}": (r1 - r0) / per,
            f"net_glibc_{which}": None if h0 is None else (h1 - h0) / per,
            f"net_store_{which}": store}


# Single calls as users write them, each timed alone; floor (d) is CPython's complex
# multiply, which also allocates a new number object per call. Statements run in a
# namespace made by call_namespace; the names are the rows of run.py's table.
CALLS = {
    "a * 0.75": "a * 0.75",
    "a + 1.0": "a + 1.0",
    "0.75 * a": "0.75 * a",
    "a * b": "a * b",
    "a + b": "a + b",
    "a ** 2.0": "a ** 2.0",
    "a * 2 (int)": "a * 2",
    "a.relu()": "a.relu()",
    "a.data()": "a.data()",
    "a.grad()": "a.grad()",
    "a.op()": "a.op()",
    "c.prev()": "c.prev()",
    "a.backward()": "a.backward()",
    "Node(0.5)": "Node(0.5)",
    "MLP(2,[1]) on a float32 array": "m(x)",
    "MLP(2,[1]) on a list of nodes": "m(xs)",
    "MLP(2,[1]).step(0.01)": "m.step(0.01)",
    "MLP(2,[1]).zero_grad()": "m.zero_grad()",
    "Neuron(2) on a list of nodes": "n(xs)",
    "Layer(2,1) on a list of nodes": "l(xs)",
}
FLOOR_D = "z * w"


def gradcheck_chain(depth):
    """gradcheck of a chain of `depth` multiply-and-rectify steps, and the evaluation plus
    backward() of the same chain, each timed alone: what checking costs over using."""
    from quillon import Node
    from quillon.checks import gradcheck

    def f(v):
        y = v[0]
        for _ in range(depth):
            y = (y * 0.999).relu()
        return y

    def plain():
        f([Node(0.5)]).backward()

    def check():
        gradcheck(f, [0.5])

    return C.timed(check, 3), C.timed(plain, 3)


def call_namespace(mod):
    a, b = mod.Node(2.0), mod.Node(3.0)
    return {"Node": mod.Node, "a": a, "b": b, "c": a * b, "m": mod.MLP(2, [1]),
            "n": mod.Neuron(2), "l": mod.Layer(2, 1),
            "x": np.array([0.5, -1.0], dtype=np.float32), "xs": [mod.Node(0.5), mod.Node(-1.0)],
            "z": complex(0.5, 1.5), "w": complex(-2.0, 0.25)}


def best_call(stmt, namespace, repeats=7):
    """timeit's best of `repeats` for one call, in seconds per call."""
    timer = timeit.Timer(stmt, globals=namespace)
    number, _ = timer.autorange()
    return min(timer.repeat(repeats, number)) / number


def single_calls(mod):
    namespace = call_namespace(mod)
    res = {"call_floor_d": best_call(FLOOR_D, namespace)}
    for name, stmt in CALLS.items():
        res[f"call {name}"] = best_call(stmt, namespace)
    return res


def main():
    which = sys.argv[1]
    res = {}
    if which == "calls":
        import _quillon as mod

        print(json.dumps(single_calls(mod)))
        return
    if which == "memory":
        import _quillon as mod

        print(json.dumps(net_memory(mod, sys.argv[2])))
        return
    if which == "floor":
        import _bench_floor as mod

        for nodes in C.OP_SIZES:
            units = C.units_for(nodes)
            runs = [op_forward_only(mod, units) for _ in range(C.repeats_for(nodes))]
            res[f"op_forward_{nodes}"] = C.median(runs) / (units * C.NODES_PER_UNIT)
            res[f"op_call_{nodes}"] = C.median(runs) / (units * C.CALLS_PER_UNIT)
        res["train_calls_sample"] = train_calls(mod, *C.two_class())
        res["wide_calls_sample"] = wide_calls(mod, C.wide_inputs(C.WIDE_SAMPLES))
        print(json.dumps(res))
        return
    if which == "quillon":
        import _quillon as mod
    else:
        import pure as mod

    res["op_memory"] = op_memory(mod, 1_000_000)  # first, before the heap has free blocks
    for nodes in C.OP_SIZES:
        runs = [op_phases(mod, nodes) for _ in range(C.repeats_for(nodes))]
        n = C.units_for(nodes) * C.NODES_PER_UNIT
        calls = C.units_for(nodes) * C.CALLS_PER_UNIT
        for k, phase in enumerate(("forward", "backward", "release")):
            res[f"op_{phase}_{nodes}"] = C.median([r[k] for r in runs]) / n
        res[f"op_call_{nodes}"] = C.median([r[0] for r in runs]) / calls
    chains = [chain(mod, C.CHAIN_SIZE) for _ in range(3)]
    res["chain_backward"] = C.median([r[0] for r in chains]) / C.CHAIN_SIZE
    res["chain_release"] = C.median([r[1] for r in chains]) / C.CHAIN_SIZE
    X, Y = C.two_class()
    res["train_sample"] = train(mod, X, Y)
    Xw = C.wide_inputs(C.WIDE_SAMPLES if which == "quillon" else 4)
    res["wide_sample"] = wide(mod, Xw)
    data = C.digits() if which == "quillon" else None
    if data is not None:
        res["digits_sample"] = digits_epoch(mod, *data)
        res["digits_sample_loss_sample"] = digits_sample_loss(*data)
        res["digits_package_sample"] = digits_package(*data)
    if which == "quillon":
        res.update(weights_calls())
        for depth in C.GRADCHECK_DEPTHS:
            res[f"gradcheck_{depth}"], res[f"gradcheck_plain_{depth}"] = gradcheck_chain(depth)
    print(json.dumps(res))


if __name__ == "__main__":
    main()
