"""quillon._native's optimiser kernels against a float32 reference of their formulas
written here in NumPy, bit for bit, and their refusals."""

import numpy as np
import pytest

from quillon import MLP, Node
from quillon import _native

F = np.float32


def values(model):
    return np.array([p.data() for p in model.parameters()], F)


def gradients(model):
    return np.array([p.grad() for p in model.parameters()], F)


def give_gradients(model, grads):
    """Gradients exactly `grads`: one reverse pass over sum(p * Node(c))."""
    model.zero_grad()
    params = model.parameters()
    total = params[0] * Node(float(grads[0]))
    for p, g in zip(params[1:], grads[1:]):
        total = total + p * Node(float(g))
    total.backward()


def random_gradients(rng, n):
    # Magnitudes over many binades, some exact zeros, so that roundings show.
    g = (rng.standard_normal(n) * 10.0 ** rng.integers(-6, 3, n)).astype(F)
    g[rng.random(n) < 0.1] = 0
    return g


def same_bits(a, b):
    a, b = np.asarray(a, F), np.asarray(b, F)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def sgd_reference(p, g, buf, lr, momentum, dampening, weight_decay, nesterov, first):
    L, M, D, W = F(lr), F(momentum), F(1 - dampening), F(weight_decay)
    if W != 0:
        g = g + W * p
    if M != 0:
        buf = g.copy() if first else M * buf + D * g
        g = g + M * buf if nesterov else buf
    return p - L * g, buf


def adam_scalars(t, lr, beta1, beta2, eps, wd, decoupled):
    def power(beta, t):  # exponentiation by squaring, from the lowest bit of t
        result, base = 1.0, beta
        while t:
            if t & 1:
                result *= base
            base *= base
            t >>= 1
        return result

    bc1, bc2 = 1 - power(beta1, t), 1 - power(beta2, t)
    return dict(step_size=lr / bc1, bc2_sqrt=bc2 ** 0.5, eps=eps, c1=1 - beta1, beta2=beta2, c2=1 - beta2,
                weight_decay=0.0 if decoupled else wd, decay=1 - lr * wd if decoupled else 1.0)


def adam_reference(p, g, m, v, s):
    s = {k: F(x) for k, x in s.items()}
    if s["decay"] != 1:
        p = p * s["decay"]
    if s["weight_decay"] != 0:
        g = g + s["weight_decay"] * p
    if s["c1"] < 0.5:
        m = m + s["c1"] * (g - m)
    else:
        m = g - (g - m) * (F(1) - s["c1"])
    v = v * s["beta2"] + (s["c2"] * g) * g
    denom = np.sqrt(v) / s["bc2_sqrt"] + s["eps"]
    return p - s["step_size"] * (m / denom), m, v


SHAPES = [(3, [4, 2]), (5, [0, 3]), (7, [9, 9, 3])]


@pytest.mark.parametrize("momentum, dampening, weight_decay, nesterov", [
    (0.0, 0.0, 0.01, False),
    (0.9, 0.0, 0.0, False),
    (0.9, 0.1, 0.0, False),
    (0.9, 0.0, 0.001, True),
    (0.5, 0.3, 0.02, False),
])
@pytest.mark.parametrize("nin, nouts", SHAPES)
def test_sgd_step_is_the_formula_in_float32(nin, nouts, momentum, dampening, weight_decay, nesterov):
    rng = np.random.default_rng(7)
    model = MLP(nin, nouts)
    n = _native.parameter_count(model)
    assert n == len(model.parameters())
    buf = np.zeros(n, F) if momentum else None
    ref_p, ref_buf = values(model), None
    for step in range(4):
        g = random_gradients(rng, n)
        give_gradients(model, g)
        ref_p, ref_buf = sgd_reference(ref_p, g, ref_buf, 0.05, momentum, dampening, weight_decay, nesterov,
                                       step == 0)
        assert _native.sgd_step(model, buf, 0.05, momentum, 1 - dampening, weight_decay, nesterov, step == 0)
        assert same_bits(values(model), ref_p)
        if momentum:
            assert same_bits(buf, ref_buf)
        assert not gradients(model).any()


def test_plain_sgd_is_mlp_step_bit_for_bit():
    rng = np.random.default_rng(3)
    a, b = MLP(4, [5, 3]), MLP(4, [5, 3])
    b.parameters()  # live nodes on one side only: both must read alike
    from quillon import weights
    weights.set(b, weights.get(a))
    for lr in (0.1, 3.0, float("nan")):
        g = random_gradients(rng, _native.parameter_count(a))
        give_gradients(a, g)
        give_gradients(b, g)
        _native.sgd_step(a, None, lr, 0.0, 1.0, 0.0, False, False)
        MLP.step(b, lr)
        assert same_bits(values(a), values(b))


@pytest.mark.parametrize("beta1, weight_decay, decoupled", [
    (0.9, 0.0, False),   # torch's lerp with a weight below 0.5
    (0.3, 0.0, False),   # and with one of 0.5 or more
    (0.9, 0.01, False),  # Adam's weight decay, into the gradient
    (0.8, 0.01, True),   # AdamW's, on the weights
])
@pytest.mark.parametrize("nin, nouts", SHAPES)
def test_adam_step_is_the_formula_in_float32(nin, nouts, beta1, weight_decay, decoupled):
    rng = np.random.default_rng(11)
    model = MLP(nin, nouts)
    n = _native.parameter_count(model)
    m, v = np.zeros(n, F), np.zeros(n, F)
    ref_p, ref_m, ref_v = values(model), m.copy(), v.copy()
    for t in range(1, 6):
        g = random_gradients(rng, n)
        give_gradients(model, g)
        s = adam_scalars(t, 1e-2, beta1, 0.999, 1e-8, weight_decay, decoupled)
        ref_p, ref_m, ref_v = adam_reference(ref_p, g, ref_m, ref_v, s)
        assert _native.adam_step(model, m, v, *s.values())
        assert same_bits(values(model), ref_p)
        assert same_bits(m, ref_m) and same_bits(v, ref_v)
        assert not gradients(model).any()


def test_a_step_reaches_live_parameter_nodes_and_later_evaluations():
    model = MLP(2, [3, 1])
    held = model.parameters()
    n = len(held)
    give_gradients(model, np.ones(n, F))
    m, v = np.zeros(n, F), np.zeros(n, F)
    _native.adam_step(model, m, v, *adam_scalars(1, 0.1, 0.9, 0.999, 1e-8, 0.0, False).values())
    now = values(model)
    assert same_bits([p.data() for p in held], now)
    # The array call reads the new values: the same output as a copy made from them.
    from quillon import weights
    twin = MLP(2, [3, 1])
    weights.set(twin, weights.get(model))
    x = np.array([0.25, -1.5], F)
    assert same_bits([o.data() for o in model(x)], [o.data() for o in twin(x)])


def test_a_step_says_whether_every_new_weight_is_finite():
    model = MLP(2, [2])
    n = _native.parameter_count(model)
    give_gradients(model, np.full(n, 1e30, F))
    assert not _native.sgd_step(model, None, 1e30, 0.0, 1.0, 0.0, False, True)
    assert not np.isfinite(values(model)).all()


def arrays_of(n):
    return np.zeros(n, F), np.zeros(n, F)


@pytest.mark.parametrize("bad, error, message", [
    (lambda n: np.zeros(n - 1, F), ValueError, "m must be a C-contiguous, writable float32 array of 11 elements"),
    (lambda n: np.zeros(n, np.float64), ValueError, "format 'd'"),
    (lambda n: np.zeros(2 * n, F)[::2], ValueError, "C-contiguous"),
    (lambda n: np.zeros((1, n), F), ValueError, "2 dimensions"),
    (lambda n: np.frombuffer(bytearray(4 * n + 1), F, n, offset=1), ValueError, "got elements"),  # unaligned
    (lambda n: np.zeros(n, F).view(">f4") if np.little_endian else np.zeros(n, "<f4"), ValueError, "format"),
    (lambda n: None, ValueError, "not NoneType"),
    (lambda n: [0.0] * n, ValueError, "not list"),
])
def test_adam_refuses_state_that_does_not_fit_and_changes_nothing(bad, error, message):
    model = MLP(3, [2, 1])
    n = _native.parameter_count(model)
    give_gradients(model, np.ones(n, F))
    before, grads = values(model), gradients(model)
    v = np.zeros(n, F)
    with pytest.raises(error, match=message):
        _native.adam_step(model, bad(n), v, 0.1, 1.0, 1e-8, 0.1, 0.999, 0.001, 0.0, 1.0)
    assert same_bits(values(model), before) and same_bits(gradients(model), grads)
    assert not v.any()


def test_read_only_state_is_refused():
    model = MLP(3, [2])
    m, v = arrays_of(_native.parameter_count(model))
    m.setflags(write=False)
    with pytest.raises(ValueError, match="writable"):
        _native.adam_step(model, m, v, 0.1, 1.0, 1e-8, 0.1, 0.999, 0.001, 0.0, 1.0)


@pytest.mark.parametrize("call, error, message", [
    (lambda model, n: _native.sgd_step(object(), None, 0.1, 0.0, 1.0, 0.0, False, True), TypeError,
     "model must be an MLP, not object"),
    (lambda model, n: _native.sgd_step(MLP.__new__(MLP), None, 0.1, 0.0, 1.0, 0.0, False, True), TypeError,
     "not initialised"),
    (lambda model, n: _native.sgd_step(model, None, 0.1, 0.9, 1.0, 0.0, False, True), ValueError,
     "buf must be an array when momentum is not 0"),
    (lambda model, n: _native.sgd_step(model, None, "0.1", 0.0, 1.0, 0.0, False, True), TypeError,
     "lr must be a float, not str"),
    (lambda model, n: _native.sgd_step(model, None, 0.1, 0.0, 1.0, 0.0, 1, True), TypeError,
     "nesterov must be a bool, not int"),
    (lambda model, n: _native.sgd_step(model, None, 0.1), TypeError, "takes 8 positional arguments but 3"),
    (lambda model, n: _native.adam_step(model, *arrays_of(n), 0.1, 1.0, 1e-8, 0.1, 0.999, 0.001, 0.0, None),
     TypeError, "decay must be a float, not NoneType"),
    (lambda model, n: _native.parameter_count(model, model), TypeError, "takes 1 positional"),
])
def test_refused_calls_change_nothing(call, error, message):
    model = MLP(3, [2, 1])
    n = _native.parameter_count(model)
    give_gradients(model, np.ones(n, F))
    before = values(model)
    with pytest.raises(error, match=message):
        call(model, n)
    assert same_bits(values(model), before) and same_bits(gradients(model), np.ones(n, F))


def test_a_subclass_is_stepped_as_the_mlp_it_is():
    class Custom(MLP):
        def parameters(self):
            return []

    model = Custom(2, [2])
    assert _native.parameter_count(model) == 6
    before = np.array([p.data() for p in MLP.parameters(model)], F)
    for p in MLP.parameters(model):
        (p * Node(1.0)).backward()
    _native.sgd_step(model, None, 0.5, 0.0, 1.0, 0.0, False, True)
    assert same_bits(np.array([p.data() for p in MLP.parameters(model)], F), before - F(0.5))
