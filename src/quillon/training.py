"""Train a network by stochastic gradient descent, a sample or a mini-batch at a time.

The loop is the library's own, written out once: evaluate the network on a sample,
build the squared error from ``Node`` arithmetic, run ``backward()``, then
``model.step(lr)``, which also sets every gradient back to 0 (or, given one, the step of
an optimiser of :mod:`quillon.optim`, after the reverse passes of a whole mini-batch).

Two classes are labelled 0 and 1, as in the quickstart and in :mod:`quillon.datasets`:
the last layer of an :class:`~quillon.MLP` is rectified too, so it reaches 0 and 1 easily
and -1 only slowly. For a network of one output :func:`accuracy` counts an output above
0.5 as class 1 and refuses other labels. A network of ``k > 1`` outputs is a ``k``-class
model: :func:`train` takes the labels 0 to ``k - 1`` and trains towards one-hot targets
(1 for the sample's class, 0 for the others), and :func:`accuracy` counts the largest
output as the class.

``train(..., loss="cross_entropy")`` trains a ``k``-class model by the softmax
cross-entropy instead. There is no logarithm among ``Node``'s operations, so the loss
cannot be built as a graph; what a step needs is its gradient, which with respect to the
outputs is ``p - y`` (the softmax of the outputs less the one-hot row of the class).
:func:`cross_entropy_loss` makes a node whose ``backward()`` gives exactly that, and
computes the loss itself in Python.
"""

from __future__ import annotations

import math
import numbers
import sys
from collections.abc import Callable
from decimal import Decimal
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from _quillon import MLP, Node

from . import _native

if TYPE_CHECKING:
    from .optim import LRScheduler, Optimizer

__all__ = [
    "CROSS_ENTROPY_BOUND", "LARGE_INPUT", "TrainingDiverged", "accuracy", "activations", "cross_entropy_loss",
    "predict", "sample_loss", "train",
]

LOSSES = ("squared_error", "cross_entropy")

CROSS_ENTROPY_BOUND = 1000.0
"""A sample's cross-entropy above this stops :func:`train` with :class:`TrainingDiverged`:
its class has a probability below e**-1000, the outputs a thousand or more apart. Trained
on scaled inputs, the 8x8 digits stay below 60 even at lr 0.2; unscaled (0 to 16), they
pass it in the first epoch."""

LARGE_INPUT = 5.0
"""Inputs beyond this magnitude are large: :class:`TrainingDiverged` then suggests scaling
them too. Columns of mean 0 and standard deviation 1 rarely reach it."""


class TrainingDiverged(FloatingPointError):
    """The loss of a sample (with the cross-entropy, above :data:`CROSS_ENTROPY_BOUND` too),
    or a parameter after an optimiser's step, is no longer a finite number: the weights have
    run away."""

    def __init__(self, message: str, history: list[float]) -> None:
        super().__init__(message)
        self.history = history
        """The mean loss of every epoch finished before the loss stopped being finite."""


def sample_loss(outputs: list[Node], target: npt.ArrayLike) -> Node:
    """The squared error of one sample, summed over the outputs, as a ``Node``.

    ``target`` is one number (for a network with one output) or one number per output,
    taken as :func:`train` takes targets: ``None``, strings and numbers that are not finite
    in float32 raise ``ValueError``.
    """
    if len(outputs) == 0:
        raise ValueError("outputs is empty: a loss needs at least one output")
    kind = type(target)
    if (kind is float or kind is int) and len(outputs) == 1:
        # The commonest call, one output and one number, at the cost of the loss written out.
        number = cast(float, target)
        if abs(number) < _FLOAT32_LIMIT:
            diff = outputs[0] + -float(number)
            return diff * diff
    wanted: npt.NDArray[Any] | list[Any] | None = _plain_targets(target)
    if wanted is None:
        # As train takes targets: numbers only (no None, no strings), finite in float32.
        given = _numbers("target", target)
        _finite_rows("target", _float32(given.reshape(1, -1)))
        wanted = given.astype(np.float64).reshape(-1)
    if len(wanted) != len(outputs):
        raise ValueError(f"{len(outputs)} outputs but {len(wanted)} targets")
    return _squared_error(outputs, wanted)


# The doubles of smaller magnitude round to a finite float32; this one, halfway between the
# largest float32 and 2**128, rounds to even, which is infinity.
_FLOAT32_LIMIT = 2.0**128 - 2.0**103
_PLAIN = frozenset((float, int, bool))
# float64, float32, float16; int64, int32, int8; bool.
_PLAIN_CHARS = "dfelib?"


def _plain_targets(target: object) -> list[Any] | None:
    """The common targets (a number, a flat list or tuple of numbers, a 1-D array of floats
    or integers), if finite in float32, as Python numbers that give what the general
    reading gives: a loop of one's own calls sample_loss per sample, where NumPy's calls
    would cost more than the loss. None for everything else, which the general reading
    takes or refuses."""
    kind = type(target)
    values: list[Any]
    if kind is np.ndarray:
        array: npt.NDArray[Any] = target  # type: ignore[assignment]
        if array.ndim != 1 or array.dtype.char not in _PLAIN_CHARS:
            return None
        values = array.tolist()
    elif kind is list or kind is tuple:
        values = target  # type: ignore[assignment]
        if not _PLAIN.issuperset(map(type, values)):
            return None
    elif kind in _PLAIN:
        values = [target]
    elif isinstance(target, np.generic) and target.dtype.char in _PLAIN_CHARS:
        values = [target.item()]
    else:
        return None
    if kind is np.ndarray and array.dtype.char in "fe":
        # Finite float32 values cannot sum to more than the double range: a finite sum
        # says that every one is finite.
        return values if math.isfinite(sum(values)) else None
    # Magnitudes that sum to less than the limit are each finite in float32. NaN fails, and
    # so may finite values of a large sum, which the general reading then takes.
    return values if sum(map(abs, values)) < _FLOAT32_LIMIT else None


def _squared_error(outputs: list[Node], wanted: npt.NDArray[Any] | list[Any]) -> Node:
    """sample_loss on targets already checked (train checks all of them once)."""
    # A number can be added to a Node; `out - t` is refused.
    total = None
    for out, t in zip(outputs, wanted):
        diff = out + -float(t)  # -0.0 for a target of 0, an int one too
        total = diff * diff if total is None else total + diff * diff
    assert total is not None  # outputs is not empty
    return total


def cross_entropy_loss(outputs: list[Node], label: int) -> tuple[Node, float]:
    """The softmax cross-entropy of one sample of class ``label``: a node to call
    ``backward()`` on, and the loss as a number.

    With ``p`` the softmax of the outputs' values and ``y`` the one-hot row of ``label``,
    the loss is ``-log(p[label])``, computed in double precision from the outputs'
    values (as ``log(sum(exp(o - max(o)))) - (o[label] - max(o))``, which cannot
    overflow). Its gradient with respect to output ``i`` is ``p[i] - y[i]``. The node is
    ``sum(o_i * c_i)``, one ``"*"`` node per output and a chain of ``"+"`` nodes over
    them, with ``c_i`` the float32 nearest to ``p[i] - y[i]`` as a constant leaf; its
    ``backward()`` therefore adds exactly ``c_i`` to output ``i``'s gradient, and through
    it the cross-entropy's gradient to every weight. The node's own value is no loss (it
    is the sum of those products): read the loss from the number.

    ``label`` is an integer 0 to ``len(outputs) - 1``; a network of ``k`` outputs is then a
    ``k``-class model, its largest output the class, as :func:`accuracy` counts.
    """
    if len(outputs) < 2:
        raise ValueError(f"the cross-entropy needs 2 or more outputs (one per class), got {len(outputs)}")
    if isinstance(label, (bool, np.bool_)) or not isinstance(label, (int, np.integer)) \
            or not 0 <= label < len(outputs):
        raise ValueError(f"label must be a class 0 to {len(outputs) - 1}, got {label!r}")
    values = [out.data() for out in outputs]
    # Plain floats: for a handful of outputs, faster than NumPy's calls. A value that is not
    # finite makes the loss NaN, which the caller sees.
    top = max(values)
    exps = [math.exp(v - top) if math.isfinite(top) else math.nan for v in values]
    total = sum(exps)
    loss = math.log(total) - (values[label] - top) if math.isfinite(total) else math.nan
    # p - 1 as the others' share, which keeps its digits when p is close to 1.
    gradient = [e / total for e in exps]
    gradient[label] = -(sum(exps[:label]) + sum(exps[label + 1 :])) / total
    # A number meets a Node as the float32 nearest to it.
    node = outputs[0] * gradient[0]
    for out, c in zip(outputs[1:], gradient[1:]):
        node = node + out * c
    return node, loss


def train(
    model: MLP,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    *,
    epochs: int,
    lr: float | None = None,
    seed: int | None = None,
    shuffle: bool = True,
    progress: bool = False,
    on_epoch: Callable[[int, float], str | None] | None = None,
    loss: str = "squared_error",
    batch_size: int = 1,
    optimizer: Optimizer | None = None,
    scheduler: LRScheduler | None = None,
) -> list[float]:
    """Train ``model`` on the rows of ``x`` against ``y`` and return the loss of every epoch.

    Each epoch visits every sample once, in an order drawn from ``seed`` (``shuffle=False``
    keeps the rows' order): the network's outputs, the squared error against the target
    (summed over the outputs), ``backward()``, then ``model.step(lr)``. The returned list
    holds, per epoch, the mean over the samples of their loss as computed before their step.

    ``y`` holds one target per sample: a number for a network of one output, a row of one
    number per output otherwise, or, for a network of ``k > 1`` outputs, a class label 0 to
    ``k - 1``, trained towards the one-hot row of that class.

    ``loss="cross_entropy"`` trains a network of ``k > 1`` outputs on class labels 0 to
    ``k - 1`` by the softmax cross-entropy instead of the squared error: each sample's
    step follows :func:`cross_entropy_loss`, whose node gives every output the gradient
    ``p - y`` (softmax less one-hot), and the losses returned are the cross-entropies.

    ``progress=True`` shows a progress bar over the epochs on standard error; it needs
    ``tqdm`` (``pip install 'quillon[progress]'``). ``on_epoch(epoch, loss)``, if given, is
    called after each epoch (counted from 1) with its mean loss; a string it returns is
    printed as one line, above the bar when there is one.

    ``seed`` fixes the order only: for a run that repeats bit for bit, start from a seeded
    network too (:func:`quillon.weights.seeded`).

    ``batch_size=B`` takes the samples of an epoch in batches of ``B`` (the last one
    shorter when ``B`` does not divide their number) and steps once per batch, after the
    reverse passes of all its samples have added up in the gradients. So that the rate
    means what it means for PyTorch's mean loss over a batch, each reverse pass of a batch
    of ``n > 1`` samples starts from the sample's loss times ``s``, the float32 nearest to
    ``1 / n`` (``(loss * s).backward()``, as PyTorch's mean gives each sample the gradient
    ``1 / n``): the gradients after the batch are the sum over its samples of ``s`` times
    each one's gradient, for ``n`` a power of two exactly ``1 / n`` times the sum of the
    samples' gradients. A batch of one sample runs its loss's own ``backward()``, as with
    ``batch_size=1``, the default. Every sample's loss is taken before its batch's step.

    ``optimizer`` steps instead of ``model.step(lr)``: an optimiser of
    :mod:`quillon.optim` over ``model``, which holds its own learning rate (then ``lr`` is
    not given). ``scheduler``, a schedule of that optimiser, is stepped once after every
    epoch (after ``on_epoch``).

    Refused before any step, with ``ValueError``: ``x`` not one row per sample, ``y`` of
    another length, values that are not finite numbers (``None`` and strings included), a
    target row whose length is not the network's number of outputs, a label that is no
    class of the network, an ``epochs`` that is not an integer 0 or more, an ``lr`` that is
    not a positive number finite in float32 (the engine's precision), a ``batch_size`` that
    is not an integer 1 or more, an ``lr`` beside an ``optimizer`` (the optimiser's rate
    is the one used), an ``optimizer`` of another network and a ``scheduler`` of another
    optimiser (or without one); with ``TypeError``, no ``lr`` and no ``optimizer``, and an
    ``optimizer`` or ``scheduler`` that is none of :mod:`quillon.optim`'s. When the loss of
    a sample is no longer finite, or with the cross-entropy above
    :data:`CROSS_ENTROPY_BOUND`, or an optimiser's step leaves a parameter that is not (the
    steps have run away, from too large a learning rate or from inputs far from -1 to 1),
    training stops with :class:`TrainingDiverged`, which holds the losses of the epochs
    finished; its message suggests scaling the inputs where they pass :data:`LARGE_INPUT`.
    However training stops (that, an exception from ``on_epoch``, or Ctrl-C in the middle
    of a step), every gradient of the model is 0 afterwards, as after a step.
    """
    inputs = _rows(x, "no samples to train on")
    given = _numbers("y", y)
    if given.ndim == 0 or len(given) != len(inputs):
        raise ValueError(f"{len(inputs)} samples in x but {given.size if given.ndim == 0 else len(given)} in y")
    outputs = len(model(inputs[0]))
    cross_entropy = _loss(loss, outputs, given.ndim)
    if outputs > 1 and given.ndim == 1:
        labels = _labels(given, outputs, f"the network has {outputs} outputs: y must hold a class label "
                                         f"0 to {outputs - 1} per sample (or a row of {outputs} targets)")
        targets = np.eye(outputs, dtype=np.float32)[labels]
    else:
        targets = _float32(given)
        _finite_rows("y", targets)
        per_sample = targets[0].size
        if per_sample != outputs:
            raise ValueError(f"the network has {outputs} output{'s' if outputs != 1 else ''} but each target in y "
                             f"has {per_sample} value{'s' if per_sample != 1 else ''}")
    epochs = _epochs(epochs)
    batch = _int_at_least("batch_size", batch_size, 1)
    rate = _checked_steps(model, lr, optimizer, scheduler)

    if not cross_entropy:
        wanted = targets.astype(np.float64).reshape(len(targets), -1)  # each row once, not per visit
    bar = _progress_bar(epochs) if progress else None
    write: Callable[[str], None] = bar.write if bar is not None else print
    rng = np.random.default_rng(seed)
    bound = CROSS_ENTROPY_BOUND if cross_entropy else math.inf
    history: list[float] = []
    try:
        for epoch in range(1, epochs + 1):
            order = rng.permutation(len(inputs)) if shuffle else range(len(inputs))
            total = 0.0
            for start in range(0, len(inputs), batch):
                rows = order[start : start + batch] if batch > 1 else (order[start],)
                # 1/n as a float32 Node meets it; a lone sample keeps its own pass.
                scale = 1.0 / len(rows) if len(rows) > 1 else None
                for i in rows:
                    if cross_entropy:
                        node, value = cross_entropy_loss(model(inputs[i]), int(labels[i]))
                    else:
                        node = _squared_error(model(inputs[i]), wanted[i])
                        value = node.data()
                    if not math.isfinite(value) or value > bound:
                        raise _diverged(value, epoch, int(i), rate if optimizer is None else optimizer.lr,
                                        inputs, history)
                    total += value
                    (node if scale is None else node * scale).backward()
                if optimizer is None:
                    model.step(rate)
                else:
                    try:
                        optimizer.step()
                    except TrainingDiverged as e:
                        raise TrainingDiverged(f"at epoch {epoch}, {e}", history) from None
            mean = total / len(inputs)
            history.append(mean)
            if on_epoch is not None:
                line = on_epoch(epoch, mean)
                if line is not None:
                    write(line)
            if scheduler is not None:
                scheduler.step()
            if bar is not None:
                bar.set_postfix_str(f"loss {mean:.4f}")
                bar.update()
    except BaseException:
        # Stopped between a backward() and its step (Ctrl-C, most often): the next step,
        # of this or any loop, would add that sample's gradients in.
        model.zero_grad()
        raise
    finally:
        if bar is not None:
            bar.close()
    return history


def _diverged(value: float, epoch: int, row: int, lr: float, inputs: npt.NDArray[np.float32],
              history: list[float]) -> TrainingDiverged:
    if math.isfinite(value):
        what = f"the cross-entropy is {value:.4g} at epoch {epoch}, on row {row} of x, above {CROSS_ENTROPY_BOUND:g}"
    else:
        what = f"the loss is no longer finite ({value}) at epoch {epoch}, on row {row} of x"
    hint = f"train again with a smaller lr than {lr:g}"
    largest = float(np.abs(inputs).max())
    if largest > LARGE_INPUT:
        hint += (f", or scale the inputs, which reach {largest:g} here (quillon.datasets.standardize(x) gives "
                 f"each column mean 0 and standard deviation 1)")
    return TrainingDiverged(f"{what}: the steps have run away; {hint}", history)


def predict(model: MLP, x: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """The network's outputs for every row of ``x``: shape ``(n,)`` for a network with one
    output, ``(n, outputs)`` otherwise (``.argmax(axis=1)`` gives the classes). Every row
    is evaluated in compiled code, making no nodes, each output bit for bit the value the
    network's call on that row gives (for a Python subclass that overrides the call, its
    own call, row by row). ``x`` is refused as :func:`train` refuses it."""
    return _outputs(model, _rows(x, "x has no rows: there is nothing to predict"))


def activations(model: MLP, x: npt.ArrayLike) -> list[npt.NDArray[np.float32]]:
    """Every layer's outputs for the one sample ``x``, first layer first: the hidden
    layers' activations, then the network's outputs (the last entry is ``model(x)``'s
    values). Each is a float32 array with one entry per neuron of its layer.

    The values are the network's own, bit for bit: each neuron's sum is formed as the
    network forms it, ``bias + w[0] * x[0] + w[1] * x[1] + ...`` in float32 from left to
    right, then rectified (slope 0.2 below 0), with the engine's rule for NaNs. ``x`` is
    taken as the network takes an array (numbers of one dimension, rounded to float32;
    infinities and NaNs pass through); a batch of several rows is refused, as is a sample
    of the wrong length.
    """
    from .weights import _mlp, get

    layers = get(_mlp(model))
    given = np.asarray(x)
    if given.dtype.kind == "O" and given.ndim == 1:  # say which item, not which row
        for i, v in enumerate(given):
            if isinstance(v, (str, bytes)) or not (hasattr(type(v), "__float__") or hasattr(type(v), "__index__")):
                raise ValueError(f"x must hold numbers; item {i} is {v!r}")
    sample = _numbers("x", given)
    if sample.ndim != 1:
        raise ValueError(f"x must be one sample (1 dimension), got {sample.ndim}; for a batch, "
                         f"call activations once per row")
    wanted = layers[0][0].shape[1]
    if len(sample) != wanted:
        raise ValueError(f"x must hold the network's {wanted} inputs, got {len(sample)}")
    h = _float32(sample)
    found = []
    with np.errstate(all="ignore"):  # infinities and NaNs pass through, as in the network
        for weights, biases in layers:
            s = biases.copy()
            for i in range(weights.shape[1]):
                p = _nan_rule(weights[:, i] * h[i], weights[:, i], h[i])
                s = _nan_rule(s + p, s, p)
            h = np.where(s > 0, s, s * _SLOPE)
            found.append(h)
    return found


_SLOPE = np.float32(0.2)


def _nan_rule(result: npt.NDArray[np.float32], a: Any, b: Any) -> npt.NDArray[np.float32]:
    """``result`` of ``a + b`` or ``a * b`` with the engine's rule where both are NaNs: the
    second operand's NaN (NumPy leaves the choice to the processor)."""
    both = np.isnan(a) & np.isnan(b)
    if np.any(both):
        result = np.where(both, b, result).astype(np.float32)
    return result


def accuracy(model: MLP, x: npt.ArrayLike, y: npt.ArrayLike) -> float:
    """The fraction of samples that the network puts in their class; ``y`` holds one label
    per row of ``x``.

    For a network of one output the labels are 0 and 1, and an output above 0.5 counts as
    class 1; for a network of ``k > 1`` outputs they are 0 to ``k - 1``, and the largest
    output (the first of equal ones) is the class. Labels are numbers of any kind with
    those values, booleans counting as 0 and 1. Other labels (-1/+1 ones, 1 to ``k`` ones
    and one-hot rows included, each with a hint), a ``y`` of another length than ``x``,
    and an ``x`` that :func:`train` refuses raise ``ValueError``.
    """
    inputs = _rows(x, "x has no rows: there is nothing to predict")
    labels = np.asarray(y)
    outputs = _outputs(model, inputs)
    classes = 1 if outputs.ndim == 1 else outputs.shape[1]
    which = "0 and 1" if classes == 1 else f"0 to {classes - 1}"
    if labels.dtype.kind == "O":
        # Numbers of any kind, as train takes them.
        try:
            labels = _numbers("y", labels)
        except ValueError:
            raise ValueError(f"y must hold the labels {which}, not values of type object") from None
    if labels.ndim != 1:
        hint = "; for one-hot rows pass y.argmax(1)" if _one_hot(labels, classes) else ""
        raise ValueError(f"y must hold one label per sample (1 dimension), got {labels.ndim}{hint}")
    if len(labels) != len(inputs):
        raise ValueError(f"{len(inputs)} samples in x but {len(labels)} labels in y")
    if labels.dtype.kind not in "biuf":
        raise ValueError(f"y must hold the labels {which}, not values of type {labels.dtype}")
    if classes > 1:
        wanted = _labels(labels, classes, f"y must hold the labels {which}")
        return float(np.mean(outputs.argmax(axis=1) == wanted))
    wrong = labels[(labels != 0) & (labels != 1)]
    if len(wrong):
        hint = "; for labels -1 and +1 pass (y + 1) / 2" if np.all(np.isin(labels, (-1, 1))) else ""
        raise ValueError(f"y must hold the labels 0 and 1, found {wrong[0]}{hint}")
    return float(np.mean((outputs > 0.5) == (labels == 1)))


def _numbers(name: str, values: npt.ArrayLike) -> npt.NDArray[Any]:
    """``values`` as an array of numbers, refusing what the network's call refuses:
    ``None``, strings and other objects that are no numbers (NumPy's float cast would
    make NaN of ``None`` and parse strings). The network's array argument reads its input
    by the same rule (``numbers_of`` in bindings/py_mlp.cpp): change both together. This
    one also refuses complex numbers, which the array argument casts to their real part."""
    data = np.asarray(values)
    if data.dtype.kind == "O":
        flat = data.reshape(-1)
        for i, v in enumerate(flat):
            kind = type(v)
            if isinstance(v, (str, bytes)) or not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
                where = f"row {np.unravel_index(i, data.shape)[0]} holds" if data.ndim else "got"
                raise ValueError(f"{name} must hold numbers; {where} {v!r}")
        return np.array([float(v) for v in flat], dtype=np.float64).reshape(data.shape)
    if data.dtype.kind not in "biuf":
        raise ValueError(f"{name} must hold numbers, not values of type {data.dtype}")
    return data


def _rows(x: npt.ArrayLike, empty: str) -> npt.NDArray[np.float32]:
    """``x`` as float32 rows of finite numbers, one per sample."""
    given = _numbers("x", x)
    if given.ndim != 2:
        raise ValueError(f"x must have one row per sample (2 dimensions), got {given.ndim}")
    if len(given) == 0:
        raise ValueError(empty)
    inputs = _float32(given)
    _finite_rows("x", inputs)
    return inputs


def _float32(values: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
    with np.errstate(over="ignore"):  # beyond the float32 range: an infinity, refused after
        return values.astype(np.float32)


def _finite_rows(name: str, values: npt.NDArray[Any]) -> None:
    bad = np.flatnonzero(~np.isfinite(values.reshape(len(values), -1)).all(axis=1))
    if len(bad):
        raise ValueError(f"{name} must hold finite numbers; row {bad[0]} is {values[bad[0]]}")


def _labels(labels: npt.NDArray[Any], classes: int, refusal: str) -> npt.NDArray[np.intp]:
    """Class labels 0 to ``classes - 1`` (integers, floats with integer values, or booleans
    as 0 and 1) as indices."""
    wrong = labels[~np.isin(labels, np.arange(classes))] if labels.dtype.kind in "biuf" else labels
    if len(wrong):
        shifted = labels.dtype.kind in "biuf" and np.all(np.isin(labels, np.arange(1, classes + 1)))
        hint = f"; labels run 1 to {classes}; shift them to 0 to {classes - 1}" if shifted else ""
        raise ValueError(f"{refusal}, found {wrong[0]}{hint}")
    return labels.astype(np.intp)


def _one_hot(labels: npt.NDArray[Any], classes: int) -> bool:
    """Whether ``labels`` are rows of ``classes > 1`` values, each 1 once and 0 elsewhere."""
    return (classes > 1 and labels.ndim == 2 and labels.shape[1] == classes and labels.dtype.kind in "biuf"
            and bool(np.all((labels == 0) | (labels == 1))) and bool(np.all(labels.sum(axis=1) == 1)))


def _outputs(model: MLP, inputs: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    if isinstance(model, MLP) and type(model).__call__ is MLP.__call__:
        out = _native.evaluate(model, np.ascontiguousarray(inputs))
    else:
        rows = [[n.data() for n in model(row)] for row in inputs]
        out = np.array(rows, dtype=np.float32).reshape(len(inputs), -1)
    return out[:, 0] if out.shape[1] == 1 else out


def _loss(loss: object, outputs: int, y_dimensions: int) -> bool:
    """Whether ``loss`` names the cross-entropy, refusing what it cannot train."""
    if loss not in LOSSES:
        raise ValueError(f"loss must be one of {', '.join(map(repr, LOSSES))}, got {loss!r}")
    if loss != "cross_entropy":
        return False
    if outputs < 2:
        raise ValueError(f"loss='cross_entropy' needs a network of 2 or more outputs (one per class), "
                         f"this one has {outputs}")
    if y_dimensions != 1:
        raise ValueError(f"loss='cross_entropy' takes one class label 0 to {outputs - 1} per sample, "
                         f"not rows of targets")
    return True


def _epochs(epochs: object) -> int:
    return _int_at_least("epochs", epochs, 0)


def _int_at_least(name: str, value: object, least: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < least:
        raise ValueError(f"{name} must be an int, {least} or more, got {value!r}")
    return int(value)


def _real(value: object) -> float | None:
    """A setting's value as a float (beyond the double range an infinity), or None when it
    is no real number: the package's one rule for them, in train and gradcheck alike. Real
    numbers of every kind count (int, float, Fraction, Decimal, NumPy's integer and
    floating scalars); booleans, complex numbers and strings do not."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, Decimal)):
        return None
    try:
        return float(value)
    except OverflowError:  # an int or Fraction beyond the double range
        return math.inf if value > 0 else -math.inf  # type: ignore[operator]
    except ValueError:  # a signalling Decimal NaN
        return math.nan


def _checked_steps(model: MLP, lr: object, optimizer: object, scheduler: object) -> float:
    """The rate of plain steps (0.0 when the optimiser steps), the optimiser and its schedule
    checked."""
    from .optim import LRScheduler, Optimizer

    if optimizer is None:
        if scheduler is not None:
            raise ValueError("a scheduler needs the optimizer it schedules: pass optimizer= too")
        if lr is None:
            raise TypeError("train() needs lr=, the rate of its plain steps, or an optimizer= of quillon.optim")
        return _learning_rate(lr)
    if not isinstance(optimizer, Optimizer):
        raise TypeError(f"optimizer must be an optimiser of quillon.optim, not {type(optimizer).__name__}")
    if lr is not None:
        raise ValueError(f"lr is the optimizer's (its lr is {optimizer.lr!r}): give it to the optimizer, not to train")
    if optimizer.model is not model:
        raise ValueError("the optimizer steps another network: make it over the model that train trains")
    if scheduler is not None:
        if not isinstance(scheduler, LRScheduler):
            raise TypeError(f"scheduler must be a schedule of quillon.optim, not {type(scheduler).__name__}")
        if scheduler.optimizer is not optimizer:
            raise ValueError("the scheduler schedules another optimizer: make it over the optimizer given to train")
    return 0.0


def _learning_rate(lr: object) -> float:
    rate = _real(lr)
    if rate is None or not (math.isfinite(rate) and rate > 0):
        raise ValueError(f"lr must be a positive finite number, got {lr!r}")
    with np.errstate(over="ignore", under="ignore"):
        single = float(np.float32(rate))
    if not (math.isfinite(single) and single > 0):
        raise ValueError(f"lr must be a positive number finite in float32 (the engine's precision), got {lr!r}, "
                         f"which is {single} in float32")
    return rate


def _tqdm() -> Any:
    """tqdm's bar class: the package's one place that looks for tqdm."""
    try:
        from tqdm import tqdm
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(
            "progress=True needs tqdm, which is not installed: pip install 'quillon[progress]'"
        ) from e
    return tqdm


class _Bar:
    """The part of a tqdm bar the loop uses."""

    def __init__(self, epochs: int) -> None:
        self._tqdm = _tqdm()
        self._bar = self._tqdm(total=epochs, unit="epoch", leave=False, file=sys.stderr)

    def write(self, line: str) -> None:
        self._tqdm.write(line, file=sys.stdout)

    def set_postfix_str(self, text: str) -> None:
        self._bar.set_postfix_str(text)

    def update(self) -> None:
        self._bar.update()

    def close(self) -> None:
        self._bar.close()


def _progress_bar(epochs: int) -> _Bar:
    return _Bar(epochs)
