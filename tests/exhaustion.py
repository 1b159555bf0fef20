"""Child process of test_exhaustion.py: runs calls with the address space used up.

    python exhaustion.py [--refused] EXPR...

Each EXPR is a call on the objects below (`a`, `b`, `c`, `neuron`, `layer`, `mlp`,
`arr`, `spare_neuron`, `spare_layer`, objects of Python subclasses `sub_a`,
`sub_neuron`, `sub_layer`, `sub_mlp`, the numbers `greedy` and `grabber`, whose
`__float__` allocates, and `hold`, which keeps making objects until memory runs out). The
process caps its own address space (the limit `prlimit --as` sets) at what it has
mapped before loading the module, plus a margin, then, for every EXPR, every starting
state and every ballast size:

1. maps the rest of the address space away,
2. repeats EXPR, keeping every result, and squeezes what is left with ballast of
   shrinking size, until something raises MemoryError; with --refused, a TypeError
   (a call of the wrong types) is a result like any other, its text kept, so that the
   error is built at every level of exhaustion the ballast leaves,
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


def make_extras():
    """Python subclasses and their objects, numbers whose conversion allocates, and hold:
    made only for the calls that use them, so that the other calls run in a process laid
    out as before."""
    global SubNode, SubNeuron, SubLayer, SubMLP, Greedy, Grabber, HELD, hold
    global greedy, grabber, sub_a, sub_neuron, sub_layer, sub_mlp

    class SubNode(Node):
        pass

    class SubNeuron(Neuron):
        pass

    class SubLayer(Layer):
        def __init__(self, nin, nout):
            super().__init__(nin, nout)

    class SubMLP(MLP):
        pass

    class Greedy:
        """A number whose conversion allocates, so that it fails once memory is used up."""

        def __float__(self):
            return float(len(bytes(256)))

    class Grabber:
        """A number whose conversion makes a Node object of its own: a second allocation of
        the class while the first is being initialised."""

        def __float__(self):
            return float(Node.__new__(Node) is not None)

    HELD = [None] * (1 << 18)

    def hold(make):
        """Calls make into room made in advance, holding every result, until memory runs out:
        until a call raises MemoryError, or hands back the object it handed back just before
        (the stand-in of an object whose allocation failed, handed out again while held)."""
        try:
            HELD[0] = make()
            for i in range(1, len(HELD)):
                HELD[i] = make()
                if HELD[i] is HELD[i - 1]:
                    raise MemoryError
        finally:
            for i in range(len(HELD)):
                HELD[i] = None

    greedy, grabber = Greedy(), Grabber()
    sub_a = SubNode(0.75)
    sub_neuron, sub_layer, sub_mlp = SubNeuron(4), SubLayer(4, 3), SubMLP(4, [8, 8, 1])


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


LIST_FAILED_ARGS = ("Could not allocate list object!",)
LIST_FAILED = "RuntimeError: " + LIST_FAILED_ARGS[0]


def squeeze(call, sizes, kept, refused):
    """Runs call until memory runs out; returns where it ran out and what was raised.

    Keeps every result in kept, with ballast of the given shrinking sizes in between.
    With refused, the result of a TypeError is its text. Nothing here may allocate
    outside the two trys, so the lists come made in advance and the index stays among
    the interpreter's cached small ints.
    """
    step = 0
    while True:
        try:
            result = call()
        except MemoryError:
            return "call", "MemoryError"
        except TypeError as e:
            if not refused:
                return "call", f"TypeError: {e}"
            result = e.args[0] if e.args else None
        except RuntimeError as e:
            # The documented error of a list result that cannot be made, told apart without
            # allocating: memory is still short.
            if e.args == LIST_FAILED_ARGS:
                return "call", LIST_FAILED
            return "call", f"RuntimeError: {e}"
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


EXTRAS = ("Sub", "sub_", "greedy", "grabber", "hold(")


def main(args):
    # An error passing through a frame is recorded with the frame's object, made on first
    # need, and stays with the frame once made. Made here, before memory runs out, so that
    # an error of a round's bookkeeping is caught below rather than lost in the making.
    sys._getframe()
    refused = args[:1] == ["--refused"]
    exprs = args[1:] if refused else args
    if any(name in expr for expr in exprs for name in EXTRAS):
        make_extras()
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
                    where, outcome = squeeze(call, sizes, kept, refused)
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
