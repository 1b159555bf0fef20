"""The steps computed in double precision round where documented, and nowhere else.

Random operands almost never tell these apart: a single-precision logarithm or power
rounds differently from the double one rounded to float32 for well under 1% of operands,
and rounding an intermediate result in the wrong place changes the last bit only now and
then. So each case below uses operands found by search where the documented order of
rounding and some plausible alternative give different float32 bits, and pins those bits.

The pinned bits were computed by `reference` below (math.pow and math.log in double,
rounded to float32 as the documented formulas say, step by step); the tests check the
engine against them, the reference against them, and that every listed alternative still
gives different bits at the operands (so that the table stays sharp if it is edited).
"""

import ctypes
import ctypes.util
import math

import pytest

from _quillon import MLP, Node
from helpers import bits, f32
from quillon._constants import POWER_SHIFT


# ---- the engine's side ----------------------------------------------------------------


def node_power(a, b):
    """a ** b with a node exponent, reverse pass from the result."""
    na, nb = Node(a), Node(b)
    out = na ** nb
    out.backward()
    return out.data(), na.grad(), nb.grad()


def number_power(x, n, c):
    """(x ** n) * c + x: the power's step runs with out's gradient c and onto x's gradient
    1 from the sum, so its product, its addition and its single rounding all show."""
    nx = Node(x)
    p = nx ** n
    (p * c + nx).backward()
    return p.data(), nx.grad()


def division(a, b):
    """a / b = a * (b + 1e-9) ** -1."""
    na, nb = Node(a), Node(b)
    out = na / nb
    out.backward()
    return out.data(), na.grad(), nb.grad()


ENGINE = {"node_power": node_power, "number_power": number_power, "division": division}


# ---- the reference and its alternatives -----------------------------------------------

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]


def reference(name, operands, alt=""):
    """The documented arithmetic, or with alt naming one step done another way:
    "powf ..."/"logf ..." in single precision, "... unrounded" kept in double where the
    formula rounds, "... in double"/"... in single" for a rounding moved elsewhere."""
    # The alternatives may meet a zero base with a negative exponent; math.pow refuses it.
    dpow = _libm.pow if alt else math.pow
    if name == "node_power":
        a, b = map(f32, operands)
        fwd = _libm.powf(a, b) if alt == "powf forward" else f32(math.pow(a, b))
        bm1 = f32(b - 1.0)  # b - 1 in single
        if alt == "powf P1":
            p1 = _libm.powf(a, bm1)
        elif alt == "P1 with b - 1 in double":
            p1 = f32(math.pow(a, b - 1.0))
        else:
            p1 = f32(math.pow(a, bm1))
        if alt == "P1 unrounded":
            ga = f32(math.pow(a, bm1) * b * 1.0)
        else:
            ga = f32(f32(p1 * b) * 1.0)
        ln = _libm.logf(a) if alt == "logf L" else f32(math.log(a))
        p2 = _libm.powf(a, b) if alt == "powf P2" else f32(math.pow(a, b))
        if alt == "L unrounded":
            gb = f32(p2 * math.log(a) * 1.0)
        elif alt == "P2 unrounded":
            gb = f32(math.pow(a, b) * ln * 1.0)
        else:
            gb = f32(f32(p2 * ln) * 1.0)
        return fwd, ga, gb
    if name == "number_power":
        x, n, c = map(f32, operands)
        return number_power_ref(x, n, x + POWER_SHIFT, alt, dpow), number_power_grad_ref(x, n, c, 1.0, alt, dpow)
    if name == "division":
        a, b = map(f32, operands)
        if alt == "reciprocal 1.0f / b":
            r = f32(1.0 / b)
        else:
            r = number_power_ref(b, -1.0, b + POWER_SHIFT, alt, dpow)
        # The product's step hands the reciprocal gradient g * a = a.
        return f32(a * r), f32(1.0 * r), number_power_grad_ref(b, -1.0, f32(1.0 * a), 0.0, alt, dpow)
    raise ValueError(name)


def number_power_ref(x, n, shifted, alt, dpow):
    if alt == "powf forward":
        return _libm.powf(f32(x + f32(POWER_SHIFT)), n)
    if alt == "shift in single":
        return f32(dpow(f32(x + f32(POWER_SHIFT)), n))
    if alt == "no shift":
        return f32(dpow(x, n))
    if alt == "shift by float32 1e-9":
        return f32(dpow(x + f32(POWER_SHIFT), n))
    return f32(dpow(shifted, n))


def number_power_grad_ref(x, n, g, prior, alt, dpow):
    """pow(x + 1e-9, n - 1) * n * g + prior, in double with n - 1 in single, rounded once."""
    nm1 = f32(n - 1.0)
    base = x + POWER_SHIFT
    if alt == "powf forward":  # the whole step in single, as a float overload would
        return f32(f32(f32(_libm.powf(f32(x + f32(POWER_SHIFT)), nm1) * n) * g) + prior)
    if alt == "power rounded first":
        p = f32(dpow(base, nm1))
        return f32(f32(f32(p * n) * g) + prior)
    if alt == "n - 1 in double":
        return f32(dpow(base, n - 1.0) * n * g + prior)
    if alt == "addition in single":
        return f32(f32(dpow(base, nm1) * n * g) + prior)
    if alt == "no shift":
        return f32(dpow(x, nm1) * n * g + prior)
    if alt == "shift in single":
        return f32(dpow(f32(x + f32(POWER_SHIFT)), nm1) * n * g + prior)
    if alt == "shift by float32 1e-9":
        return f32(dpow(x + f32(POWER_SHIFT), nm1) * n * g + prior)
    return f32(dpow(base, nm1) * n * g + prior)


# ---- the cases ------------------------------------------------------------------------

# (function, operands, pinned float32 bits of what it returns, alternatives these operands
# tell apart). Every alternative is met by at least one case.
CASES = [
    pytest.param(
        "node_power", (0.68, -1.87), (0x4003A3DF, 0xC0B50152, 0xBF4B131A),
        ["powf forward", "P1 with b - 1 in double", "P1 unrounded", "powf P2", "P2 unrounded"],
        id="pow-node-forward-P1-P2",
    ),
    pytest.param(
        "node_power", (0.981, -1.82), (0x3F848C3A, 0xBFF5E8C2, 0xBCA2BA98),
        ["powf P1", "P1 with b - 1 in double", "P1 unrounded", "logf L", "L unrounded"],
        id="pow-node-P1-L",
    ),
    # Exponent 0: P2 is 1, so the exponent's gradient is L itself.
    pytest.param(
        "node_power", (0.889, 0.0), (0x3F800000, 0x00000000, 0xBDF0F6B3),
        ["logf L"],
        id="pow-node-L-alone",
    ),
    pytest.param(
        "number_power", (0.3, 2, 0.5), (0x3DB851ED, 0x3FA66667),
        ["powf forward", "shift in single", "no shift", "power rounded first",
         "addition in single"],
        id="pow-number-shift-rounding",
    ),
    # 0 ** -2 is 1e18 and its gradient -1e27, both from the shift alone.
    pytest.param(
        "number_power", (0.0, -2, 0.5), (0x5D5E0B6B, 0xEC4ECB8F),
        ["powf forward", "shift in single", "no shift", "shift by float32 1e-9"],
        id="pow-number-zero-base",
    ),
    # 0.1 - 1 is not exact in single.
    pytest.param(
        "number_power", (0.16, 0.1, 0.7), (0x3F552235, 0x3FAE9F7B),
        ["n - 1 in double", "addition in single", "power rounded first", "powf forward"],
        id="pow-number-exponent-minus-one",
    ),
    pytest.param(
        "division", (0.1, 0.12), (0x3F555555, 0x41055555, 0xC0DE38E4),
        ["reciprocal 1.0f / b", "powf forward", "shift in single", "power rounded first"],
        id="division-reciprocal",
    ),
]


def as_bits(values):
    return tuple(bits(v) for v in values)


@pytest.mark.parametrize("name, operands, pinned, alternatives", CASES)
def test_double_precision_steps_round_where_documented(name, operands, pinned, alternatives):
    got = ENGINE[name](*operands)
    assert as_bits(got) == pinned, [hex(b) for b in as_bits(got)]


@pytest.mark.parametrize("name, operands, pinned, alternatives", CASES)
def test_pinned_bits_follow_the_documented_formulas(name, operands, pinned, alternatives):
    assert as_bits(reference(name, operands)) == pinned


@pytest.mark.parametrize("name, operands, pinned, alternatives", CASES)
def test_operands_tell_the_alternatives_apart(name, operands, pinned, alternatives):
    same = [alt for alt in alternatives if as_bits(reference(name, operands, alt)) == pinned]
    assert not same, f"these operands no longer separate {same}"


# ---- gradients read the operands as they are when the pass runs ------------------------


def movable(value):
    """A network parameter set to exactly `value` (network steps are the only way to change
    a node's data), with a function that moves it to another exact value."""
    m = MLP(0, [1])
    [p] = m.parameters()

    def move_to(v):
        (p * Node(p.data())).backward()
        m.step(1.0)  # p - 1 * p = 0 exactly
        (p * Node(-v)).backward()
        m.step(1.0)  # 0 - 1 * (-v) = v exactly
        assert p.data() == f32(v)

    move_to(value)
    return p, move_to


def test_node_power_gradient_reads_the_base_at_pass_time():
    # Evaluated at base 2, differentiated at base 0.68: P1, L and P2 all come from 0.68
    # (P2 recomputed, not the result's stored value), the value stays pow(2, -1.87).
    a, move_to = movable(2.0)
    b = Node(-1.87)
    out = a**b
    move_to(0.68)
    out.backward()
    assert bits(out.data()) == bits(f32(math.pow(2.0, f32(-1.87))))
    assert as_bits((a.grad(), b.grad())) == (0xC0B50152, 0xBF4B131A)  # as pow-node-forward-P1-P2


def test_number_power_gradient_reads_the_base_at_pass_time():
    x, move_to = movable(2.0)
    p = x**2
    total = p * 0.5 + x
    move_to(0.3)
    total.backward()
    assert p.data() == 4.0
    assert bits(x.grad()) == 0x3FA66667  # as pow-number-shift-rounding
