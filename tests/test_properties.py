"""Random expression graphs and networks against an independent reference.

The reference below recomputes every value and gradient with its own graph and its
own reverse pass, rounding to float32 exactly where the engine must: each float sum
and product on its own, the powers and the logarithm in double through the C library
and rounded where stored. Values and gradients must match it bit for bit. The same
graphs evaluated in plain double give central finite differences, which the engine's
gradients must approach wherever the function is smooth around the point.
"""

import ctypes
import ctypes.util
import math

import numpy as np
import pytest
from hypothesis import assume, event, given
from hypothesis import strategies as st

from _quillon import MLP, Node
from helpers import f32, plus, same, search, times
from quillon._constants import POWER_SHIFT, RECTIFIER_SLOPE

SEARCH = search(examples=1000, sanitized=300)

# The same C library functions as the engine: Python's math.pow and math.log add
# error checks of their own and refuse the very inputs (0, negatives) we want here.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
_libm.log.restype = ctypes.c_double
_libm.log.argtypes = [ctypes.c_double]
cpow, clog = _libm.pow, _libm.log


SLOPE = RECTIFIER_SLOPE
SHIFT = POWER_SHIFT



# ---------------------------------------------------------------------------
# The reference engine.


class RNode:
    __slots__ = ("data", "grad", "op", "prev", "exponent", "mag")

    def __init__(self, data, prev, op, exponent=None, mag=0.0):
        self.data = data
        self.grad = 0.0
        self.op = op
        self.prev = prev
        self.exponent = exponent
        self.mag = mag  # magnitude bound of the value, from absolute values throughout


class Ref:
    """Reference operations. `single` rounds every stored result to float32; otherwise
    the same graph is evaluated in double. Either way constants are float32, as the
    engine sees them. `kinks` records what decides whether the point is smooth."""

    def __init__(self, single: bool):
        self.rnd = f32 if single else float
        self.kinks = []
        self.values = []

    def _node(self, *args, **kw):
        n = RNode(*args, **kw)
        self.values.append(n)
        return n

    def input(self, v):
        return self._node(v, (), "", mag=abs(v))

    def leaf(self, c):
        c = f32(float(c))
        return self._node(c, (), "", mag=abs(c))

    def add(self, x, y):
        return self._node(self.rnd(plus(x.data, y.data)), (x, y), "+", mag=x.mag + y.mag)

    def mul(self, x, y):
        return self._node(self.rnd(times(x.data, y.data)), (x, y), "*", mag=x.mag * y.mag)

    def neg(self, x):
        return self._node(-x.data, (x,), "neg", mag=x.mag)

    def pow_num(self, x, n):
        n = f32(float(n))
        base = x.data + SHIFT
        v = cpow(base, n)
        smooth_anywhere = n >= 0 and n.is_integer()
        self.kinks.append(("pow", base, x.mag, smooth_anywhere))
        return self._node(self.rnd(v), (x,), "pow", exponent=n, mag=abs(v))

    def pow_node(self, x, y):
        v = cpow(x.data, y.data)
        self.kinks.append(("pow", x.data, x.mag, False))
        return self._node(self.rnd(v), (x, y), "pow", mag=abs(v))

    def relu(self, x):
        self.kinks.append(("relu", x.data > 0.0))
        v = x.data if x.data > 0.0 else self.rnd(x.data * SLOPE)
        return self._node(v, (x,), "LeakyReLU", mag=x.mag)


def post_order(root):
    """Depth-first, operands in prev order, each node once after its operands."""
    order, seen = [], set()

    def visit(v):
        if id(v) in seen:
            return
        seen.add(id(v))
        for p in v.prev:
            visit(p)
        order.append(v)

    visit(root)
    return order


def ref_backward(root):
    """The float32 reverse pass: root assigned 1, every step adds into grad last."""
    r = f32
    root.grad = 1.0
    for out in reversed(post_order(root)):
        g = out.grad
        if out.op == "+":
            x, y = out.prev
            x.grad = r(plus(g, x.grad))
            y.grad = r(plus(g, y.grad))
        elif out.op == "*":
            x, y = out.prev
            x.grad = r(plus(r(times(g, y.data)), x.grad))
            y.grad = r(plus(r(times(g, x.data)), y.grad))
        elif out.op == "neg":
            (x,) = out.prev
            x.grad = r(x.grad - g)
        elif out.op == "pow" and out.exponent is None:
            x, y = out.prev
            a, b = x.data, y.data
            p1 = r(cpow(a, r(b - 1.0)))
            x.grad = r(plus(r(times(r(times(p1, b)), g)), x.grad))
            ln = r(clog(a))
            p2 = r(cpow(a, b))
            y.grad = r(plus(r(times(r(times(p2, ln)), g)), y.grad))
        elif out.op == "pow":
            (x,) = out.prev
            n = out.exponent
            p = cpow(x.data + SHIFT, r(n - 1.0))
            x.grad = r(plus(times(times(p, n), g), x.grad))
        elif out.op == "LeakyReLU":
            (x,) = out.prev
            x.grad = r(plus(g, x.grad)) if out.data > 0.0 else r(plus(r(g * SLOPE), x.grad))


def magnitude_backward(root):
    """Sizes of the gradients: the reverse pass over absolute local derivatives and
    value magnitudes. The float32 error of a gradient is a small multiple of this."""
    gmag = {id(root): 1.0}
    for out in reversed(post_order(root)):
        g = gmag.get(id(out), 0.0)
        if out.op == "*":
            x, y = out.prev
            parts = [(x, y.mag), (y, x.mag)]
        elif out.op == "pow" and out.exponent is None:
            x, y = out.prev
            a, b = x.data, y.data
            # Besides the derivatives themselves, how far their float32 values move
            # with their inputs' own rounding: ln is ill-conditioned near 1, and the
            # exponent's error is scaled by ln a.
            ln = abs(clog(a))
            spread = 1.0 + ln * y.mag
            rel_a = x.mag / abs(a) if a else math.inf
            parts = [
                (x, abs(cpow(a, b - 1.0)) * (abs(b) + y.mag) * spread),
                (y, abs(cpow(a, b)) * (ln + rel_a) * spread),
            ]
        elif out.op == "pow":
            (x,) = out.prev
            n = out.exponent
            parts = [(x, abs(n * cpow(x.data + SHIFT, n - 1.0)))]
        else:
            parts = [(p, 1.0) for p in out.prev]
        for p, local in parts:
            gmag[id(p)] = gmag.get(id(p), 0.0) + local * g
    return gmag


def assert_matches(eng, ref, seen):
    """Walk the engine's graph and the reference's side by side: same labels, same
    operand lists, same bits, and one Python object per node."""
    if id(ref) in seen:
        assert seen[id(ref)] is eng
        return
    seen[id(ref)] = eng
    assert eng.op() == ref.op
    assert same(eng.data(), ref.data), (eng, ref.data)
    assert same(eng.grad(), ref.grad), (eng, ref.grad)
    prev = eng.prev()
    assert len(prev) == len(ref.prev)
    for e, r in zip(prev, ref.prev):
        assert_matches(e, r, seen)


# ---------------------------------------------------------------------------
# Programs: leaves, then steps that each combine earlier entries of a growing pool,
# so operands are shared, repeated and reused at every depth.

# (engine form, reference form) of every Python-level operation.
OPS = {
    "add": (lambda a, b, c: a + b, lambda R, a, b, c: R.add(a, b)),
    "sub": (lambda a, b, c: a - b, lambda R, a, b, c: R.add(a, R.neg(b))),
    "mul": (lambda a, b, c: a * b, lambda R, a, b, c: R.mul(a, b)),
    "div": (lambda a, b, c: a / b, lambda R, a, b, c: R.mul(a, R.pow_num(b, -1.0))),
    "pow": (lambda a, b, c: a**b, lambda R, a, b, c: R.pow_node(a, b)),
    "radd": (lambda a, b, c: a.__radd__(b), lambda R, a, b, c: R.add(b, a)),
    "rsub": (lambda a, b, c: a.__rsub__(b), lambda R, a, b, c: R.add(b, R.neg(a))),
    "rmul": (lambda a, b, c: a.__rmul__(b), lambda R, a, b, c: R.mul(b, a)),
    "rdiv": (lambda a, b, c: a.__rtruediv__(b), lambda R, a, b, c: R.mul(b, R.pow_num(a, -1.0))),
    "add_num": (lambda a, b, c: a + c, lambda R, a, b, c: R.add(a, R.leaf(c))),
    "num_add": (lambda a, b, c: c + a, lambda R, a, b, c: R.add(a, R.leaf(c))),
    "mul_num": (lambda a, b, c: a * c, lambda R, a, b, c: R.mul(a, R.leaf(c))),
    "num_mul": (lambda a, b, c: c * a, lambda R, a, b, c: R.mul(a, R.leaf(c))),
    "pow_num": (lambda a, b, c: a**c, lambda R, a, b, c: R.pow_num(a, c)),
    "neg": (lambda a, b, c: -a, lambda R, a, b, c: R.neg(a)),
    "relu": (lambda a, b, c: a.relu(), lambda R, a, b, c: R.relu(a)),
}

leaf_values = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, 0.1, -0.3]),
    st.floats(-4.0, 4.0, width=32),
)
# Ints take the second overload pass; the exponents include the shifted base's
# awkward cases: negative, fractional, zero.
constants = st.sampled_from([0, 1, 2, -1, -3, 0.0, -0.0, 0.5, -2.5, 3.25, 0.1, 1.5, -0.5])
# For the bit-for-bit comparison, anything a float32 can hold (and doubles that round
# to infinity or to a subnormal on the way in).
extreme_leaves = st.one_of(
    leaf_values,
    st.floats(width=32),
    st.sampled_from([1e39, -1e39, 1e-45, -1e-45, 1e-40, 3.4028234663852886e38]),
)
extreme_constants = st.one_of(
    constants,
    st.sampled_from([math.inf, -math.inf, math.nan, 1e39, 1e-45, 2**31, -(2**40), 1e-300]),
)


@st.composite
def programs(draw, max_steps=20, leaf_values=leaf_values, constants=constants):
    leaves = draw(st.lists(leaf_values, min_size=1, max_size=4))
    steps = draw(
        st.lists(
            st.tuples(
                st.sampled_from(sorted(OPS)),
                st.integers(0, 63),
                st.integers(0, 63),
                constants,
            ),
            min_size=1,
            max_size=max_steps,
        )
    )
    passes = draw(st.sampled_from([1, 1, 2]))
    return leaves, steps, passes


def pick(pool, k):
    # Low numbers favour recent entries, which makes the graphs deep as well as wide.
    return pool[len(pool) - 1 - k % len(pool)]


def run_engine(leaves, steps):
    pool = [Node(v) for v in leaves]
    for name, i, j, c in steps:
        pool.append(OPS[name][0](pick(pool, i), pick(pool, j), c))
    return pool


def run_ref(R, leaves, steps):
    pool = [R.input(v) for v in leaves]
    for name, i, j, c in steps:
        pool.append(OPS[name][1](R, pick(pool, i), pick(pool, j), c))
    return pool


# ---------------------------------------------------------------------------
# Finite differences.


def smooth_signature(R):
    """None when the point is not a smooth one for the check; otherwise what must stay
    the same under small moves (which side of zero each rectifier input lies on)."""
    sig = []
    for kink in R.kinks:
        if kink[0] == "relu":
            sig.append(kink[1])
            continue
        _, base, mag, smooth_anywhere = kink
        if not smooth_anywhere and not (base >= 0.05 and base >= 0.5 * mag):
            return None  # near a pole, a branch cut, or a base lost to cancellation
    for n in R.values:
        if not math.isfinite(n.data) or n.mag > 1e6:
            return None
    return tuple(sig)


def check_finite_differences(leaves, evaluate, grads, gmags, depth):
    """evaluate(values) -> (value, signature or None) in double. grads are the engine's
    float32 gradients for `leaves`; gmags their magnitudes."""
    base_value, base_sig = evaluate(leaves)
    if base_sig is None:
        return False
    eps32 = 2.0**-24
    for k, x in enumerate(leaves):
        h = 1e-4 * max(1.0, abs(x))
        estimates = []
        for step in (h, h / 2):
            values = []
            for sign in (1.0, -1.0):
                moved = list(leaves)
                moved[k] = x + sign * step
                v, sig = evaluate(moved)
                if sig != base_sig:
                    return False  # a rectifier changes side within the stencil
                values.append(v)
            estimates.append((values[0] - values[1]) / (2 * step))
        fd = estimates[1]
        fd_error = 4 * abs(estimates[0] - estimates[1]) + 1e-9 * (1 + abs(base_value))
        tol = 64 * eps32 * (depth + 2) * gmags[k] + fd_error
        assert abs(grads[k] - fd) <= tol, (k, grads[k], fd, tol)
    return True


# ---------------------------------------------------------------------------
# Expression graphs.


@SEARCH
@given(st.one_of(programs(), programs(leaf_values=extreme_leaves, constants=extreme_constants)))
def test_random_graphs_match_reference_bit_for_bit(program):
    leaves, steps, passes = program
    pool = run_engine(leaves, steps)
    R = Ref(single=True)
    ref = run_ref(R, [f32(v) for v in leaves], steps)
    for _ in range(passes):
        pool[-1].backward()
        ref_backward(ref[-1])
    seen = {}
    for e, r in zip(pool, ref):
        assert_matches(e, r, seen)


@SEARCH
@given(programs(max_steps=12))
def test_random_graphs_agree_with_finite_differences(program):
    leaves, steps, _ = program
    leaves = [f32(v) for v in leaves]
    pool = run_engine(leaves, steps)
    pool[-1].backward()
    R = Ref(single=False)
    ref = run_ref(R, leaves, steps)
    gmag = magnitude_backward(ref[-1])

    def evaluate(values):
        R = Ref(single=False)
        out = run_ref(R, values, steps)[-1]
        return out.data, smooth_signature(R)

    # A leaf that occurs several times in the pool gets one gradient, summed: that is
    # what moving it (every occurrence at once) measures.
    grads = [n.grad() for n in pool[: len(leaves)]]
    gmags = [gmag.get(id(r), 0.0) for r in ref[: len(leaves)]]
    checked = check_finite_differences(leaves, evaluate, grads, gmags, depth=2 * len(steps))
    event("smooth point, checked" if checked else "not smooth here, skipped")


def test_finite_difference_check_can_fail():
    # The checker itself must reject a wrong gradient.
    def evaluate(values):
        R = Ref(single=False)
        x = R.input(values[0])
        return R.mul(x, x).data, smooth_signature(R)

    assert check_finite_differences([1.5], evaluate, [3.0], [3.0], depth=1)
    try:
        check_finite_differences([1.5], evaluate, [3.001], [3.0], depth=1)
    except AssertionError:
        pass
    else:
        raise AssertionError("a gradient off by 1e-3 passed the finite-difference check")


# ---------------------------------------------------------------------------
# Networks.


def ref_network(R, params, inputs, nin, nouts):
    """The reference network on reference nodes, reading weights in the order
    parameters() lists them: per neuron its weights, then its bias."""
    it = iter(params)
    x = inputs
    fan_in = nin
    for nout in nouts:
        out = []
        for _ in range(nout):
            ws = [next(it) for _ in range(fan_in)]
            s = next(it)
            for w, xi in zip(ws, x):
                s = R.add(s, R.mul(w, xi))
            out.append(R.relu(s))
        x, fan_in = out, nout
    return x


def sum_ref(R, outs):
    total = outs[0]
    for o in outs[1:]:
        total = R.add(total, o)
    return total


networks = st.tuples(
    st.integers(0, 4),
    st.lists(st.integers(0, 4), min_size=1, max_size=3),
    st.lists(st.floats(-3.0, 3.0, width=32), min_size=4, max_size=4),
    st.sampled_from(["nodes", "array"]),
    st.sampled_from([0.0, 0.01, 0.5, -0.25]),
)


@SEARCH
@given(networks)
def test_random_networks_match_reference_bit_for_bit(net):
    nin, nouts, values, form, lr = net
    m = MLP(nin, nouts)
    inputs = [Node(v) for v in values[:nin]]
    if form == "nodes":
        outs = m(inputs)
    elif nouts[0] == 0 and nin > 0:
        # No first neuron, so no expected input length to check an array against.
        with pytest.raises(ValueError, match="first layer has no neurons"):
            m(np.array(values[:nin], dtype=np.float32))
        return
    else:
        outs = m(np.array(values[:nin], dtype=np.float32))
        # The array form makes its own leaves: the graph walk reaches them.
        inputs = None
    params = m.parameters()
    R = Ref(single=True)
    rparams = [R.input(p.data()) for p in params]
    rinputs = [R.input(f32(v)) for v in values[:nin]]
    routs = ref_network(R, rparams, rinputs, nin, nouts)
    assert len(outs) == len(routs) == nouts[-1]
    if not outs:
        return
    # Sum the outputs in the engine and the reference alike, then differentiate.
    total = outs[0]
    for o in outs[1:]:
        total = total + o
    rtotal = sum_ref(R, routs)
    total.backward()
    ref_backward(rtotal)
    seen = {}
    for e, r in zip(params, rparams):
        seen[id(r)] = e
    if inputs is not None:
        for e, r in zip(inputs, rinputs):
            seen[id(r)] = e
    assert_matches(total, rtotal, seen)
    for e, r in zip(params, rparams):
        assert same(e.grad(), r.grad)

    # A descent step moves every parameter by the float32 product lr * grad.
    m.step(lr)
    lr = f32(lr)
    for e, r in zip(m.parameters(), rparams):
        assert same(e.data(), f32(r.data - f32(times(lr, r.grad))))
        assert e.grad() == 0.0 and e.prev() == []


@SEARCH
@given(networks)
def test_random_networks_agree_with_finite_differences(net):
    nin, nouts, values, _, _ = net
    assume(nouts[-1] > 0)
    m = MLP(nin, nouts)
    inputs = [Node(v) for v in values[:nin]]
    outs = m(inputs)
    total = outs[0]
    for o in outs[1:]:
        total = total + o
    total.backward()
    params = m.parameters()
    point = [p.data() for p in params] + [f32(v) for v in values[:nin]]
    engine_grads = [n.grad() for n in list(params) + inputs]

    def build(R, vals):
        nodes = [R.input(v) for v in vals]
        rtotal = sum_ref(R, ref_network(R, nodes[: len(params)], nodes[len(params) :], nin, nouts))
        return nodes, rtotal

    def evaluate(vals):
        R = Ref(single=False)
        _, rtotal = build(R, vals)
        return rtotal.data, smooth_signature(R)

    nodes, rtotal = build(Ref(single=False), point)
    gmag = magnitude_backward(rtotal)
    gmags = [gmag.get(id(n), 0.0) for n in nodes]
    depth = 3 * (len(nouts) + sum(nouts) + nin) + 2
    checked = check_finite_differences(point, evaluate, engine_grads, gmags, depth)
    event("smooth point, checked" if checked else "not smooth here, skipped")
