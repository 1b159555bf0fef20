"""Child process of test_exhaustion.py: runs calls with the address space used up.

    python exhaustion.py EXPR...

Each EXPR is a call on the objects below (`a`, `b`, `c`, `neuron`, `layer`, `mlp`,
`arr`, `spare_neuron`, `spare_layer`). The process caps its own address space (the
limit `prlimit --as` sets) at what it has mapped before loading the module, plus a
margin, then, for every EXPR, every starting state and every ballast size:

1. maps the rest of the address space away,
2. repeats EXPR, keeping every result, and squeezes what is left with ballast of
   shrinking size, until something raises MemoryError,
3. gives the memory back and checks that the objects made before still read and
   compute as they did, and that new small graphs build.

One line per round: `EXPR | state | ballast | where | outcome | checks`, where `where`
says whether the call itself or the bookkeeping around it ran out first, `outcome` is
`MemoryError` or the type and text of anything else, and `checks` is `ok` when step 3
found everything as before. A crash ends the output early.
"""

import mmap
import resource
import sys

import numpy as np

HEADROOM = 64 << 20  # address space left for the process beyond what it has mapped


def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


# Capped before the module is loaded, so that the node allocator, set up by the first
# node, has to live within the cap like everything else.
_limit = address_space() + HEADROOM
resource.setrlimit(resource.RLIMIT_AS, (_limit, _limit))

from _quillon import MLP, Layer, Module, Neuron, Node  # noqa: E402,F401 (used by the EXPRs)


# From 64 MiB down to one page, made now: while the space fills, a new int may not be.
PIECES = [1 << k for k in range(26, mmap.PAGESIZE.bit_length() - 2, -1)]


def fill():
    """Maps the free address space away in ever smaller pieces, down to single pages."""
    maps = []
    i = 0  # among the interpreter's cached small ints, so the handler allocates nothing
    while i < len(PIECES):
        try:
            maps.append(mmap.mmap(-1, PIECES[i]))  # untouched: costs address space, not memory
        except (OSError, MemoryError):
            i += 1
    return maps


a, b = Node(1.5), Node(-0.5)
c = a * b + a
c.backward()
neuron, layer, mlp = Neuron(4), Layer(4, 3), MLP(4, [8, 8, 1])
spare_neuron, spare_layer = Neuron(4), Layer(4, 3)  # changed by the calls, not compared
arr = np.array([0.5, -1.0, 2.0, 0.25], np.float32)


def snapshot():
    params = [m.parameters() for m in (neuron, layer, mlp)]
    return (
        [(n.data(), n.grad(), n.op(), n.prev()) for n in (a, b, c)],
        params,
        [[p.data() for p in ps] for ps in params],
        neuron([a, b, a, b]).data(),
        [n.data() for n in layer([a, b, a, b])],
        mlp(arr)[0].data(),
        repr(mlp),
    )


def same(before, after):
    nodes0, params0, values0, *rest0 = before
    nodes1, params1, values1, *rest1 = after
    return (
        all(x[:3] == y[:3] and all(p is q for p, q in zip(x[3], y[3]))
            for x, y in zip(nodes0, nodes1))
        and all(len(p) == len(q) and all(x is y for x, y in zip(p, q))
                for p, q in zip(params0, params1))
        and values0 == values1
        and rest0 == rest1
    )


def small_graph_works():
    x, y = Node(2.0), Node(-3.0)
    z = (x * y + 10.0).relu()
    z.backward()
    out = MLP(2, [3, 1])([x, y])
    return z.data() == 4.0 and x.grad() == -3.0 and y.grad() == 2.0 and len(out) == 1


def squeeze(call, sizes, kept):
    """Runs call until memory runs out; returns where it ran out and what was raised.

    Keeps every result in kept, with ballast of the given shrinking sizes in between.
    Nothing here may allocate outside the two trys, so the lists come made in advance
    and the index stays among the interpreter's cached small ints.
    """
    step = 0
    while True:
        try:
            result = call()
        except MemoryError:
            return "call", "MemoryError"
        except Exception as e:  # anything else is the failure this test looks for
            return "call", f"{type(e).__name__}: {e}"
        try:
            if len(kept[-1]) >= 500:
                kept.append([])
            kept[-1].append(result)
            if sizes[step]:
                kept[-1].append(bytes(sizes[step]))
        except MemoryError:
            if sizes[step] == 0:
                return "bookkeeping", "MemoryError"
            step += 1


def warm(state):
    """Leaves freed node blocks (state "nodes") or freed small Python objects ("objects")
    behind."""
    if state == "nodes":
        junk = [Node(1.0) * 2.0 for _ in range(5_000)]
    elif state == "objects":
        junk = [object() for _ in range(20_000)]
    else:
        junk = None
    del junk


def main(exprs):
    before = snapshot()
    for expr in exprs:
        call = eval("lambda: " + expr)
        for state in ("fresh", "nodes", "objects"):
            for ballast in (0, 3000):
                warm(state)
                sizes = [ballast >> k for k in range(ballast.bit_length() + 1)]
                kept = [[]]  # in short lists, so that keeping never needs one big block
                maps = fill()
                try:
                    where, outcome = squeeze(call, sizes, kept)
                except MemoryError:  # a step of the loop itself, between its guarded ones
                    where, outcome = "bookkeeping", "MemoryError"
                finally:
                    kept.clear()
                    while maps:  # no iterator: memory is still short until the maps go
                        maps.pop().close()
                checks = "ok" if same(before, snapshot()) and small_graph_works() else "BROKEN"
                print(f"{expr} | {state} | {ballast} | {where} | {outcome} | {checks}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
