"""Bad input for every public member of every class.

Each case must end in a Python exception with a clear message, or in the result the
class defines for it, and must leave every object involved as it was. The interpreter
surviving the whole table (also under the sanitizers of `make check`) is part of the
test.
"""

import math
import re
import struct
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from _quillon import MLP, Layer, Module, Neuron, Node
from children import run_all
from helpers import SANITIZED, f32, same, search


class Boom(Exception):
    """Raised by the hostile objects below; it must reach the caller unchanged."""


class BadFloat:
    def __float__(self):
        raise Boom("__float__")


class BadIndex:
    def __index__(self):
        raise Boom("__index__")


class BadInt:
    def __int__(self):
        raise Boom("__int__")


class BadBool:
    def __bool__(self):
        raise Boom("__bool__")


class BadLen:
    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        return Node(1.0)


class BadIter:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise Boom("__getitem__")

    def __iter__(self):
        raise Boom("__iter__")


class LyingLen:
    """Claims more elements than it yields."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 1000

    def __getitem__(self, i):
        return self.items[i]


def failing_generator():
    yield Node(1.0)
    raise Boom("generator")


class World:
    """Fresh objects for one case, and a record of everything observable about them."""

    def __init__(self):
        self.a = Node(2.0)
        self.b = Node(-3.0)
        self.c = self.a * self.b
        self.c.backward()
        self.neuron = Neuron(2)
        self.layer = Layer(2, 3)
        self.mlp = MLP(2, [3, 1])

    @staticmethod
    def _node(n):
        return (struct.pack("<d", n.data()), struct.pack("<d", n.grad()), n.op(), n.prev())

    def state(self):
        nodes = [self._node(n) for n in (self.a, self.b, self.c)]
        nets = []
        for m in (self.neuron, self.layer, self.mlp):
            params = m.parameters()
            nets.append((repr(m), params, [self._node(p) for p in params]))
        return nodes, nets

    def assert_unchanged(self, before):
        after = self.state()
        for (d0, g0, op0, prev0), (d1, g1, op1, prev1) in zip(before[0], after[0]):
            assert (d0, g0, op0) == (d1, g1, op1)
            assert len(prev0) == len(prev1) and all(x is y for x, y in zip(prev0, prev1))
        for (r0, p0, s0), (r1, p1, s1) in zip(before[1], after[1]):
            assert r0 == r1
            assert len(p0) == len(p1) and all(x is y for x, y in zip(p0, p1))
            assert [s[:3] for s in s0] == [s[:3] for s in s1]


NEW = "incompatible constructor arguments"
CALL = "incompatible function arguments"
UNSUPPORTED = "unsupported operand type"
TOO_LONG = "^vector too long$"


def mismatch(got, expected=2):
    return f"^Input dimension mismatch: expected {expected} but got {got}$"


# (member, call on a World, exception, message pattern)
CASES = [
    # Node construction
    ("Node()", lambda w: Node(), TypeError, NEW),
    ("Node(1, 2)", lambda w: Node(1, 2), TypeError, NEW),
    ("Node(value=)", lambda w: Node(value=1.0), TypeError, NEW),
    ("Node(str)", lambda w: Node("1.5"), TypeError, NEW),
    ("Node(None)", lambda w: Node(None), TypeError, NEW),
    ("Node(list)", lambda w: Node([1.0]), TypeError, NEW),
    ("Node(complex)", lambda w: Node(1j), TypeError, NEW),
    ("Node(Node)", lambda w: Node(w.a), TypeError, NEW),
    ("Node(array of 2)", lambda w: Node(np.array([1.0, 2.0])), TypeError, NEW),
    ("Node(raising __float__)", lambda w: Node(BadFloat()), TypeError, NEW),
    ("Node(raising __index__)", lambda w: Node(BadIndex()), TypeError, NEW),
    # Node methods with arguments they do not take
    ("repr(extra)", lambda w: w.a.__repr__(1), TypeError, CALL),
    ("backward(extra)", lambda w: w.c.backward(1.0), TypeError, CALL),
    ("backward(keyword)", lambda w: w.c.backward(retain=True), TypeError, CALL),
    ("relu(extra)", lambda w: w.a.relu(0.1), TypeError, CALL),
    ("data(extra)", lambda w: w.a.data(None), TypeError, CALL),
    ("grad(extra)", lambda w: w.a.grad(0), TypeError, CALL),
    ("op(extra)", lambda w: w.a.op(""), TypeError, CALL),
    ("prev(extra)", lambda w: w.c.prev(0), TypeError, CALL),
    ("clear_prev(extra)", lambda w: w.c.clear_prev(True), TypeError, CALL),
    ("unbound data(not a Node)", lambda w: Node.data(2.0), TypeError, CALL),
    ("unbound backward(None)", lambda w: Node.backward(None), TypeError, CALL),
    ("unbound clear_prev(Neuron)", lambda w: Node.clear_prev(w.neuron), TypeError, CALL),
    # Node operators
    ("a + str", lambda w: w.a + "x", TypeError, UNSUPPORTED),
    ("str + a", lambda w: "x" + w.a, TypeError, "can only concatenate str"),
    ("a + None", lambda w: w.a + None, TypeError, UNSUPPORTED),
    ("a * list", lambda w: w.a * [1.0], TypeError, "can't multiply sequence"),
    ("list * a", lambda w: [1.0] * w.a, TypeError, "can't multiply sequence|" + UNSUPPORTED),
    ("a * raising __float__", lambda w: w.a * BadFloat(), TypeError, UNSUPPORTED),
    ("a + raising __index__", lambda w: w.a + BadIndex(), TypeError, UNSUPPORTED),
    ("a * Neuron", lambda w: w.a * w.neuron, TypeError, UNSUPPORTED),
    ("a - number", lambda w: w.a - 1.0, TypeError, CALL),
    ("number - a", lambda w: 1.0 - w.a, TypeError, CALL),
    ("a / number", lambda w: w.a / 2, TypeError, CALL),
    ("number / a", lambda w: 2 / w.a, TypeError, CALL),
    ("a / None", lambda w: w.a / None, TypeError, CALL),
    ("a ** str", lambda w: w.a ** "2", TypeError, CALL),
    ("a ** None", lambda w: w.a ** None, TypeError, CALL),
    ("a ** raising __float__", lambda w: w.a ** BadFloat(), TypeError, CALL),
    ("number ** a", lambda w: 2.0 ** w.a, TypeError, UNSUPPORTED),
    ("pow(a, 2, 3)", lambda w: pow(w.a, 2, 3), TypeError, CALL),
    ("-a with argument", lambda w: w.a.__neg__(1), TypeError, CALL),
    ("+a", lambda w: +w.a, TypeError, "bad operand type"),
    ("abs(a)", lambda w: abs(w.a), TypeError, "bad operand type"),
    ("a < b", lambda w: w.a < w.b, TypeError, "not supported"),
    ("a.__rsub__(number)", lambda w: w.a.__rsub__(1.0), TypeError, CALL),
    ("a.__rtruediv__(number)", lambda w: w.a.__rtruediv__(1.0), TypeError, CALL),
    ("a.data = 5", lambda w: setattr(w.a, "data", 5), AttributeError, "attribute"),
    ("a.grad = 5", lambda w: setattr(w.a, "grad", 5), AttributeError, "attribute"),
    ("a.weights = 5", lambda w: setattr(w.a, "weights", 5), AttributeError, "attribute"),
    # Module
    ("Module()", lambda w: Module(), TypeError, r"^_quillon\.Module: No constructor defined!$"),
    ("Module.parameters(Node)", lambda w: Module.parameters(w.a), TypeError, CALL),
    ("Module.zero_grad(None)", lambda w: Module.zero_grad(None), TypeError, CALL),
    ("zero_grad(extra)", lambda w: w.mlp.zero_grad(1), TypeError, CALL),
    ("parameters(extra)", lambda w: w.layer.parameters(0), TypeError, CALL),
    # Neuron
    ("Neuron()", lambda w: Neuron(), TypeError, NEW),
    ("Neuron(float)", lambda w: Neuron(3.0), TypeError, NEW),
    ("Neuron(str)", lambda w: Neuron("3"), TypeError, NEW),
    ("Neuron(None)", lambda w: Neuron(None), TypeError, NEW),
    ("Neuron(nan)", lambda w: Neuron(math.nan), TypeError, NEW),
    ("Neuron(2**31)", lambda w: Neuron(2**31), TypeError, NEW),
    ("Neuron(-2**31 - 1)", lambda w: Neuron(-(2**31) - 1), TypeError, NEW),
    ("Neuron(-1)", lambda w: Neuron(-1), ValueError, TOO_LONG),
    ("Neuron(-2**31)", lambda w: Neuron(-(2**31)), ValueError, TOO_LONG),
    ("Neuron(2, str)", lambda w: Neuron(2, "yes"), TypeError, NEW),
    ("Neuron(2, list)", lambda w: Neuron(2, [True]), TypeError, NEW),
    ("Neuron(2, raising __bool__)", lambda w: Neuron(2, BadBool()), TypeError, NEW),
    ("Neuron(2, True, 1)", lambda w: Neuron(2, True, 1), TypeError, NEW),
    ("Neuron(bad keyword)", lambda w: Neuron(n=2), TypeError, NEW),
    ("Neuron(raising __index__)", lambda w: Neuron(BadIndex()), TypeError, NEW),
    ("Neuron(raising __int__)", lambda w: Neuron(BadInt()), TypeError, NEW),
    ("neuron()", lambda w: w.neuron(), TypeError, CALL),
    ("neuron(number)", lambda w: w.neuron(5), TypeError, CALL),
    ("neuron(str)", lambda w: w.neuron("ab"), TypeError, CALL),
    ("neuron(numbers)", lambda w: w.neuron([1.0, 2.0]), TypeError, CALL),
    ("neuron(float array)", lambda w: w.neuron(np.ones(2, np.float32)), TypeError, CALL),
    ("neuron(keyword)", lambda w: w.neuron(x=[w.a, w.b]), TypeError, CALL),
    ("neuron(two lists)", lambda w: w.neuron([w.a, w.b], [w.a]), TypeError, CALL),
    ("neuron(list iterator)", lambda w: w.neuron(iter([w.a, w.b])), TypeError, CALL),
    ("neuron(mixed)", lambda w: w.neuron([w.a, 1.0]), TypeError, CALL),
    ("neuron(short)", lambda w: w.neuron([w.a]), ValueError, "Expected at least 2 input nodes but got 1"),
    ("Neuron(3)(two nodes)", lambda w: Neuron(3)([w.a, w.b]), ValueError, "^Expected at least 3 input nodes but got 2$"),
    ("neuron(empty)", lambda w: w.neuron([]), ValueError, "Expected at least 2 input nodes but got 0"),
    ("neuron(None first)", lambda w: w.neuron([None, w.b]), ValueError, "^Input 0 is None; expected a Node$"),
    ("neuron(None second)", lambda w: w.neuron((w.a, None)), ValueError, "^Input 1 is None; expected a Node$"),
    ("neuron(raising __len__)", lambda w: w.neuron(BadLen()), Boom, "__len__"),
    ("neuron(raising __iter__)", lambda w: w.neuron(BadIter()), Boom, "__iter__"),
    ("neuron(raising generator)", lambda w: w.neuron(failing_generator()), Boom, "generator"),
    ("neuron(lying __len__)", lambda w: w.neuron(LyingLen([w.a])), ValueError, "Expected at least 2"),
    ("clear_weights(extra)", lambda w: w.neuron.clear_weights(1), TypeError, CALL),
    ("Neuron.__call__(Layer)", lambda w: Neuron.__call__(w.layer, [w.a, w.b]), TypeError, CALL),
    ("neuron.weights = []", lambda w: setattr(w.neuron, "weights", []), AttributeError, "attribute"),
    ("layer.weights = []", lambda w: setattr(w.layer, "weights", []), AttributeError, "attribute"),
    # Layer
    ("Layer()", lambda w: Layer(), TypeError, NEW),
    ("Layer(2)", lambda w: Layer(2), TypeError, NEW),
    ("Layer(2, 3, 4)", lambda w: Layer(2, 3, 4), TypeError, NEW),
    ("Layer(keywords)", lambda w: Layer(nin=2, nout=3), TypeError, NEW),
    ("Layer(float)", lambda w: Layer(2, 3.0), TypeError, NEW),
    ("Layer(inf)", lambda w: Layer(2, math.inf), TypeError, NEW),
    ("Layer(None)", lambda w: Layer(None, 3), TypeError, NEW),
    ("Layer(2**31)", lambda w: Layer(2, 2**31), TypeError, NEW),
    ("Layer(nout=-2)", lambda w: Layer(2, -2), ValueError, TOO_LONG),
    ("Layer(nout=-2**31)", lambda w: Layer(2, -(2**31)), ValueError, TOO_LONG),
    ("Layer(nin=-1)", lambda w: Layer(-1, 3), ValueError, TOO_LONG),
    ("Layer(count overflows)", lambda w: Layer(2**31 - 1, 2**31 - 1), ValueError, TOO_LONG),
    ("Layer(nout + 1 overflows)", lambda w: Layer(0, 2**31 - 1), ValueError, TOO_LONG),
    ("Layer(-1 neurons).parameters()", lambda w: Layer(2, -1).parameters(), ValueError, TOO_LONG),
    ("Layer(-1 neurons).zero_grad()", lambda w: Layer(1, -1).zero_grad(), ValueError, TOO_LONG),
    ("layer(None)", lambda w: w.layer(None), TypeError, CALL),
    ("layer(short)", lambda w: w.layer([w.a]), ValueError, "Expected at least 2 input nodes but got 1"),
    ("layer(empty)", lambda w: w.layer([]), ValueError, "Expected at least 2 input nodes but got 0"),
    ("layer(None inside)", lambda w: w.layer([w.a, None]), ValueError, "^Input 1 is None; expected a Node$"),
    ("layer(None first)", lambda w: w.layer([None, None]), ValueError, "^Input 0 is None; expected a Node$"),
    ("layer(raising __len__)", lambda w: w.layer(BadLen()), Boom, "__len__"),
    ("layer(raising generator)", lambda w: w.layer(failing_generator()), Boom, "generator"),
    ("clear_neurons(extra)", lambda w: w.layer.clear_neurons(0), TypeError, CALL),
    ("size(extra)", lambda w: w.layer.size(0), TypeError, CALL),
    ("input_size()", lambda w: w.layer.input_size(), TypeError, CALL),
    ("input_size(-1)", lambda w: w.layer.input_size(-1), TypeError, CALL),
    ("input_size(2**64)", lambda w: w.layer.input_size(2**64), TypeError, CALL),
    ("input_size(float)", lambda w: w.layer.input_size(0.0), TypeError, CALL),
    ("input_size(str)", lambda w: w.layer.input_size("0"), TypeError, CALL),
    ("input_size(keyword)", lambda w: w.layer.input_size(i=0), TypeError, CALL),
    ("input_size(raising __index__)", lambda w: w.layer.input_size(BadIndex()), TypeError, CALL),
    ("input_size(size())", lambda w: w.layer.input_size(3), IndexError, "Neuron index 3 is out of range for a layer of 3"),
    ("input_size(huge)", lambda w: w.layer.input_size(2**63), IndexError, "out of range"),
    ("input_size(0) without neurons", lambda w: Layer(2, 0).input_size(0), IndexError, "out of range"),
    # MLP
    ("MLP()", lambda w: MLP(), TypeError, NEW),
    ("MLP(2)", lambda w: MLP(2), TypeError, NEW),
    ("MLP(2, int)", lambda w: MLP(2, 3), TypeError, NEW),
    ("MLP(2, str)", lambda w: MLP(2, "31"), TypeError, NEW),
    ("MLP(2, floats)", lambda w: MLP(2, [3.0, 1.0]), TypeError, NEW),
    ("MLP(2, None inside)", lambda w: MLP(2, [3, None]), TypeError, NEW),
    ("MLP(2, None)", lambda w: MLP(2, None), TypeError, NEW),
    ("MLP(keywords)", lambda w: MLP(nin=2, nouts=[1]), TypeError, NEW),
    ("MLP(2, [2**31])", lambda w: MLP(2, [2**31]), TypeError, NEW),
    ("MLP(2, [raising __index__])", lambda w: MLP(2, [BadIndex()]), TypeError, NEW),
    ("MLP(2, raising __len__)", lambda w: MLP(2, BadLen()), Boom, "__len__"),
    ("MLP(2, raising __iter__)", lambda w: MLP(2, BadIter()), Boom, "__iter__"),
    ("MLP(2, [])", lambda w: MLP(2, []), ValueError, "at least one layer size"),
    ("MLP(-1, [3])", lambda w: MLP(-1, [3]), ValueError, TOO_LONG),
    ("MLP(2, [-2])", lambda w: MLP(2, [-2]), ValueError, TOO_LONG),
    ("MLP(2, [3, -2])", lambda w: MLP(2, [3, -2]), ValueError, TOO_LONG),
    ("MLP(count overflows)", lambda w: MLP(2**31 - 1, [2**31 - 1]), ValueError, TOO_LONG),
    ("MLP(total overflows)", lambda w: MLP(2**16, [2**15, 2**16, 0]), ValueError, TOO_LONG),
    # The weight count of this network does not fit the 32-bit counter.
    ("MLP(count below -2**31)", lambda w: MLP(-(2**31), [-1]), ValueError, TOO_LONG),
    ("MLP(2, [-1]).parameters()", lambda w: MLP(2, [-1]).parameters(), ValueError, TOO_LONG),
    ("MLP(2, [-1]).step()", lambda w: MLP(2, [-1]).step(0.1), ValueError, TOO_LONG),
    ("MLP(2, [-1]).zero_grad()", lambda w: MLP(2, [-1]).zero_grad(), ValueError, TOO_LONG),
    ("MLP(negative total).parameters()", lambda w: MLP(2**31 - 1, [-1, -1]).parameters(), ValueError, TOO_LONG),
    ("MLP(negative total).step()", lambda w: MLP(2**31 - 1, [-1, -1]).step(0.1), ValueError, TOO_LONG),
    ("MLP(negative total).zero_grad()", lambda w: MLP(2**31 - 1, [-1, -1]).zero_grad(), ValueError, TOO_LONG),
    ("mlp()", lambda w: w.mlp(), TypeError, CALL),
    ("mlp(keyword)", lambda w: w.mlp(x=[w.a, w.b]), TypeError, CALL),
    ("mlp(mixed)", lambda w: w.mlp([w.a, 2.0]), TypeError, CALL),
    ("mlp(dict)", lambda w: w.mlp({"a": 1}), TypeError, CALL),
    ("mlp(set of numbers)", lambda w: w.mlp({1.0, 2.0}), TypeError, CALL),
    ("mlp(object)", lambda w: w.mlp(object()), TypeError, CALL),
    ("mlp(str)", lambda w: w.mlp("abc"), TypeError, CALL),
    # Numbers only: NumPy's forced cast would make None a NaN and read strings as numbers.
    ("mlp(None among numbers)", lambda w: w.mlp([1.0, None]), TypeError, CALL),
    ("mlp(None first)", lambda w: w.mlp([None, 2]), TypeError, CALL),
    ("mlp(nested None)", lambda w: w.mlp([[1.0, None]]), TypeError, CALL),
    ("mlp(object array with None)", lambda w: w.mlp(np.array([1.0, None], dtype=object)), TypeError, CALL),
    ("mlp(strings of numbers)", lambda w: w.mlp(["1", "2"]), TypeError, CALL),
    ("mlp(string array)", lambda w: w.mlp(np.array(["1", "2"])), TypeError, CALL),
    ("mlp(bytes among numbers)", lambda w: w.mlp([1.0, b"2"]), TypeError, CALL),
    ("mlp(short list)", lambda w: w.mlp([1.0]), ValueError, mismatch(1)),
    ("mlp(short array)", lambda w: w.mlp(np.zeros(1, np.float32)), ValueError, mismatch(1)),
    ("mlp(short nodes)", lambda w: w.mlp([w.a]), ValueError, "Expected at least 2 input nodes but got 1"),
    ("mlp(empty list)", lambda w: w.mlp([]), ValueError, "Expected at least 2 input nodes but got 0"),
    ("mlp(None inside)", lambda w: w.mlp([None, w.a]), ValueError, "^Input 0 is None; expected a Node$"),
    ("mlp(None second)", lambda w: w.mlp([w.a, None]), ValueError, "^Input 1 is None; expected a Node$"),
    ("mlp(object array of None)", lambda w: w.mlp(np.array([None, None])), ValueError, "^Input 0 is None; expected a Node$"),
    ("MLP(3)(array of 2)", lambda w: MLP(3, [4, 2])(np.zeros(2, np.float32)), ValueError, mismatch(2, expected=3)),
    ("mlp(long array)", lambda w: w.mlp(np.zeros(3, np.float32)), ValueError, mismatch(3)),
    ("mlp(huge array)", lambda w: w.mlp(np.zeros(10**6, np.float32)), ValueError, mismatch(1000000)),
    # A view of 10**12 elements that takes no memory: refused as a node list at its first
    # element, never by reserving room for all of them.
    ("mlp(view of 10**12)", lambda w: w.mlp(np.broadcast_to(np.float32(1), (10**12,))), ValueError,
     mismatch(10**12)),
    ("neuron(view of 10**12)", lambda w: w.neuron(np.broadcast_to(np.float32(1), (10**12,))), TypeError, CALL),
    ("layer(view of 10**12)", lambda w: w.layer(np.broadcast_to(np.float32(1), (10**12,))), TypeError, CALL),
    ("mlp(2-d array)", lambda w: w.mlp(np.zeros((2, 3), np.float32)), ValueError, "^Expected 1D array, got 2D array$"),
    ("mlp(Fortran 2-d)", lambda w: w.mlp(np.zeros((2, 2), np.float32, order="F")), ValueError, "got 2D array"),
    ("mlp(3-d float64)", lambda w: w.mlp(np.zeros((1, 2, 1))), ValueError, "^Expected 1D array, got 3D array$"),
    ("mlp(2-d empty)", lambda w: w.mlp(np.zeros((2, 0), np.float32)), ValueError, "^Input array is empty$"),
    ("mlp(2-d without rows)", lambda w: w.mlp(np.zeros((0, 3), np.float32)), ValueError,
     "Expected at least 2 input nodes but got 0"),
    ("mlp(empty array)", lambda w: w.mlp(np.zeros(0, np.float32)), ValueError, "Expected at least 2 input nodes but got 0"),
    ("mlp(number)", lambda w: w.mlp(2.5), ValueError, "^Expected 1D array, got 0D array$"),
    ("mlp(None)", lambda w: w.mlp(None), ValueError, "^Expected 1D array, got 0D array$"),
    ("mlp(0-d array)", lambda w: w.mlp(np.array(1.0, np.float32)), TypeError, "unsized object"),
    ("mlp(raising __len__)", lambda w: w.mlp(BadLen()), Boom, "__len__"),
    ("mlp(raising __iter__)", lambda w: w.mlp(BadIter()), Boom, "__iter__"),
    ("mlp(raising generator)", lambda w: w.mlp(failing_generator()), Boom, "generator"),
    ("mlp(array) without first neurons", lambda w: MLP(2, [0, 1])(np.ones(2, np.float32)), ValueError,
     "^Input dimension unknown: the first layer has no neurons, so it reads no inputs$"),
    ("MLP.__call__(Neuron)", lambda w: MLP.__call__(w.neuron, [w.a, w.b]), TypeError, CALL),
    ("step()", lambda w: w.mlp.step(), TypeError, CALL),
    ("step(str)", lambda w: w.mlp.step("0.1"), TypeError, CALL),
    ("step(None)", lambda w: w.mlp.step(None), TypeError, CALL),
    ("step(bad keyword)", lambda w: w.mlp.step(learning_rate=0.1), TypeError, CALL),
    ("step(two)", lambda w: w.mlp.step(0.1, 0.2), TypeError, CALL),
    ("step(raising __float__)", lambda w: w.mlp.step(BadFloat()), TypeError, CALL),
    ("step on a Layer", lambda w: MLP.step(w.layer, 0.1), TypeError, CALL),
    ("repr(extra)", lambda w: w.mlp.__repr__(0), TypeError, CALL),
    ("mlp.layers = []", lambda w: setattr(w.mlp, "layers", []), AttributeError, "attribute"),
]


@pytest.mark.parametrize(
    "call, exc, pattern", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_bad_input_raises_and_changes_nothing(call, exc, pattern):
    w = World()
    before = w.state()
    with pytest.raises(exc) as caught:
        call(w)
    # The message alone (pytest's match= would read the notes under it too).
    assert re.search(pattern, str(caught.value)), str(caught.value)
    w.assert_unchanged(before)


class SkipsInit(Neuron):
    def __init__(self):
        pass


class ModuleChild(Module):
    pass


@pytest.mark.parametrize(
    "make, pattern",
    [
        (SkipsInit, r"_quillon\.Neuron\.__init__\(\) must be called"),
        (ModuleChild, "^ModuleChild: No constructor defined!$"),
    ],
)
def test_subclasses_that_cannot_construct(make, pattern):
    with pytest.raises(TypeError, match=pattern):
        make()


# Inputs that are odd but valid: the defined result, and nothing else changed.


@pytest.mark.parametrize(
    "lr",
    [math.nan, math.inf, -math.inf, 1e39, 0.0, -0.0, True, 1, np.float32(0.5), 2**200],
    ids=repr,
)
def test_step_with_extreme_rates_follows_the_formula(lr):
    m = MLP(2, [2, 1])
    out = m([Node(1.0), Node(-2.0)])[0]
    out.backward()
    params = m.parameters()
    before = [(p.data(), p.grad()) for p in params]
    m.step(lr)
    rate = f32(float(lr))
    for p, (d, g) in zip(params, before):
        with np.errstate(all="ignore"):
            expected = float(np.float32(d) - np.float32(rate) * np.float32(g))
        assert same(p.data(), expected)
        assert p.grad() == 0.0


@pytest.mark.filterwarnings("ignore:Casting complex values:numpy.exceptions.ComplexWarning")
def test_numbers_of_every_kind_are_read_as_an_array_of_them():
    mlp = MLP(4, [3, 1])
    want = mlp(np.array([1.0, 0.5, 0.0, -2.0], np.float32))[0].data()
    for given in ([1, Fraction(1, 2), False, np.float64(-2.0)], (True, 0.5, 0, -2),
                  np.array([1, Fraction(1, 2), 0.0, -2], dtype=object), np.array([1 + 0j, 0.5, 0, -2]),
                  np.array([1, 0.5, 0, -2], np.float64)[::-1][::-1]):
        assert mlp(given)[0].data() == want


class Halt(BaseException):
    """An interruption of the caller's own, as KeyboardInterrupt is."""


class RaisingArray:
    """An array-like whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


class RaisingFloat:
    """A number whose conversion to float raises `error`, met by the cast to float32."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(3), Halt("halt")],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("wrap", [RaisingArray, lambda e: np.array([RaisingFloat(e), 1.0], dtype=object)],
                         ids=["__array__", "element's __float__"])
def test_an_interruption_during_the_array_conversion_reaches_the_caller(error, wrap):
    mlp = MLP(2, [1])
    before = [p.data() for p in mlp.parameters()]
    with pytest.raises(type(error)) as caught:
        mlp(wrap(error))
    assert caught.value is error
    assert [p.data() for p in mlp.parameters()] == before
    assert mlp(np.ones(2, np.float32))[0].op() == "LeakyReLU"


@pytest.mark.parametrize("error", [ValueError("no"), TypeError("no"), Boom("no")], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("wrap", [RaisingArray, lambda e: np.array([RaisingFloat(e), 1.0], dtype=object)],
                         ids=["__array__", "element's __float__"])
def test_an_ordinary_error_of_the_array_conversion_is_no_match(error, wrap):
    with pytest.raises(TypeError, match=r"^__call__\(\): incompatible function arguments"):
        MLP(2, [1])(wrap(error))


def test_sequences_of_nodes_of_every_kind_are_accepted():
    a, b = Node(1.0), Node(2.0)
    n = Neuron(2, False)
    want = n([a, b]).data()
    for given in ((a, b), (x for x in [a, b]), np.array([a, b], dtype=object),
                  {0: a, 1: b}.values(), map(lambda x: x, [a, b]), [a, b, Node(5.0)]):
        assert n(given).data() == want


# An array-like whose __array__ calls the same network again: every level of that recursion
# holds several C frames, so a high recursion limit must still end in RecursionError, not
# in a stack overflow. Each limit runs in a child, which a crash only ends.
RECURSING_ARRAY = """
import sys
import numpy as np
from _quillon import MLP, Layer, Node
sys.setrecursionlimit(int(sys.argv[1]))
net = MLP(2, [1])
depth = 0
class Again:
    def __array__(self, dtype=None, copy=None):
        global depth
        depth += 1
        net(self)
        return np.zeros(2, np.float32)
try:
    net(Again())
except RecursionError as e:
    # The network stays usable, at full depth again.
    assert net(np.ones(2, np.float32))[0].op() == "LeakyReLU"
    print("RecursionError", depth, e)
"""


def test_an_array_argument_that_recurses_raises_recursion_error_at_every_limit():
    limits = [50, 1000, 3000, 10_000]
    done = run_all({limit: ["-c", RECURSING_ARRAY, str(limit)] for limit in limits}, timeout=300)
    for limit in limits:
        returncode, out, err = done[limit]
        assert returncode == 0, (limit, returncode, err[-2000:])
        assert out.startswith("RecursionError"), (limit, out, err[-2000:])
        # The network's own bound of 100 levels, or Python's limit below it.
        depth = int(out.split()[1])
        assert depth == 100 if limit > 200 else depth < limit, out


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator aborts instead of throwing")
@pytest.mark.parametrize(
    "make, bytes_needed",
    [
        (lambda: Neuron(2**31 - 1), 16 * (2**31 - 1)),
        (lambda: Layer(0, 2**31 - 2), 48 * (2**31 - 1)),
        (lambda: MLP(0, [2**31 - 2]), 48 * (2**31 - 1)),
    ],
    ids=["Neuron", "Layer", "MLP"],
)
def test_sizes_beyond_memory_raise_memory_error(make, bytes_needed):
    # Only meaningful where the kernel refuses a reservation bigger than the machine.
    with open("/proc/sys/vm/overcommit_memory") as f:
        mode = f.read().strip()
    with open("/proc/meminfo") as f:
        info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
    if mode != "0" or bytes_needed < 1.2 * (info["MemTotal"] + info["SwapTotal"]):
        pytest.skip("this machine might grant the reservation")
    with pytest.raises(MemoryError):
        make()


# Every member, reached as a plain function, with a `self` that is not a live object of
# its class: None, a number, an object of another class, and an instance that
# `__new__` made without `__init__` (pybind11 would otherwise hand the member the raw,
# never-constructed storage of that instance).

CLASSES = {"Node": Node, "Module": Module, "Neuron": Neuron, "Layer": Layer, "MLP": MLP}
MEMBERS = [
    (cname, name)
    for cname, cls in CLASSES.items()
    for name, attr in vars(cls).items()
    if callable(attr) and name not in ("__init__", "__new__", "_pybind11_conduit_v1_")
]
STANDINS = {
    "None": lambda: None,
    "number": lambda: 2.0,
    "other class": lambda: Layer(1, 1),
    "uninitialised": lambda: None,  # replaced per class below
}


def uninitialised(cls):
    return cls.__new__(cls)


def arguments_for(cname, name):
    """Plausible arguments, so that only `self` is wrong."""
    if name == "input_size":
        return (0,)
    if name in ("__call__",):
        return ([Node(1.0)],)
    if name == "step":
        return (0.1,)
    if name.startswith("__") and name not in ("__repr__", "__neg__"):
        return (Node(1.0),)
    return ()


@pytest.mark.parametrize("standin", sorted(STANDINS))
@pytest.mark.parametrize("cname, name", MEMBERS, ids=[f"{c}.{n}" for c, n in MEMBERS])
def test_members_refuse_a_self_that_is_not_a_live_object(cname, name, standin):
    cls = CLASSES[cname]
    if standin == "other class" and cname in ("Layer", "Module"):
        pytest.skip("a Layer is a valid self here")
    self = uninitialised(cls) if standin == "uninitialised" else STANDINS[standin]()
    pattern = "not initialised" if standin == "uninitialised" else ""
    try:
        result = getattr(cls, name)(self, *arguments_for(cname, name))
    except TypeError as e:
        assert re.search(pattern, str(e)), str(e)
    else:
        # Operators answer NotImplemented so that the interpreter can try the other side.
        assert result is NotImplemented and standin != "uninitialised", (cname, name, result)


def test_uninitialised_nodes_are_refused_as_arguments():
    ghost = Node.__new__(Node)
    a = Node(1.0)
    for call in (lambda: a + ghost, lambda: ghost * a, lambda: a ** ghost, lambda: a - ghost,
                 lambda: Neuron(1)([ghost]), lambda: Layer(1, 2)([ghost]),
                 lambda: MLP(1, [1])([ghost]), lambda: MLP(1, [1])((ghost,))):
        with pytest.raises(TypeError, match="not initialised"):
            call()
    assert a.prev() == [] and a.grad() == 0.0


def test_a_second_init_changes_nothing():
    n = Node(1.0)
    c = n * n
    Node.__init__(n, 5.0)
    assert n.data() == 1.0 and c.prev()[0] is n
    m = MLP(2, [3, 1])
    before = [(p, p.data()) for p in m.parameters()]
    text = repr(m)
    MLP.__init__(m, 4, [2])
    assert repr(m) == text
    assert all(p is q and p.data() == d for (q, d), p in zip(before, m.parameters()))


# Random arguments, anything at all, to every member and constructor: each call ends in
# a result or a Python exception, and an exception leaves every object as it was.

SIZES = st.sampled_from([-(2**31) - 1, -(2**31), -3, -2, -1, 0, 1, 2, 3, 2**31, 2**64])
SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    SIZES,
    st.floats(),
    st.text(max_size=3),
    st.builds(Node, st.floats(width=32)),
    st.sampled_from([BadFloat(), BadIndex(), BadInt(), BadBool(), BadLen(), BadIter()]),
)
ARRAYS = hnp.arrays(
    dtype=st.sampled_from([np.float32, np.float64, np.int8, np.bool_, np.complex64, ">f4"]),
    shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3),
)
ANYTHING = st.recursive(
    st.one_of(SCALARS, ARRAYS),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner)),
    max_leaves=6,
)
TARGETS = [
    (cname, name)
    for cname, name in MEMBERS
    if not (cname == "Module" and name in ("zero_grad", "parameters"))
] + [(cname, "__init__") for cname in ("Node", "Neuron", "Layer", "MLP")]
RECEIVERS = {"Node": "a", "Neuron": "neuron", "Layer": "layer", "MLP": "mlp"}


@search(examples=1000, sanitized=300)
@given(target=st.sampled_from(TARGETS), args=st.lists(ANYTHING, max_size=3))
# The array conversion casts whatever it is given, as NumPy does, with NumPy's warnings.
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:Casting complex values:numpy.exceptions.ComplexWarning")
def test_any_arguments_end_in_a_result_or_a_clean_exception(target, args):
    cname, name = target
    w = World()
    before = w.state()
    if name == "__init__":
        call = lambda: CLASSES[cname](*args)  # noqa: E731
    else:
        call = lambda: getattr(getattr(w, RECEIVERS[cname]), name)(*args)  # noqa: E731
    try:
        call()
    except (TypeError, ValueError, IndexError, Boom):
        w.assert_unchanged(before)


class Shown:
    """An argument of no accepted type whose text form is given."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class NoText:
    def __repr__(self):
        raise Boom("__repr__")


STEP = ("step(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: _quillon.MLP, lr: typing.SupportsFloat | typing.SupportsIndex) -> None\n\n"
        "Invoked with: ")


def cut(text):
    return f"{text[:200]}\u2026 ({len(text)} characters)"


@pytest.mark.parametrize(
    "args, kwargs, shown",
    [
        # The network's own text form, tens of kilobytes, and a short argument after it.
        ((), {"lr": "x"}, lambda m: f"{cut(repr(m))}; kwargs: lr='x'"),
        # One argument's limit is 200 characters, counted as Python counts them.
        ((Shown("x" * 200),), {}, lambda m: f"{cut(repr(m))}, {'x' * 200}"),
        ((Shown("é" * 201),), {}, lambda m: f"{cut(repr(m))}, {cut('é' * 201)}"),
        ((Shown("y" * 250),), {"z": 1}, lambda m: f"{cut(repr(m))}, {cut('y' * 250)}; kwargs: z=1"),
        # A text form that fails keeps the binding library's stand-in.
        ((NoText(),), {}, lambda m: f"{cut(repr(m))}, <repr raised Error>"),
    ],
    ids=["network", "at-the-limit", "characters", "keywords", "failing-repr"],
)
def test_a_refusal_shows_each_argument_cut_short(args, kwargs, shown):
    m = MLP(64, [32, 10])
    with pytest.raises(TypeError) as caught:
        m.step(*args, **kwargs)
    assert caught.value.args == (STEP + shown(m),)


@pytest.mark.parametrize("nin", [Shown("n" * 300), Shown("n" * 10)])
def test_a_refused_constructor_shows_its_arguments_but_not_the_object_made(nin):
    with pytest.raises(TypeError) as caught:
        MLP(nin, [1])
    (message,) = caught.value.args
    text = repr(nin) if len(repr(nin)) <= 200 else cut(repr(nin))
    assert message.endswith(")\n\nInvoked with: " + text + ", [1]")


INIT_NOTE = ("A Node is made from one number: Node(2.0), or Node(float(text)) for a number written as text. It "
             'has no name: quillon.graph.draw(root, names={"a": a}) names the nodes of a drawing.')
BATCH_NOTE = ("A network takes one sample at a time, a 1-D array of its inputs: loop over the rows "
              "(for row in x: model(row)), or call quillon.training.predict(model, x) for the outputs of every row.")


@pytest.mark.parametrize("call, note", [
    (lambda: Node("a"), INIT_NOTE),
    (lambda: Node("1.5"), INIT_NOTE),
    (lambda: Node(), INIT_NOTE),
    (lambda: Node(value=1.0), INIT_NOTE),
    (lambda: type("SubNode", (Node,), {})("a"), INIT_NOTE),
    (lambda: MLP(2, [1])(np.zeros((4, 2), np.float32)), BATCH_NOTE),
    (lambda: MLP(2, [1])(np.zeros((4, 2))), BATCH_NOTE),
    (lambda: MLP(2, [1])([[0.0, 1.0], [1.0, 0.0]]), BATCH_NOTE),
    # Not a batch of samples, or not the constructor: the message alone.
    (lambda: MLP(2, [1])(np.zeros((1, 2, 1))), None),
    (lambda: MLP(2, [1])(2.5), None),
    (lambda: MLP(2, [1])(np.zeros(3)), None),
    (lambda: Node(1.0).relu(2), None),
    (lambda: Neuron(2)(np.zeros((2, 2), np.float32)), None),
], ids=["str", "number-as-text", "none", "keyword", "subclass", "float32-rows", "float64-rows", "nested-list",
        "3-d", "number", "wrong-length", "other-member", "neuron"])
def test_a_node_from_no_number_and_a_batch_given_as_one_sample_get_a_note(call, note):
    with pytest.raises((TypeError, ValueError)) as caught:
        call()
    assert getattr(caught.value, "__notes__", None) == (None if note is None else [note])
