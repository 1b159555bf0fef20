"""Optimisers and learning-rate schedules for an :class:`~quillon.MLP`, with PyTorch's names.

:class:`SGD`, :class:`Adam` and :class:`AdamW` update every parameter of one network from
its current gradients, in place, and then set every gradient to 0, as ``MLP.step`` does::

    opt = Adam(model, lr=1e-3)
    for x, target in samples:
        sample_loss(model(x), target).backward()
        opt.step()

Every update is a fixed sequence of float32 operations on each parameter, written out
below with its order; the scalars it needs (the learning rate, bias corrections and the
like) are computed in double precision from the optimiser's settings and rounded once to
float32. No operation is fused or reordered, and no scalar comes from the C library's
``pow`` (powers are taken by repeated squaring, :func:`power`), so a run repeats bit for
bit on any machine. Given the same gradients, the updates agree with ``torch.optim`` to a
few units in the last place per step (PyTorch's own CPU kernels may fuse a multiply and an
add).

**SGD**, with ``L, M, D, W`` the float32 values of ``lr``, ``momentum``,
``1 - dampening`` (in double, then rounded) and ``weight_decay``, for each parameter ``p``
with gradient ``g`` and momentum buffer ``b``::

    if W != 0:  g = g + (W * p)
    if M != 0:
        if first step:  b = g
        else:           b = (M * b) + (D * g)
        if nesterov:    g = g + (M * b)
        else:           g = b
    p = p - (L * g)

With ``momentum`` and ``weight_decay`` 0 this is ``MLP.step(lr)``, bit for bit.

**Adam** and **AdamW**, at step ``t`` (counted from 1): in double, ``bc1 = 1 - beta1**t``,
``bc2 = 1 - beta2**t``, ``step_size = lr / bc1``, ``bc2_sqrt = sqrt(bc2)`` (IEEE square
root), ``c1 = 1 - beta1``, ``c2 = 1 - beta2``; for Adam ``wd = weight_decay`` and
``decay = 1``, for AdamW ``wd = 0`` and ``decay = 1 - lr * weight_decay``. Each is rounded
once to float32; then for each parameter, with first and second moments ``m`` and ``v``::

    if decay != 1:  p = p * decay                     (AdamW)
    if wd != 0:     g = g + (wd * p)                  (Adam)
    if c1 < 0.5:    m = m + (c1 * (g - m))
    else:           m = g - ((g - m) * (1 - c1))      (1 - c1 in float32)
    v = (v * beta2) + ((c2 * g) * g)
    denom = (sqrt(v) / bc2_sqrt) + eps
    p = p - (step_size * (m / denom))

The two forms of ``m``'s update are PyTorch's ``lerp``, which takes the second when the
weight is 0.5 or more.

The work on the parameters is compiled: one step of Adam on ``MLP(64, [64, 64, 10])``
(8,970 parameters) takes microseconds (see the performance page). Each step holds the
interpreter lock from its first parameter to its last, so steps of two optimisers over
one network, from two threads, never mix within a step: they run one after the other, in
whichever order the threads reach them. One optimiser is stepped by one thread at a time
(it holds a lock of its own around each step and its state).

A step after which a parameter is no longer finite (the steps have run away: the learning
rate is too large for the network) raises :class:`~quillon.training.TrainingDiverged`, so
a loop stops there, before its steps make every weight NaN. The step has been taken, and
the optimiser's state counts it.

**Schedules**: :class:`StepLR`, :class:`ExponentialLR` and :class:`CosineAnnealingLR`
set the optimiser's ``lr`` once an epoch from PyTorch's closed forms, each rate computed
in double from the rate the optimiser had when the schedule was made (its ``base_lr``)
and the epoch count; the optimiser rounds it to float32 in its step.

**Saving**: :meth:`Optimizer.state_dict` is a flat ``dict`` of NumPy arrays, numbers and
strings, which ``numpy.savez`` writes as it is, beside the weights of
:func:`quillon.weights.save`; ``load_state_dict(dict(numpy.load(path)))`` takes it back,
exactly, so that a run continues bit for bit. A schedule's ``state_dict`` and
``load_state_dict`` work alike.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Iterator, Mapping, MutableMapping
from typing import Any

import numpy as np
import numpy.typing as npt

from _quillon import MLP

from . import _native
from .training import TrainingDiverged, _real

__all__ = [
    "Optimizer", "SGD", "Adam", "AdamW",
    "LRScheduler", "StepLR", "ExponentialLR", "CosineAnnealingLR",
    "power", "cosine",
]

FORMAT = 1
"""The format version of :meth:`Optimizer.state_dict`'s dictionaries."""


def power(base: float, exponent: int) -> float:
    """``base ** exponent`` in double, by repeated squaring over the bits of ``exponent``
    from the lowest: ``result`` starts at 1.0, and for each bit ``result *= base`` when it
    is set, then ``base *= base``. Every step is one IEEE multiplication, so every machine
    gives the same bits (the C library's ``pow`` need not). ``exponent`` is an int, 0 or
    more."""
    if exponent < 0:
        raise ValueError(f"exponent must be 0 or more, got {exponent}")
    result = 1.0
    while exponent:
        if exponent & 1:
            result *= base
        base *= base
        exponent >>= 1
    return result


def cosine(k: int, n: int) -> float:
    """``cos(pi * k / n)`` in double from IEEE operations alone, for ints ``k`` and ``n > 0``.

    The angle is reduced in exact integers to ``[0, pi/2]`` (by the period ``2 pi`` and the
    symmetries ``cos(2 pi - x) = cos(x)``, ``cos(pi - x) = -cos(x)``); then ``x = (pi * k) / n``
    and the Taylor series to ``x**24 / 24!`` by Horner's rule (coefficients ``1 / (2j)!``,
    correctly rounded). Within a few units in the last place of 1 of the true cosine (what
    ``1 + cos`` can show), and the same bits on every machine, which the C library's ``cos``
    does not promise."""
    if n <= 0:
        raise ValueError(f"n must be 1 or more, got {n}")
    k %= 2 * n
    if k > n:
        k = 2 * n - k
    sign = 1.0
    if 2 * k > n:
        k, sign = n - k, -1.0
    x = (math.pi * k) / n
    xx = x * x
    total = 0.0
    for j in range(12, 0, -1):
        total = (total + (-1) ** j / math.factorial(2 * j)) * xx
    return sign * (total + 1.0)


# The settings' checks: ValueError for a value out of range, TypeError for a value that is
# no real number.

def _number(name: str, value: object) -> float:
    number = _real(value)
    if number is None:
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return number


def _setting(name: str, value: object, *, low: float | None = 0.0, above: bool = False) -> float:
    """A setting as a float, finite also in float32 (the precision of the update), and at
    least ``low`` (or above it with ``above``)."""
    number = _number(name, value)
    range_text = ("" if low is None else f", above {low:g}" if above else f", {low:g} or more")
    if not math.isfinite(number) or (low is not None and (number < low or (above and number == low))):
        raise ValueError(f"{name} must be a finite number{range_text}, got {value!r}")
    with np.errstate(over="ignore", under="ignore"):
        single = float(np.float32(number))
    if not math.isfinite(single) or (above and low is not None and single <= low):
        raise ValueError(f"{name} must be a number{range_text} in float32 (the update's precision), got "
                         f"{value!r}, which is {single} in float32")
    return number


def _betas(value: object) -> tuple[float, float]:
    try:
        pair: tuple[object, ...] = tuple(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"betas must be a pair of numbers, not {type(value).__name__}") from None
    if len(pair) != 2:
        raise ValueError(f"betas must be a pair of numbers, got {len(pair)} of them")
    betas = tuple(_number(f"betas[{k}]", b) for k, b in enumerate(pair))
    for k, beta in enumerate(betas):
        if not 0.0 <= beta < 1.0:
            raise ValueError(f"betas[{k}] must be in [0, 1), got {pair[k]!r}")
    return betas[0], betas[1]


def _flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def _count(name: str, value: object, low: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < low:
        raise ValueError(f"{name} must be an int, {low} or more, got {value}")
    return int(value)


def _learning_rate(value: object) -> float:
    return _setting("lr", value)


class ParamGroup(MutableMapping[str, Any]):
    """An optimiser's settings as PyTorch's ``param_groups[0]`` shows them. ``lr`` can be
    changed (checked as the optimiser's constructor checks it); the other settings are
    read-only, fixed when the optimiser is made or its state loaded."""

    def __init__(self, optimizer: Optimizer) -> None:
        self._optimizer = optimizer

    def __getitem__(self, key: str) -> Any:
        return self._optimizer._settings()[key]

    def __setitem__(self, key: str, value: Any) -> None:
        if key != "lr":
            if key in self._optimizer._settings():
                raise ValueError(f"only 'lr' can be changed; {key!r} is fixed when the optimiser is made "
                                 "(or its state loaded)")
            raise KeyError(key)
        self._optimizer.lr = value

    def __delitem__(self, key: str) -> None:
        raise TypeError("an optimiser's settings cannot be removed")

    def __iter__(self) -> Iterator[str]:
        return iter(self._optimizer._settings())

    def __len__(self) -> int:
        return len(self._optimizer._settings())

    def __repr__(self) -> str:
        return repr(self._optimizer._settings())


class Optimizer:
    """What the optimisers share: the network, the learning rate, the step count, the
    state in and out. Not made directly."""

    def __init__(self, model: MLP, settings: dict[str, Any]) -> None:
        if not isinstance(model, MLP):
            raise TypeError(f"model must be an MLP, not {type(model).__name__}")
        checked = self._check(settings)
        self._model = model
        self._size = _native.parameter_count(model)
        self._lock = threading.Lock()
        self._apply(checked, {}, 0)
        self.param_groups = [ParamGroup(self)]
        """One group, as ``torch.optim`` lists them: ``opt.param_groups[0]["lr"] = 0.01``
        sets the learning rate as ``opt.lr = 0.01`` does."""

    @property
    def model(self) -> MLP:
        """The network this optimiser steps."""
        return self._model

    @property
    def lr(self) -> float:
        """The learning rate, a finite number 0 or more (a double; each step rounds it, or
        the scalars made from it, to float32). Set it to change the rate between steps, as
        the schedules do."""
        return float(self._lr)

    @lr.setter
    def lr(self, value: float) -> None:
        rate = _learning_rate(value)
        with self._lock:
            self._lr = rate

    @property
    def steps(self) -> int:
        """The number of steps taken (PyTorch's ``state["step"]``)."""
        return self._steps

    def zero_grad(self) -> None:
        """Set every gradient of the network to 0 (``model.zero_grad()``). A step does that
        too; this is for gradients that should not be used, as in PyTorch's loops."""
        self._model.zero_grad()

    def step(self) -> None:
        """Move every parameter from its current gradient (the update in the module's
        text), then set every gradient to 0. Raises
        :class:`~quillon.training.TrainingDiverged` when a new parameter is not finite."""
        with self._lock:
            finite = self._update(self._steps + 1)
            step, lr = self._steps, self._lr
        if not finite:
            raise TrainingDiverged(
                f"a parameter is no longer finite after step {step} of {type(self).__name__}: the steps have "
                f"run away; train again with a smaller lr than {lr:g}",
                [],
            )

    # What each optimiser defines.
    _lr: float
    _steps: int

    def _update(self, step: int) -> bool:
        """One step's kernel call. Sets ``_steps`` to ``step`` just before the call (and back
        if the call refuses), so that a KeyboardInterrupt raised as the call returns finds
        the count and the arrays in agreement."""
        raise NotImplementedError

    def _settings(self) -> dict[str, Any]:
        """The settings by their constructor's names."""
        raise NotImplementedError

    def _check(self, settings: Mapping[str, Any]) -> dict[str, Any]:
        """``settings`` checked and converted, every one present; nothing changed."""
        raise NotImplementedError

    def _array_names(self, settings: dict[str, Any]) -> tuple[str, ...]:
        """The state arrays that an optimiser of these (checked) settings keeps."""
        raise NotImplementedError

    def _arrays(self) -> dict[str, npt.NDArray[np.float32]]:
        raise NotImplementedError

    def _apply(self, settings: dict[str, Any], arrays: dict[str, npt.NDArray[np.float32]], step: int) -> None:
        """Set checked settings, the state arrays from ``arrays`` (zeros where absent) and the
        step count, in one assignment after every call (a KeyboardInterrupt is raised only at
        a call, so it finds them all old or all new)."""
        raise NotImplementedError

    def _zeros(self) -> npt.NDArray[np.float32]:
        return np.zeros(self._size, np.float32)

    def state_dict(self) -> dict[str, Any]:
        """The optimiser's settings and state, as a new flat ``dict``: ``"format"``,
        ``"optimizer"`` (the class's name), ``"parameters"`` (the network's count), ``"step"``,
        the settings by their constructor's names (``betas`` as a pair), and the state
        arrays (float32 copies, in ``parameters()`` order): ``"momentum_buffer"`` for SGD
        with momentum, ``"exp_avg"`` and ``"exp_avg_sq"`` for Adam and AdamW.

        ``numpy.savez(path, **opt.state_dict())`` saves it as it is."""
        with self._lock:
            state: dict[str, Any] = {"format": FORMAT, "optimizer": type(self).__name__,
                                     "parameters": self._size, "step": self._steps}
            state.update(self._settings())
            state.update({name: array.copy() for name, array in self._arrays().items()})
        return state

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Take settings and state from ``state`` (as :meth:`state_dict` gives them, or as
        ``dict(numpy.load(path))`` reads them back: 0-dimensional arrays stand for numbers
        and strings). The network stays this optimiser's own.

        All or nothing, every entry checked before the first change. Refused with
        ``TypeError``: a ``state`` that is no mapping. Refused with ``ValueError``: another
        optimiser's state, another number of parameters, a missing or unexpected entry, a
        setting the constructor would refuse, and a state array that is not float32 of one
        value per parameter."""
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping (from state_dict), not {type(state).__name__}")
        given = {str(key): _plain(value) for key, value in state.items()}
        kind = type(self).__name__
        if given.get("optimizer") != kind:
            raise ValueError(f"the state is not of an {kind} optimiser (its 'optimizer' entry: "
                             f"{given.get('optimizer')!r})")
        version = given.get("format")
        if isinstance(version, bool) or not isinstance(version, int) or not 1 <= version <= FORMAT:
            raise ValueError(f"the state's 'format' entry is no format this quillon reads ({FORMAT}): {version!r}")
        if given.get("parameters") != self._size:
            raise ValueError(f"the state is of a network of {given.get('parameters')!r} parameters; this "
                             f"optimiser's network has {self._size}")
        names = self._settings().keys()
        settings = self._check({key: given[key] for key in names if key in given})
        arrays = self._array_names(settings)
        expected = {"format", "optimizer", "parameters", "step", *names, *arrays}
        missing, unexpected = sorted(expected - set(given)), sorted(set(given) - expected)
        if missing or unexpected:
            raise ValueError(f"the state does not fit this optimiser: missing {missing or 'nothing'}, "
                             f"unexpected {unexpected or 'nothing'}")
        step = _count("step", given["step"], 0)
        values = {name: self._state_array(name, given[name]) for name in arrays}
        with self._lock:
            self._apply(settings, values, step)

    def _state_array(self, name: str, value: object) -> npt.NDArray[np.float32]:
        if not isinstance(value, np.ndarray) or value.dtype != np.float32 or value.shape != (self._size,):
            described = (f"{value.dtype} of shape {value.shape}" if isinstance(value, np.ndarray)
                         else type(value).__name__)
            raise ValueError(f"the state's {name!r} must be a float32 array of {self._size} values (one per "
                             f"parameter), got {described}")
        return np.array(value, dtype=np.float32, order="C", copy=True)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(f'{k}={v!r}' for k, v in self._settings().items())})"


def _plain(value: object) -> Any:
    """A state entry as state_dict made it: 0-dimensional arrays and NumPy scalars (as
    numpy.load gives them back) as Python numbers and strings."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _present(settings: Mapping[str, Any], names: tuple[str, ...]) -> None:
    missing = [name for name in names if name not in settings]
    if missing:
        raise ValueError(f"the state does not fit this optimiser: missing {missing}")


class SGD(Optimizer):
    """Stochastic gradient descent with optional momentum, dampening, weight decay and
    Nesterov momentum: PyTorch's ``torch.optim.SGD``, its update in the module's text.

    Refused with ``ValueError``: ``lr``, ``momentum``, ``weight_decay`` negative, NaN or
    infinite (also in float32); ``dampening`` NaN or infinite; ``nesterov=True`` without a
    momentum above 0 and dampening 0. With ``TypeError``: a setting that is no real number
    (``nesterov`` no bool), a ``model`` that is no ``MLP``."""

    _NAMES = ("lr", "momentum", "dampening", "weight_decay", "nesterov")
    _momentum: float
    _dampening: float
    _weight_decay: float
    _nesterov: bool
    _buffer: npt.NDArray[np.float32] | None

    def __init__(self, model: MLP, lr: float, momentum: float = 0, dampening: float = 0,
                 weight_decay: float = 0, nesterov: bool = False) -> None:
        super().__init__(model, {"lr": lr, "momentum": momentum, "dampening": dampening,
                                 "weight_decay": weight_decay, "nesterov": nesterov})

    def _settings(self) -> dict[str, Any]:
        return {"lr": self._lr, "momentum": self._momentum, "dampening": self._dampening,
                "weight_decay": self._weight_decay, "nesterov": self._nesterov}

    def _check(self, settings: Mapping[str, Any]) -> dict[str, Any]:
        _present(settings, self._NAMES)
        checked = {"lr": _learning_rate(settings["lr"]), "momentum": _setting("momentum", settings["momentum"]),
                   "dampening": _setting("dampening", settings["dampening"], low=None),
                   "weight_decay": _setting("weight_decay", settings["weight_decay"]),
                   "nesterov": _flag("nesterov", settings["nesterov"])}
        if checked["nesterov"] and (checked["momentum"] <= 0 or checked["dampening"] != 0):
            raise ValueError(f"nesterov=True needs a momentum above 0 and dampening 0, got "
                             f"momentum={settings['momentum']!r} and dampening={settings['dampening']!r}")
        return checked

    def _array_names(self, settings: dict[str, Any]) -> tuple[str, ...]:
        return () if settings["momentum"] == 0 else ("momentum_buffer",)

    def _arrays(self) -> dict[str, npt.NDArray[np.float32]]:
        return {} if self._buffer is None else {"momentum_buffer": self._buffer}

    def _apply(self, settings: dict[str, Any], arrays: dict[str, npt.NDArray[np.float32]], step: int) -> None:
        buffer = None if settings["momentum"] == 0 else arrays.get("momentum_buffer", self._zeros())
        lr, momentum, dampening = settings["lr"], settings["momentum"], settings["dampening"]
        weight_decay, nesterov = settings["weight_decay"], settings["nesterov"]
        self._lr, self._momentum, self._dampening, self._weight_decay, self._nesterov, self._buffer, self._steps = (
            lr, momentum, dampening, weight_decay, nesterov, buffer, step)

    def _update(self, step: int) -> bool:
        model, buffer, lr, momentum = self._model, self._buffer, self._lr, self._momentum
        damped, decay, nesterov = 1.0 - self._dampening, self._weight_decay, self._nesterov
        first = step == 1
        self._steps = step
        try:
            return _native.sgd_step(model, buffer, lr, momentum, damped, decay, nesterov, first)
        except Exception:  # refused before any change
            self._steps = step - 1
            raise


class Adam(Optimizer):
    """Adam: PyTorch's ``torch.optim.Adam``, its update in the module's text; a
    ``weight_decay`` adds ``weight_decay * p`` to each gradient (L2 regularisation).

    Refused with ``ValueError``: ``lr`` and ``weight_decay`` negative, NaN or infinite
    (also in float32); ``betas`` not in [0, 1) or not two; ``eps`` not above 0 (also in
    float32) or infinite. With ``TypeError``: a setting that is no real number (``betas``
    no pair), a ``model`` that is no ``MLP``."""

    _NAMES = ("lr", "betas", "eps", "weight_decay")
    _betas: tuple[float, float]
    _eps: float
    _weight_decay: float
    _exp_avg: npt.NDArray[np.float32]
    _exp_avg_sq: npt.NDArray[np.float32]
    _decoupled = False

    def __init__(self, model: MLP, lr: float = 1e-3, betas: tuple[float, float] = (0.9, 0.999),
                 eps: float = 1e-8, weight_decay: float = 0) -> None:
        super().__init__(model, {"lr": lr, "betas": betas, "eps": eps, "weight_decay": weight_decay})

    def _settings(self) -> dict[str, Any]:
        return {"lr": self._lr, "betas": self._betas, "eps": self._eps, "weight_decay": self._weight_decay}

    def _check(self, settings: Mapping[str, Any]) -> dict[str, Any]:
        _present(settings, self._NAMES)
        return {"lr": _learning_rate(settings["lr"]), "betas": _betas(settings["betas"]),
                "eps": _setting("eps", settings["eps"], above=True),
                "weight_decay": _setting("weight_decay", settings["weight_decay"])}

    def _array_names(self, settings: dict[str, Any]) -> tuple[str, ...]:
        return ("exp_avg", "exp_avg_sq")

    def _arrays(self) -> dict[str, npt.NDArray[np.float32]]:
        return {"exp_avg": self._exp_avg, "exp_avg_sq": self._exp_avg_sq}

    def _apply(self, settings: dict[str, Any], arrays: dict[str, npt.NDArray[np.float32]], step: int) -> None:
        m, v = arrays.get("exp_avg", self._zeros()), arrays.get("exp_avg_sq", self._zeros())
        lr, betas, eps, weight_decay = settings["lr"], settings["betas"], settings["eps"], settings["weight_decay"]
        self._lr, self._betas, self._eps, self._weight_decay, self._exp_avg, self._exp_avg_sq, self._steps = (
            lr, betas, eps, weight_decay, m, v, step)

    def _update(self, step: int) -> bool:
        lr, (beta1, beta2) = self._lr, self._betas
        step_size = lr / (1.0 - power(beta1, step))
        bc2_sqrt = math.sqrt(1.0 - power(beta2, step))
        if self._decoupled:
            weight_decay, decay = 0.0, 1.0 - lr * self._weight_decay
        else:
            weight_decay, decay = self._weight_decay, 1.0
        model, m, v, eps = self._model, self._exp_avg, self._exp_avg_sq, self._eps
        c1, c2 = 1.0 - beta1, 1.0 - beta2
        self._steps = step
        try:
            return _native.adam_step(model, m, v, step_size, bc2_sqrt, eps, c1, beta2, c2, weight_decay, decay)
        except Exception:  # refused before any change
            self._steps = step - 1
            raise


class AdamW(Adam):
    """AdamW: Adam with decoupled weight decay, PyTorch's ``torch.optim.AdamW``: each step
    first multiplies every parameter by ``1 - lr * weight_decay``, and the gradients are
    Adam's own. Refuses what :class:`Adam` refuses."""

    _decoupled = True

    def __init__(self, model: MLP, lr: float = 1e-3, betas: tuple[float, float] = (0.9, 0.999),
                 eps: float = 1e-8, weight_decay: float = 1e-2) -> None:
        super().__init__(model, lr, betas, eps, weight_decay)


class LRScheduler:
    """What the schedules share. A schedule takes the optimiser's ``lr`` when it is made as
    ``base_lr``; at epoch 0 the rate is ``base_lr`` itself, and each :meth:`step` counts one
    epoch more and sets the optimiser's ``lr`` to the schedule's rate for it. Not made
    directly."""

    def __init__(self, optimizer: Optimizer) -> None:
        if not isinstance(optimizer, Optimizer):
            raise TypeError(f"optimizer must be an optimiser of quillon.optim, not {type(optimizer).__name__}")
        self.optimizer = optimizer
        self.base_lr = optimizer.lr
        self.last_epoch = 0
        """The epochs counted so far (PyTorch's name): 0 when made, one more each step."""

    def rate(self, epoch: int) -> float:
        """The learning rate of ``epoch`` (an int, 0 or more), in double."""
        raise NotImplementedError

    def step(self) -> None:
        """One epoch more: the optimiser's ``lr`` becomes the rate of the next epoch."""
        rate = self.rate(self.last_epoch + 1)
        self.optimizer.lr = rate
        self.last_epoch += 1

    def get_last_lr(self) -> list[float]:
        """The rate of the current epoch, as a list of one (PyTorch lists one per group)."""
        return [self.rate(self.last_epoch)]

    _SETTINGS: tuple[str, ...] = ()

    def state_dict(self) -> dict[str, Any]:
        """The schedule as a new flat ``dict`` (``"schedule"``, its class's name, then
        ``"base_lr"``, ``"last_epoch"`` and its settings by their constructor's names), which
        ``numpy.savez`` writes as it is, as the optimiser's."""
        return {"schedule": type(self).__name__, "base_lr": self.base_lr, "last_epoch": self.last_epoch,
                **{name: getattr(self, name) for name in self._SETTINGS}}

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Take ``base_lr``, ``last_epoch`` and the settings from ``state`` (as
        :meth:`state_dict` gives them, or ``dict(numpy.load(path))`` reads them back); the
        optimiser's ``lr`` is left as it is (its own state holds it). Refused with
        ``ValueError``, nothing changed: another schedule's state, a missing or unexpected
        entry, a value the constructor would refuse."""
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping (from state_dict), not {type(state).__name__}")
        given = {str(key): _plain(value) for key, value in state.items()}
        kind = type(self).__name__
        if given.get("schedule") != kind:
            raise ValueError(f"the state is not of a {kind} schedule (its 'schedule' entry: {given.get('schedule')!r})")
        expected = {"schedule", "base_lr", "last_epoch", *self._SETTINGS}
        missing, unexpected = sorted(expected - set(given)), sorted(set(given) - expected)
        if missing or unexpected:
            raise ValueError(f"the state does not fit this schedule: missing {missing or 'nothing'}, "
                             f"unexpected {unexpected or 'nothing'}")
        checked = {"base_lr": _setting("base_lr", given["base_lr"]),
                   "last_epoch": _count("last_epoch", given["last_epoch"], 0),
                   **{name: self._check(name, given[name]) for name in self._SETTINGS}}
        self.__dict__.update(checked)

    def _check(self, name: str, value: object) -> Any:
        raise NotImplementedError


class StepLR(LRScheduler):
    """``base_lr * gamma ** (epoch // step_size)``: the rate multiplied by ``gamma`` every
    ``step_size`` epochs, the power taken by :func:`power`, then one multiplication.
    ``step_size`` is an int, 1 or more; ``gamma`` a finite number, 0 or more."""

    _SETTINGS = ("step_size", "gamma")

    def __init__(self, optimizer: Optimizer, step_size: int, gamma: float = 0.1) -> None:
        super().__init__(optimizer)
        self.step_size: int = self._check("step_size", step_size)
        self.gamma: float = self._check("gamma", gamma)

    def _check(self, name: str, value: object) -> Any:
        return _count(name, value, 1) if name == "step_size" else _setting(name, value)

    def rate(self, epoch: int) -> float:
        return self.base_lr if epoch == 0 else self.base_lr * power(self.gamma, epoch // self.step_size)


class ExponentialLR(LRScheduler):
    """``base_lr * gamma ** epoch``, the power taken by :func:`power`, then one
    multiplication. ``gamma`` is a finite number, 0 or more."""

    _SETTINGS = ("gamma",)

    def __init__(self, optimizer: Optimizer, gamma: float) -> None:
        super().__init__(optimizer)
        self.gamma: float = self._check("gamma", gamma)

    def _check(self, name: str, value: object) -> Any:
        return _setting(name, value)

    def rate(self, epoch: int) -> float:
        return self.base_lr if epoch == 0 else self.base_lr * power(self.gamma, epoch)


class CosineAnnealingLR(LRScheduler):
    """``eta_min + ((base_lr - eta_min) * (1 + cos(pi * epoch / T_max))) / 2``, evaluated in
    that order, with the cosine from :func:`cosine` (the angle reduced exactly, so that
    after ``T_max`` the rate climbs back as PyTorch's closed form does). ``T_max`` is an
    int, 1 or more; ``eta_min`` a finite number, 0 or more."""

    def __init__(self, optimizer: Optimizer, T_max: int, eta_min: float = 0.0) -> None:  # noqa: N803 (PyTorch's name)
        super().__init__(optimizer)
        self.T_max: int = self._check("T_max", T_max)
        self.eta_min: float = self._check("eta_min", eta_min)

    _SETTINGS = ("T_max", "eta_min")

    def _check(self, name: str, value: object) -> Any:
        return _count(name, value, 1) if name == "T_max" else _setting(name, value)

    def rate(self, epoch: int) -> float:
        if epoch == 0:
            return self.base_lr
        return self.eta_min + ((self.base_lr - self.eta_min) * (1.0 + cosine(epoch, self.T_max))) / 2.0
