"""quillon.optim: the optimisers' updates over many steps against a float32 reference of
their formulas written here in NumPy, bit for bit, and against torch.optim; their state in
and out; their refusals; the schedules; and train with mini-batches and optimisers."""

from __future__ import annotations

import itertools
import math
import re
import subprocess
import sys
import textwrap
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest

from quillon import MLP, Node
from quillon.optim import SGD, Adam, AdamW, CosineAnnealingLR, ExponentialLR, StepLR, cosine
from quillon.optim import power as power_of_package
from quillon.training import TrainingDiverged, sample_loss, train
from quillon.weights import load, save, seeded

from helpers import race

F = np.float32
SHAPE = (3, [5, 4])  # 44 parameters: small enough to read one by one at every step


def values(model):
    return np.array([p.data() for p in model.parameters()], F)


def gradients(model):
    return np.array([p.grad() for p in model.parameters()], F)


def same_bits(a, b):
    a, b = np.asarray(a, F), np.asarray(b, F)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def backward_on(model, rng):
    """One reverse pass of a random sample's squared error: gradients of many sizes."""
    x = rng.standard_normal(SHAPE[0]).astype(F)
    target = rng.standard_normal(len(model(x))) * 0.5
    sample_loss(model(x), target).backward()


# The reference: the documented formulas, one float32 operation at a time.

def power(base, exponent):
    result = 1.0
    while exponent:
        if exponent & 1:
            result = result * base
        base = base * base
        exponent //= 2
    return result


class ReferenceSGD:
    def __init__(self, n, lr, momentum=0, dampening=0, weight_decay=0, nesterov=False):
        self.L, self.M, self.D, self.W = F(lr), F(momentum), F(1 - dampening), F(weight_decay)
        self.nesterov, self.buf, self.t = nesterov, np.zeros(n, F), 0

    def step(self, p, g):
        self.t += 1
        if self.W != 0:
            g = g + self.W * p
        if self.M != 0:
            self.buf = g.copy() if self.t == 1 else self.M * self.buf + self.D * g
            g = g + self.M * self.buf if self.nesterov else self.buf
        return p - self.L * g


class ReferenceAdam:
    def __init__(self, n, lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=0, decoupled=False):
        self.lr, self.betas, self.eps, self.wd, self.decoupled = lr, betas, eps, weight_decay, decoupled
        self.m, self.v, self.t = np.zeros(n, F), np.zeros(n, F), 0

    def step(self, p, g):
        self.t += 1
        b1, b2 = self.betas
        step_size = F(self.lr / (1 - power(b1, self.t)))
        bc2_sqrt = F(math.sqrt(1 - power(b2, self.t)))
        c1, c2, beta2, eps = F(1 - b1), F(1 - b2), F(b2), F(self.eps)
        if self.decoupled:
            p = p * F(1 - self.lr * self.wd)
        elif self.wd != 0:
            g = g + F(self.wd) * p
        if c1 < 0.5:
            self.m = self.m + c1 * (g - self.m)
        else:
            self.m = g - (g - self.m) * (F(1) - c1)
        self.v = self.v * beta2 + (c2 * g) * g
        denom = np.sqrt(self.v) / bc2_sqrt + eps
        return p - step_size * (self.m / denom)


CASES = {
    "sgd": (SGD, ReferenceSGD, {"lr": 0.05}),
    "sgd momentum": (SGD, ReferenceSGD, {"lr": 0.01, "momentum": 0.9}),
    "sgd dampening, weight decay": (SGD, ReferenceSGD, {"lr": 0.01, "momentum": 0.8, "dampening": 0.3,
                                                         "weight_decay": 0.01}),
    "sgd nesterov": (SGD, ReferenceSGD, {"lr": 0.01, "momentum": 0.7, "nesterov": True, "weight_decay": 1e-3}),
    "adam": (Adam, ReferenceAdam, {"lr": 0.01}),
    # 1 - beta1 = 0.7 and 0.5: the second form of lerp, and its boundary.
    "adam, lerp's other form": (Adam, ReferenceAdam, {"lr": 0.01, "betas": (0.3, 0.99)}),
    "adam, lerp at one half": (Adam, ReferenceAdam, {"lr": 0.01, "betas": (0.5, 0.9), "eps": 1e-6}),
    "adam weight decay": (Adam, ReferenceAdam, {"lr": 0.003, "weight_decay": 0.05}),
    "adamw": (AdamW, lambda n, **kw: ReferenceAdam(n, decoupled=True, **{"weight_decay": 1e-2, **kw}),
              {"lr": 0.01}),
    "adamw strong decay": (AdamW, lambda n, **kw: ReferenceAdam(n, decoupled=True, **kw),
                           {"lr": 0.02, "betas": (0.8, 0.95), "weight_decay": 0.5}),
}


def make_case(name, seed=0):
    cls, ref, kwargs = CASES[name]
    model = seeded(*SHAPE, seed=seed)
    return model, cls(model, **kwargs), ref(len(model.parameters()), **kwargs)


@pytest.mark.parametrize("name", CASES)
def test_every_step_is_the_documented_float32_update(name):
    model, opt, ref = make_case(name)
    rng = np.random.default_rng(1)
    p = values(model)
    for step in range(60):
        backward_on(model, rng)
        p = ref.step(p, gradients(model))
        opt.step()
        assert same_bits(values(model), p), f"step {step + 1}"
        assert not gradients(model).any()
    assert opt.steps == 60


@pytest.mark.parametrize("name", CASES)
def test_the_updates_follow_torch_optim_over_50_steps(name):
    torch = pytest.importorskip("torch", reason="PyTorch is not installed here (make torch)")
    cls, _, kwargs = CASES[name]
    model = seeded(*SHAPE, seed=2)
    opt = cls(model, **kwargs)
    weights = torch.tensor(values(model), requires_grad=True)
    peer = getattr(torch.optim, cls.__name__)([weights], **kwargs, foreach=False)
    rng = np.random.default_rng(3)
    for step in range(50):
        backward_on(model, rng)
        weights.grad = torch.tensor(gradients(model))
        weights_before = values(model)
        peer.step()
        opt.step()
        before, ours, theirs = weights_before, values(model), weights.detach().numpy()
        # A few units in the last place of the larger of the old and the new value: the
        # update itself may differ by that much (its CPU kernels may fuse), and each side's
        # momentum or moments keep their own roundings from step to step.
        scale = np.spacing(np.maximum(np.abs(before), np.maximum(np.abs(ours), np.abs(theirs))))
        ulps = np.abs(ours.astype(np.float64) - theirs) / scale
        assert ulps.max() <= 4, f"step {step + 1}: {ulps.max()} units apart"
        weights.data = torch.tensor(ours)  # the next gradients are ours, at our weights


def test_plain_sgd_is_mlp_step():
    a, b = seeded(*SHAPE, seed=4), seeded(*SHAPE, seed=4)
    opt = SGD(b, lr=0.07)
    rng_a, rng_b = np.random.default_rng(5), np.random.default_rng(5)
    for _ in range(20):
        backward_on(a, rng_a)
        a.step(0.07)
        backward_on(b, rng_b)
        opt.step()
    assert same_bits(values(a), values(b))


def test_zero_grad_drops_the_gradients_and_nothing_else():
    model, opt, _ = make_case("adam")
    backward_on(model, np.random.default_rng(0))
    before = values(model)
    opt.zero_grad()
    assert not gradients(model).any() and same_bits(values(model), before) and opt.steps == 0


# State in and out

@pytest.mark.parametrize("name", ["sgd", "sgd nesterov", "adam", "adamw strong decay"])
def test_a_run_saved_and_loaded_continues_bit_for_bit(name, tmp_path):
    model, opt, _ = make_case(name)
    rng = np.random.default_rng(6)
    for _ in range(7):
        backward_on(model, rng)
        opt.step()
    save(model, tmp_path / "model.npz")
    np.savez(tmp_path / "state.npz", **opt.state_dict())

    again = load(tmp_path / "model.npz")
    cls, _, kwargs = CASES[name]
    resumed = cls(again, lr=0.5)  # settings other than the saved ones: the state brings its own
    resumed.load_state_dict(dict(np.load(tmp_path / "state.npz")))
    assert resumed.steps == 7 and repr(resumed) == repr(opt)
    for _ in range(7):
        state = rng.bit_generator.state
        backward_on(model, rng)
        rng.bit_generator.state = state
        backward_on(again, rng)
        opt.step()
        resumed.step()
        assert same_bits(values(again), values(model))


def test_state_dict_is_a_copy():
    model, opt, _ = make_case("adam")
    backward_on(model, np.random.default_rng(0))
    opt.step()
    state = opt.state_dict()
    state["exp_avg"][:] = 7
    assert not np.any(opt.state_dict()["exp_avg"] == 7)
    assert set(state) == {"format", "optimizer", "parameters", "step", "lr", "betas", "eps", "weight_decay",
                          "exp_avg", "exp_avg_sq"}
    assert set(SGD(model, lr=0.1).state_dict()) == {"format", "optimizer", "parameters", "step", "lr", "momentum",
                                                    "dampening", "weight_decay", "nesterov"}


def _changed(state, **changes):
    return {**{k: v for k, v in state.items() if k not in changes or changes[k] is not None},
            **{k: v for k, v in changes.items() if v is not None}}


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda s: _changed(s, optimizer="AdamW"), ValueError, "the state is not of an Adam optimiser"),
        (lambda s: _changed(s, parameters=45), ValueError, "a network of 45 parameters; this optimiser's network has 44"),
        (lambda s: _changed(s, format=2), ValueError, "'format' entry is no format this quillon reads"),
        (lambda s: {k: v for k, v in s.items() if k != "exp_avg_sq"}, ValueError, "missing ['exp_avg_sq']"),
        (lambda s: {k: v for k, v in s.items() if k != "eps"}, ValueError, "missing ['eps']"),
        (lambda s: _changed(s, momentum=0.9), ValueError, "unexpected ['momentum']"),
        (lambda s: _changed(s, exp_avg=np.zeros(44)), ValueError, "'exp_avg' must be a float32 array of 44 values"),
        (lambda s: _changed(s, exp_avg=np.zeros(43, F)), ValueError, "got float32 of shape (43,)"),
        (lambda s: _changed(s, betas=(0.9, 1.0)), ValueError, "betas[1] must be in [0, 1), got 1.0"),
        (lambda s: _changed(s, lr=-1.0), ValueError, "lr must be a finite number, 0 or more, got -1.0"),
        (lambda s: _changed(s, step=-1), ValueError, "step must be an int, 0 or more, got -1"),
        (lambda s: _changed(s, step=1.5), TypeError, "step must be an int, not float"),
        (lambda s: list(s.items()), TypeError, "state must be a mapping (from state_dict), not list"),
    ],
)
def test_load_state_dict_refuses_what_does_not_fit_and_changes_nothing(change, error, message):
    model, opt, _ = make_case("adam")
    rng = np.random.default_rng(0)
    for _ in range(3):
        backward_on(model, rng)
        opt.step()
    other = Adam(model, lr=0.2, betas=(0.5, 0.6))
    before = other.state_dict()
    with pytest.raises(error, match=re.escape(message)):
        other.load_state_dict(change(opt.state_dict()))
    after = other.state_dict()
    assert after.keys() == before.keys() and all(np.array_equal(after[k], before[k]) for k in before)


def test_sgd_state_follows_its_momentum():
    model = seeded(*SHAPE, seed=0)
    plain, heavy = SGD(model, lr=0.1), SGD(model, lr=0.1, momentum=0.9)
    backward_on(model, np.random.default_rng(0))
    heavy.step()
    plain.load_state_dict(heavy.state_dict())  # takes the momentum and its buffer
    assert plain.param_groups[0]["momentum"] == 0.9
    assert same_bits(plain.state_dict()["momentum_buffer"], heavy.state_dict()["momentum_buffer"])
    with pytest.raises(ValueError, match=re.escape("missing ['momentum_buffer']")):
        heavy.load_state_dict({**SGD(model, lr=0.1).state_dict(), "momentum": 0.5})
    state = SGD(model, lr=0.1).state_dict()
    heavy.load_state_dict(state)
    assert "momentum_buffer" not in heavy.state_dict()


# Refusals

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda m: SGD(m, lr=NAN), ValueError, "lr must be a finite number, 0 or more, got nan"),
        (lambda m: SGD(m, lr=INF), ValueError, "lr must be a finite number, 0 or more, got inf"),
        (lambda m: SGD(m, lr=-0.1), ValueError, "lr must be a finite number, 0 or more, got -0.1"),
        (lambda m: SGD(m, lr=1e39), ValueError, "lr must be a number, 0 or more in float32 (the update's precision), "
                                                "got 1e+39, which is inf in float32"),
        (lambda m: Adam(m, lr="0.1"), TypeError, "lr must be a real number, not str"),
        (lambda m: Adam(m, lr=None), TypeError, "lr must be a real number, not NoneType"),
        (lambda m: AdamW(m, lr=True), TypeError, "lr must be a real number, not bool"),
        (lambda m: Adam(m, lr=Decimal("NaN")), ValueError, "lr must be a finite number, 0 or more, got Decimal('NaN')"),
        (lambda m: Adam(m, betas=(1.0, 0.999)), ValueError, "betas[0] must be in [0, 1), got 1.0"),
        (lambda m: Adam(m, betas=(0.9, -0.1)), ValueError, "betas[1] must be in [0, 1), got -0.1"),
        (lambda m: AdamW(m, betas=(0.9, NAN)), ValueError, "betas[1] must be in [0, 1), got nan"),
        (lambda m: Adam(m, betas=(0.9,)), ValueError, "betas must be a pair of numbers, got 1 of them"),
        (lambda m: Adam(m, betas=0.9), TypeError, "betas must be a pair of numbers, not float"),
        (lambda m: Adam(m, betas=("0.9", 0.999)), TypeError, "betas[0] must be a real number, not str"),
        (lambda m: Adam(m, eps=0), ValueError, "eps must be a finite number, above 0, got 0"),
        (lambda m: Adam(m, eps=-1e-8), ValueError, "eps must be a finite number, above 0, got -1e-08"),
        (lambda m: AdamW(m, eps=1e-50), ValueError, "eps must be a number, above 0 in float32 (the update's "
                                                   "precision), got 1e-50, which is 0.0 in float32"),
        (lambda m: Adam(m, eps=INF), ValueError, "eps must be a finite number, above 0, got inf"),
        (lambda m: Adam(m, weight_decay=-0.01), ValueError, "weight_decay must be a finite number, 0 or more"),
        (lambda m: SGD(m, lr=0.1, momentum=-0.5), ValueError, "momentum must be a finite number, 0 or more, got -0.5"),
        (lambda m: SGD(m, lr=0.1, momentum=NAN), ValueError, "momentum must be a finite number, 0 or more, got nan"),
        (lambda m: SGD(m, lr=0.1, dampening=INF), ValueError, "dampening must be a finite number, got inf"),
        (lambda m: SGD(m, lr=0.1, nesterov=True), ValueError,
         "nesterov=True needs a momentum above 0 and dampening 0, got momentum=0 and dampening=0"),
        (lambda m: SGD(m, lr=0.1, momentum=0.9, dampening=0.1, nesterov=True), ValueError,
         "nesterov=True needs a momentum above 0 and dampening 0, got momentum=0.9 and dampening=0.1"),
        (lambda m: SGD(m, lr=0.1, momentum=0.9, nesterov=1), TypeError, "nesterov must be True or False, not int"),
        (lambda m: SGD([p for p in m.parameters()], lr=0.1), TypeError, "model must be an MLP, not list"),
        (lambda m: Adam(m.parameters()[0]), TypeError, "model must be an MLP, not Node"),
        (lambda m: SGD(m), TypeError, "missing 1 required positional argument: 'lr'"),
    ],
)
def test_the_optimisers_refuse_settings_naming_the_argument(make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make(MLP(2, [3, 1]))


@pytest.mark.parametrize("lr", [0, 0.0, np.float32(0.5), np.int64(1), Fraction(1, 3), Decimal("0.25")])
def test_the_rate_may_be_0_and_of_any_real_kind(lr):
    model = seeded(*SHAPE, seed=0)
    opt = SGD(model, lr=lr)
    backward_on(model, np.random.default_rng(0))
    before, g = values(model), gradients(model)
    opt.step()
    assert same_bits(values(model), before - F(float(lr)) * g)


def test_the_rate_is_changed_through_lr_or_param_groups_and_checked():
    model, opt, _ = make_case("adam")
    opt.param_groups[0]["lr"] = 0.25
    assert opt.lr == 0.25 == opt.param_groups[0]["lr"]
    opt.lr = 0.5
    assert dict(opt.param_groups[0]) == {"lr": 0.5, "betas": (0.9, 0.999), "eps": 1e-8, "weight_decay": 0.0}
    with pytest.raises(ValueError, match="lr must be a finite number, 0 or more, got nan"):
        opt.param_groups[0]["lr"] = NAN
    with pytest.raises(ValueError, match="only 'lr' can be changed; 'eps' is fixed"):
        opt.param_groups[0]["eps"] = 1e-6
    with pytest.raises(KeyError):
        opt.param_groups[0]["momentum"] = 0.9
    assert opt.lr == 0.5 and opt.param_groups[0]["eps"] == 1e-8


# Adam's steps are at most about lr each; AdamW's decay factor can overflow at once.
@pytest.mark.parametrize("cls, kwargs", [(SGD, {"lr": 1e36}), (AdamW, {"lr": 1e19, "weight_decay": 1e20})])
def test_a_step_that_leaves_a_weight_not_finite_stops_the_loop_before_all_are_nan(cls, kwargs):
    model = MLP(1, [1])
    opt = cls(model, **kwargs)
    with pytest.raises(TrainingDiverged, match=rf"no longer finite after step \d of {cls.__name__}: .* smaller lr"):
        for _ in range(5):
            before = values(model)
            sample_loss(model([1e3]), [-1e3]).backward()
            opt.step()
    after = values(model)
    assert np.isfinite(before).all() and not np.isfinite(after).all() and not np.isnan(after).all()


def test_one_optimiser_stepped_from_two_threads_steps_once_per_call():
    model, opt, _ = make_case("adam")
    serial_model, serial, _ = make_case("adam")
    backward_on(model, np.random.default_rng(0))
    backward_on(serial_model, np.random.default_rng(0))
    race(*[lambda: [opt.step() for _ in range(300)]] * 2)
    for _ in range(600):
        serial.step()
    assert opt.steps == 600
    assert same_bits(values(model), values(serial_model))


def test_two_optimisers_on_one_network_step_in_turn_never_within_a_step():
    def start():
        model = seeded(*SHAPE, seed=8)
        backward_on(model, np.random.default_rng(9))
        return model, [Adam(model, lr=0.01), SGD(model, lr=0.05, momentum=0.9)]

    model, opts = start()
    race(*(lambda o=o: [o.step() for _ in range(3)] for o in opts))
    ends = set()
    for order in set(itertools.permutations([0, 0, 0, 1, 1, 1])):
        replay, replay_opts = start()
        for k in order:
            replay_opts[k].step()
        ends.add(values(replay).tobytes())
    assert values(model).tobytes() in ends


# A seeded run, twice

SEEDED_RUN = textwrap.dedent("""
    import hashlib
    import numpy as np
    from quillon.optim import Adam, ExponentialLR
    from quillon.training import train
    from quillon.weights import seeded

    rng = np.random.default_rng(11)
    x = rng.standard_normal((70, 4)).astype(np.float32)
    y = (x[:, 0] * x[:, 1] > 0).astype(np.int64) + (x[:, 2] > 0.5)
    model = seeded(4, [12, 3], seed=11)
    opt = Adam(model, lr=0.02, weight_decay=1e-3)
    train(model, x, y, epochs=4, seed=11, batch_size=16, optimizer=opt, scheduler=ExponentialLR(opt, 0.7))
    final = np.array([p.data() for p in model.parameters()], dtype="<f4")
    print(hashlib.sha256(final.tobytes() + opt.state_dict()["exp_avg_sq"].tobytes()).hexdigest())
""")


def test_a_seeded_adam_run_repeats_bit_for_bit_in_two_processes():
    digests = [subprocess.run([sys.executable, "-c", SEEDED_RUN], capture_output=True, text=True, timeout=120,
                              check=True).stdout for _ in range(2)]
    assert re.fullmatch(r"[0-9a-f]{64}\n", digests[0]) and digests[0] == digests[1]


# Schedules

def test_the_schedules_rates_are_their_closed_forms():
    def rates(schedule, epochs):
        seen = [schedule.optimizer.lr]
        for _ in range(epochs):
            schedule.step()
            seen.append(schedule.optimizer.lr)
            assert schedule.get_last_lr() == [seen[-1]]
        return seen

    model = MLP(2, [1])
    base = 0.1
    step_lr = rates(StepLR(SGD(model, lr=base), step_size=3, gamma=0.5), 10)
    assert step_lr == [base * 0.5 ** (e // 3) for e in range(11)]  # powers of 2: exact either way
    exponential = rates(ExponentialLR(Adam(model, lr=base), gamma=0.9), 40)
    assert exponential[0] == base
    assert exponential[1:] == [base * power(0.9, e) for e in range(1, 41)]
    assert exponential == pytest.approx([base * 0.9 ** e for e in range(41)], rel=1e-14)
    cosine_lr = rates(CosineAnnealingLR(Adam(model, lr=base), T_max=7, eta_min=0.001), 16)
    wanted = [0.001 + (base - 0.001) * (1 + math.cos(math.pi * e / 7)) / 2 for e in range(17)]
    assert cosine_lr == pytest.approx(wanted, rel=1e-14, abs=1e-17)
    assert cosine_lr[7] == 0.001 and cosine_lr[14] == base  # the bottom, and back at the top


PI = Decimal("3.14159265358979323846264338327950288419716939937510582097494459")


def decimal_cosine(k, n):
    """cos(pi k / n) to 50 digits: the Taylor series in Decimal arithmetic."""
    with localcontext() as context:
        context.prec = 60
        x = PI * k / n
        x = x - (2 * PI) * int(x / (2 * PI))
        term, total, j = Decimal(1), Decimal(1), 0
        while abs(term) > Decimal("1e-55"):
            j += 2
            term = -term * x * x / (j * (j - 1))
            total += term
        return float(total)


@pytest.mark.parametrize("n", [1, 2, 3, 7, 10, 100, 997])
def test_cosine_is_within_a_few_units_of_1_of_the_true_cosine(n):
    # A few units of 1: what 1 + cos(x) can show. The libm cosine of the double nearest
    # to pi k / n is not that close once the angle is large (its rounding is).
    for k in range(0, 3 * n + 1):
        assert abs(cosine(k, n) - decimal_cosine(k, n)) <= 4 * math.ulp(1.0), (k, n)


def test_power_and_cosine_refuse_arguments_they_could_not_finish_with():
    with pytest.raises(ValueError, match="exponent must be 0 or more, got -1"):
        power_of_package(0.5, -1)
    with pytest.raises(ValueError, match="n must be 1 or more, got 0"):
        cosine(1, 0)
    assert power_of_package(0.5, 0) == 1.0 and power_of_package(-2.0, 5) == -32.0


@pytest.mark.parametrize(
    "make, peer",
    [
        (lambda o: StepLR(o, 4, gamma=0.3), lambda t, o: t.optim.lr_scheduler.StepLR(o, 4, gamma=0.3)),
        (lambda o: ExponentialLR(o, 0.93), lambda t, o: t.optim.lr_scheduler.ExponentialLR(o, 0.93)),
        (lambda o: CosineAnnealingLR(o, 12, 1e-4), lambda t, o: t.optim.lr_scheduler.CosineAnnealingLR(o, 12, 1e-4)),
    ],
)
def test_the_schedules_follow_pytorchs(make, peer):
    torch = pytest.importorskip("torch", reason="PyTorch is not installed here (make torch)")
    ours = make(Adam(MLP(2, [1]), lr=0.05))
    theirs_opt = torch.optim.Adam([torch.zeros(1, requires_grad=True)], lr=0.05)
    theirs = peer(torch, theirs_opt)
    for _ in range(30):
        assert ours.optimizer.lr == pytest.approx(theirs.get_last_lr()[0], rel=1e-12, abs=1e-18)
        assert F(ours.optimizer.lr) == F(theirs.get_last_lr()[0])
        theirs_opt.step()
        theirs.step()
        ours.step()


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda o: StepLR(o, 0), ValueError, "step_size must be an int, 1 or more, got 0"),
        (lambda o: StepLR(o, 2.0), TypeError, "step_size must be an int, not float"),
        (lambda o: StepLR(o, 2, gamma=-0.5), ValueError, "gamma must be a finite number, 0 or more, got -0.5"),
        (lambda o: ExponentialLR(o, NAN), ValueError, "gamma must be a finite number, 0 or more, got nan"),
        (lambda o: ExponentialLR(o, "0.9"), TypeError, "gamma must be a real number, not str"),
        (lambda o: CosineAnnealingLR(o, 0), ValueError, "T_max must be an int, 1 or more, got 0"),
        (lambda o: CosineAnnealingLR(o, 10, eta_min=-1e-3), ValueError, "eta_min must be a finite number, 0 or more"),
        (lambda o: StepLR(o.model, 2), TypeError, "optimizer must be an optimiser of quillon.optim, not MLP"),
    ],
)
def test_the_schedules_refuse_settings_naming_the_argument(make, error, message):
    opt = SGD(MLP(2, [1]), lr=0.1)
    with pytest.raises(error, match=re.escape(message)):
        make(opt)
    assert opt.lr == 0.1


@pytest.mark.parametrize("make", [lambda o: StepLR(o, 3, gamma=0.7), lambda o: ExponentialLR(o, 0.95),
                                  lambda o: CosineAnnealingLR(o, 9, eta_min=1e-4)])
def test_a_schedule_saved_and_loaded_goes_on_with_the_same_rates(make, tmp_path):
    first, second = make(Adam(MLP(2, [1]), lr=0.05)), make(Adam(MLP(2, [1]), lr=0.3))
    for _ in range(5):
        first.step()
    np.savez(tmp_path / "schedule.npz", **first.state_dict())
    second.load_state_dict(dict(np.load(tmp_path / "schedule.npz")))
    assert second.last_epoch == 5 and second.get_last_lr() == first.get_last_lr()
    for _ in range(12):
        first.step()
        second.step()
        assert second.optimizer.lr == first.optimizer.lr


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda s: {**s, "schedule": "StepLR"}, ValueError, "the state is not of a CosineAnnealingLR schedule"),
        (lambda s: {k: v for k, v in s.items() if k != "T_max"}, ValueError, "missing ['T_max']"),
        (lambda s: {**s, "gamma": 0.5}, ValueError, "unexpected ['gamma']"),
        (lambda s: {**s, "T_max": 0}, ValueError, "T_max must be an int, 1 or more, got 0"),
        (lambda s: {**s, "last_epoch": -2}, ValueError, "last_epoch must be an int, 0 or more, got -2"),
        (lambda s: {**s, "base_lr": NAN}, ValueError, "base_lr must be a finite number, 0 or more, got nan"),
    ],
)
def test_a_schedule_refuses_a_state_that_does_not_fit_and_changes_nothing(change, error, message):
    schedule = CosineAnnealingLR(Adam(MLP(2, [1]), lr=0.05), 9)
    schedule.step()
    before = schedule.state_dict()
    with pytest.raises(error, match=re.escape(message)):
        schedule.load_state_dict(change(CosineAnnealingLR(Adam(MLP(2, [1])), 4).state_dict()))
    assert schedule.state_dict() == before


# train with mini-batches and optimisers

XS = np.random.default_rng(12).standard_normal((6, 3)).astype(F)
YS = np.random.default_rng(13).standard_normal((6, 4)).astype(F)


def per_sample_gradient(model, x, target):
    model.zero_grad()
    loss = sample_loss(model(x), target)
    loss.backward()
    grads = gradients(model)
    model.zero_grad()
    return grads, loss.data()


def test_a_batch_steps_once_on_the_mean_loss_gradient():
    # Batches of 4 and then 2: 1/4 and 1/2 are exact, so the batch's gradient is exactly
    # the mean of its samples' gradients summed in order, as the reference takes it.
    model, reference = seeded(*SHAPE, seed=14), seeded(*SHAPE, seed=14)
    history = train(model, XS, YS, epochs=1, lr=0.1, batch_size=4, shuffle=False)
    p, losses = values(reference), []
    for rows in ([0, 1, 2, 3], [4, 5]):
        total = None
        for i in rows:
            g, value = per_sample_gradient(reference, XS[i], YS[i])
            losses.append(value)
            total = g if total is None else total + g
        p = p - F(0.1) * (total * F(1 / len(rows)))
        _set_values(reference, p)
    assert same_bits(values(model), p)
    assert history == [sum(losses) / 6]


def _set_values(model, p):
    """Write the parameters `p` (in parameters() order) into a network of SHAPE."""
    from quillon.weights import set as set_weights

    layers, first = [], 0
    for inputs, outputs in zip([SHAPE[0], *SHAPE[1]], SHAPE[1]):
        block = p[first : first + outputs * (inputs + 1)].reshape(outputs, inputs + 1)
        layers.append((block[:, :inputs], block[:, inputs]))
        first += block.size
    set_weights(model, layers)


@pytest.mark.parametrize("loss", ["squared_error", "cross_entropy"])
@pytest.mark.parametrize("name", ["sgd", "sgd momentum", "adam", "adamw"])
def test_train_with_an_optimiser_at_batch_size_1_steps_as_a_hand_loop(name, loss):
    x, labels = XS, np.array([0, 1, 2, 3, 1, 0])
    model, opt, _ = make_case(name)
    hand_model, hand_opt, _ = make_case(name)
    history = train(model, x, labels, epochs=2, optimizer=opt, shuffle=False, loss=loss)
    for _ in range(2):
        for row, label in zip(x, labels):
            outputs = hand_model(row)
            if loss == "cross_entropy":
                from quillon.training import cross_entropy_loss
                node, _ = cross_entropy_loss(outputs, int(label))
            else:
                node = sample_loss(outputs, np.eye(4)[label])
            node.backward()
            hand_opt.step()
    assert same_bits(values(model), values(hand_model)) and len(history) == 2 and opt.steps == 12


def test_train_with_plain_sgd_is_trains_own_step():
    a, b = seeded(*SHAPE, seed=15), seeded(*SHAPE, seed=15)
    assert train(a, XS, YS, epochs=3, lr=0.05, seed=1) == train(b, XS, YS, epochs=3, optimizer=SGD(b, 0.05), seed=1)
    assert same_bits(values(a), values(b))


def test_the_last_shorter_batch_is_kept():
    model, opt, _ = make_case("adam")
    train(model, XS, YS, epochs=3, optimizer=opt, batch_size=4)
    assert opt.steps == 6  # two batches an epoch: 4 samples and 2
    big = Adam(model)
    train(model, XS, YS, epochs=2, optimizer=big, batch_size=100)
    assert big.steps == 2


def test_the_schedule_steps_once_an_epoch_after_on_epoch():
    model, opt, _ = make_case("adam")
    schedule = ExponentialLR(opt, 0.5)
    seen = []
    train(model, XS, YS, epochs=3, optimizer=opt, scheduler=schedule, batch_size=2,
          on_epoch=lambda epoch, loss: seen.append((epoch, opt.lr)))
    assert seen == [(1, 0.01), (2, 0.005), (3, 0.0025)] and opt.lr == 0.00125 and schedule.last_epoch == 3


def test_train_stops_when_an_optimisers_step_runs_away():
    model = MLP(3, [4])
    opt = SGD(model, lr=1e37)
    with pytest.raises(TrainingDiverged, match=r"^at epoch 1, a parameter is no longer finite after step 1 of SGD") \
            as caught:
        train(model, XS * 1e3, YS * 1e3, epochs=3, optimizer=opt, batch_size=3, shuffle=False)
    assert caught.value.history == [] and opt.steps == 1


@pytest.mark.parametrize("batch_size, optimizer", [(1, None), (4, None), (1, Adam), (4, SGD)])
def test_the_progress_bar_and_on_epoch_with_every_kind_of_step(batch_size, optimizer, capsys):
    pytest.importorskip("tqdm")
    model = seeded(*SHAPE, seed=16)
    steps = {"lr": 0.01} if optimizer is None else {"optimizer": optimizer(model, lr=0.01)}
    history = train(model, XS, YS, epochs=3, batch_size=batch_size, progress=True,
                    on_epoch=lambda epoch, loss: f"epoch {epoch} loss {loss}", **steps)
    captured = capsys.readouterr()
    assert re.search(r"\| *\d/3 \[", captured.err)
    assert captured.out == "".join(f"epoch {e} loss {v}\n" for e, v in enumerate(history, 1))
    assert history[-1] < history[0]


class StopsInCall(MLP):
    """A network whose fifth evaluation is interrupted, as by Ctrl-C in the middle of a batch."""

    calls = 0

    def __call__(self, x):
        self.calls += 1
        if self.calls == 5:
            raise KeyboardInterrupt
        return super().__call__(x)


def test_an_interrupted_batch_leaves_no_gradients_and_no_step():
    model = StopsInCall(*SHAPE)
    opt = Adam(model)
    with pytest.raises(KeyboardInterrupt):
        train(model, XS, YS, epochs=1, optimizer=opt, batch_size=3, shuffle=False)
    assert opt.steps == 1 and not gradients(model).any()  # the first batch's step only


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"lr": 0.1, "batch_size": 0}, ValueError, "batch_size must be an int, 1 or more, got 0"),
        ({"lr": 0.1, "batch_size": 2.0}, ValueError, "batch_size must be an int, 1 or more, got 2.0"),
        ({"lr": 0.1, "batch_size": True}, ValueError, "batch_size must be an int, 1 or more, got True"),
        ({}, TypeError, "train() needs lr=, the rate of its plain steps, or an optimizer= of quillon.optim"),
        ({"lr": 0.1, "optimizer": "adam"}, TypeError, "optimizer must be an optimiser of quillon.optim, not str"),
        ({"lr": 0.1, "opt": True}, ValueError, "lr is the optimizer's (its lr is 0.01): give it to the optimizer"),
        ({"other": True}, ValueError, "the optimizer steps another network"),
        ({"lr": 0.1, "sched": True}, ValueError, "a scheduler needs the optimizer it schedules"),
        ({"opt": True, "scheduler": 0.5}, TypeError, "scheduler must be a schedule of quillon.optim, not float"),
        ({"opt": True, "other_sched": True}, ValueError, "the scheduler schedules another optimizer"),
    ],
)
def test_train_refuses_batches_and_optimisers_that_do_not_fit_before_any_step(kwargs, error, message):
    model = seeded(*SHAPE, seed=0)
    opt = Adam(model, lr=0.01)
    kwargs = dict(kwargs)
    if kwargs.pop("opt", False):
        kwargs["optimizer"] = opt
    if kwargs.pop("other", False):
        kwargs["optimizer"] = Adam(seeded(*SHAPE, seed=0))
    if kwargs.pop("sched", False):
        kwargs["scheduler"] = StepLR(opt, 1)
    if kwargs.pop("other_sched", False):
        kwargs["scheduler"] = StepLR(Adam(model), 1)
    before = values(model)
    with pytest.raises(error, match=re.escape(message)):
        train(model, XS, YS, epochs=1, **kwargs)
    assert same_bits(values(model), before) and opt.steps == 0 and opt.lr == 0.01
