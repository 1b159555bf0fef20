"""PyTorch eager on the CPU doing the same work at the same granularity: 0-d tensors with
requires_grad for the operator path, nn.Linear + LeakyReLU(0.2) + optim.SGD per sample for
training. Runs in the peers' interpreter; prints one JSON object of medians (seconds)."""

import gc
import json
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common as C  # noqa: E402

torch.set_num_threads(1)
OPERATORS = C.operator_loop("F.leaky_relu(t, 0.2)", {"F": F})


def leaf(v):
    return torch.tensor(v, dtype=torch.float32, requires_grad=True)


def op_phases(nodes):
    units = C.units_for(nodes)
    c, d, y = leaf(0.75), leaf(1.5), leaf(0.5)
    gc.collect()
    t0 = time.perf_counter()
    y, t = OPERATORS(y, c, d, units)
    t1 = time.perf_counter()
    y.backward()
    t2 = time.perf_counter()
    del y, t
    t3 = time.perf_counter()
    return t1 - t0, t2 - t1, t3 - t2


def op_memory(nodes):
    c, d, y = leaf(0.75), leaf(1.5), leaf(0.5)
    gc.collect()
    r0 = C.rss_bytes()
    y, t = OPERATORS(y, c, d, C.units_for(nodes))
    grown = C.rss_bytes() - r0
    del y, t
    return grown / (C.units_for(nodes) * C.NODES_PER_UNIT)


def chain(n):
    y = leaf(1.0)
    for _ in range(n - 1):
        y = F.leaky_relu(y, 0.2)
    gc.collect()
    t0 = time.perf_counter()
    y.backward()
    t1 = time.perf_counter()
    del y
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def mlp(nin, nouts):
    layers = []
    for nout in nouts:
        layers += [torch.nn.Linear(nin, nout), torch.nn.LeakyReLU(0.2)]
        nin = nout
    return torch.nn.Sequential(*layers)


def sgd_epoch(nin, nouts, X, Y, repeats):
    """Median time per sample of one per-sample SGD epoch over the rows of X against Y."""
    model = mlp(nin, nouts)
    opt = torch.optim.SGD(model.parameters(), lr=C.LR)
    xs = [torch.from_numpy(X[i]) for i in range(len(X))]
    ys = [torch.from_numpy(np.asarray(Y[i], dtype=np.float32).reshape(-1)) for i in range(len(Y))]

    def run():
        for x, y in zip(xs, ys):
            opt.zero_grad()
            loss = ((model(x) - y) ** 2).sum()
            loss.backward()
            opt.step()

    run()
    return C.timed(run, repeats) / len(X)


def wide(X):
    model = mlp(64, [64, 64, 10])
    xs = [torch.from_numpy(X[i]) for i in range(len(X))]

    def run():
        for x in xs:
            model(x).sum().backward()

    run()
    return C.timed(run, 3) / len(X)


def main():
    res = {"version": torch.__version__}
    res["op_memory"] = op_memory(1_000_000)
    for nodes in C.OP_SIZES:
        runs = [op_phases(nodes) for _ in range(C.repeats_for(nodes))]
        n = C.units_for(nodes) * C.NODES_PER_UNIT
        calls = C.units_for(nodes) * C.CALLS_PER_UNIT
        for k, phase in enumerate(("forward", "backward", "release")):
            res[f"op_{phase}_{nodes}"] = C.median([r[k] for r in runs]) / n
        res[f"op_call_{nodes}"] = C.median([r[0] for r in runs]) / calls
    chains = [chain(C.CHAIN_SIZE) for _ in range(3)]
    res["chain_backward"] = C.median([r[0] for r in chains]) / C.CHAIN_SIZE
    res["chain_release"] = C.median([r[1] for r in chains]) / C.CHAIN_SIZE
    X, Y = C.two_class()
    res["train_sample"] = sgd_epoch(2, [16, 16, 1], X, Y, 5)
    res["wide_sample"] = wide(C.wide_inputs())
    data = C.digits()
    if data is not None:
        res["digits_sample"] = sgd_epoch(*C.DIGITS_NET, *data, 3)
    print(json.dumps(res))


if __name__ == "__main__":
    main()
