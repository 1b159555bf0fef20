"""The direct paths of the common calls against pybind11's dispatcher: every operator and
call of call_table.py on its table of argument types, once as built and once with the
direct paths switched off (`-X _quillon_no_direct_paths`), must give the same results (graphs, values, gradients,
prev() identity, labels), the same calls of a subclass's own operators in the same order,
and the same errors with the same messages."""

import json
import subprocess
import sys

import numpy as np
import pytest

from _quillon import MLP, Node
from children import run_all, script


@pytest.fixture(scope="module")
def tables():
    done = run_all({mode: [*flags, script("call_table.py")]
                    for mode, flags in (("direct", []), ("dispatcher", ["-X", "_quillon_no_direct_paths"]))})
    out = {}
    for mode, (rc, stdout, stderr) in done.items():
        assert rc == 0, stderr[-2000:]
        out[mode] = [json.loads(line) for line in stdout.splitlines()]
    return out


def test_every_call_as_through_the_dispatcher(tables):
    direct, dispatcher = tables["direct"][1:], tables["dispatcher"][1:]
    assert [name for name, _ in direct] == [name for name, _ in dispatcher]
    for (name, got), (_, expected) in zip(direct, dispatcher):
        assert got == expected, name


def test_the_switch_decides_the_way_taken(tables):
    assert tables["direct"][0] == ["direct paths taken", True]
    assert tables["dispatcher"][0] == ["direct paths taken", False]


def test_the_table_reaches_results_errors_and_subclass_operators(tables):
    # A table of errors alone would compare nothing of the results.
    outcomes = dict(tables["direct"][1:])
    assert "graph" in outcomes["Node * float"]
    assert "graph" in outcomes["float + Node"]
    assert "nodes" in outcomes["MLP(float32 array)"]
    assert outcomes["Node - float"]["error"] == "TypeError"
    assert outcomes["Node + SubNodeOps"]["log"] == [["radd", "Node"]]


class Shifty:
    """An array-like whose second reading differs from its first."""

    def __init__(self, *readings):
        self.readings = list(readings)
        self.reads = 0

    def __array__(self, dtype=None, copy=None):
        self.reads += 1
        return np.asarray(self.readings[min(self.reads, len(self.readings)) - 1])


@pytest.mark.parametrize("first, second, refused", [
    ([0.5, -1.25], np.array([None, 1.0], dtype=object), False),
    (np.array([None, 1.0], dtype=object), [0.5, -1.25], True),
    (np.array(["0.5", "1"]), [0.5, -1.25], True),
])
def test_an_array_like_is_read_once(first, second, refused):
    mlp = MLP(2, [3, 1])
    x = Shifty(first, second)
    if refused:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            mlp(x)
    else:
        got = mlp(x)[0].data()
        assert got == mlp(np.array(first, np.float32))[0].data()
    assert x.reads == 1


# Halfway between two float32 values once rounded to a double: a Python int reaches
# float32 through a double (down, to even), an int64 array is cast directly (up).
BIG = 2**60 + 2**36 + 1
THROUGH_DOUBLE = np.float32(float(BIG))
DIRECT = np.array([BIG], np.int64).astype(np.float32)[0]


class IntArrayLike:
    def __array__(self, dtype=None, copy=None):
        return np.array([BIG, 1], np.int64)


@pytest.mark.parametrize("x, first", [
    ([BIG, 1], THROUGH_DOUBLE),
    ((BIG, True), THROUGH_DOUBLE),
    ([np.int64(BIG), np.int64(1)], DIRECT),
    (IntArrayLike(), DIRECT),
])
def test_integers_reach_float32_as_numpy_rounds_them(x, first):
    assert THROUGH_DOUBLE != DIRECT
    for _ in range(50):  # a network that tells the two inputs apart
        mlp = MLP(2, [1])
        outs = {v: mlp([Node(float(v)), Node(1.0)])[0].data() for v in (THROUGH_DOUBLE, DIRECT)}
        if outs[THROUGH_DOUBLE] != outs[DIRECT]:
            break
    assert mlp(x)[0].data() == outs[first]


def test_reassigned_operators_take_over_from_the_direct_paths():
    # Assigning a special method to Node gives CPython's slot back, as for any class.
    code = (
        "from _quillon import Node\n"
        "Node.__mul__ = lambda self, other: 'assigned'\n"
        "print(Node(1.0) * 2.0, Node(1.0) * Node(2.0))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["assigned", "assigned"]
