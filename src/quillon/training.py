"""Train a network by stochastic gradient descent, one sample at a time.

The loop is the library's own, written out once: evaluate the network on a sample,
build the squared error from ``Node`` arithmetic, run ``backward()``, then
``model.step(lr)``, which also sets every gradient back to 0.

Classes are labelled 0 and 1, as in the quickstart and in :mod:`quillon.datasets`: the
last layer of an :class:`~quillon.MLP` is rectified too, so it reaches 0 and 1 easily and
-1 only slowly. :func:`accuracy` counts an output above 0.5 as class 1 and refuses other
labels.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from _quillon import MLP, Node

__all__ = ["TrainingDiverged", "accuracy", "predict", "sample_loss", "train"]


class TrainingDiverged(FloatingPointError):
    """The loss of a sample is no longer a finite number: the weights have run away."""

    def __init__(self, message: str, history: list[float]) -> None:
        super().__init__(message)
        self.history = history
        """The mean loss of every epoch finished before the loss stopped being finite."""


def sample_loss(outputs: list[Node], target: npt.ArrayLike) -> Node:
    """The squared error of one sample, summed over the outputs, as a ``Node``.

    ``target`` is one number (for a network with one output) or one number per output.
    """
    if len(outputs) == 0:
        raise ValueError("outputs is empty: a loss needs at least one output")
    wanted = np.asarray(target, dtype=np.float64).reshape(-1)
    if len(wanted) != len(outputs):
        raise ValueError(f"{len(outputs)} outputs but {len(wanted)} targets")
    # A number can be added to a Node; `out - t` is refused.
    diffs = [out + float(-t) for out, t in zip(outputs, wanted)]
    total = diffs[0] * diffs[0]
    for diff in diffs[1:]:
        total = total + diff * diff
    return total


def train(
    model: MLP,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    *,
    epochs: int,
    lr: float,
    seed: int | None = None,
    shuffle: bool = True,
    progress: bool = False,
    on_epoch: Callable[[int, float], str | None] | None = None,
) -> list[float]:
    """Train ``model`` on the rows of ``x`` against ``y`` and return the loss of every epoch.

    Each epoch visits every sample once, in an order drawn from ``seed`` (``shuffle=False``
    keeps the rows' order): the network's outputs, the squared error against the target
    (summed over the outputs), ``backward()``, then ``model.step(lr)``. The returned list
    holds, per epoch, the mean over the samples of their loss as computed before their step.

    ``progress=True`` shows a progress bar over the epochs on standard error; it needs
    ``tqdm`` (``pip install 'quillon[progress]'``). ``on_epoch(epoch, loss)``, if given, is
    called after each epoch (counted from 1) with its mean loss; a string it returns is
    printed as one line, above the bar when there is one.

    The weights cannot be seeded, so two runs with the same ``seed`` visit the samples in
    the same order but start from different weights.

    Refused before any step, with ``ValueError``: ``x`` not one row per sample, ``y`` of
    another length, targets that are not finite numbers, a target row whose length is not
    the network's number of outputs, a negative ``epochs``, an ``lr`` that is not a
    positive finite number. When the loss of a sample is no longer finite (the steps have
    run away, usually from too large an ``lr``), training stops with
    :class:`TrainingDiverged`, which holds the losses of the epochs finished.
    """
    inputs = np.asarray(x, dtype=np.float32)
    targets = np.asarray(y, dtype=np.float32)
    if inputs.ndim != 2:
        raise ValueError(f"x must have one row per sample (2 dimensions), got {inputs.ndim}")
    if targets.ndim == 0 or len(targets) != len(inputs):
        raise ValueError(f"{len(inputs)} samples in x but {targets.size if targets.ndim == 0 else len(targets)} in y")
    if len(inputs) == 0:
        raise ValueError("no samples to train on")
    bad = np.flatnonzero(~np.isfinite(targets.reshape(len(targets), -1)).all(axis=1))
    if len(bad):
        raise ValueError(f"y must hold finite numbers; row {bad[0]} is {targets[bad[0]]}")
    bad = np.flatnonzero(~np.isfinite(inputs).all(axis=1))
    if len(bad):
        raise ValueError(f"x must hold finite numbers; row {bad[0]} is {inputs[bad[0]]}")
    outputs = len(model(inputs[0]))
    per_sample = targets[0].size
    if per_sample != outputs:
        raise ValueError(f"the network has {outputs} output{'s' if outputs != 1 else ''} but each target in y "
                         f"has {per_sample} value{'s' if per_sample != 1 else ''}")
    if isinstance(epochs, bool) or not isinstance(epochs, int) or epochs < 0:
        raise ValueError(f"epochs must be an int, 0 or more, got {epochs!r}")
    if isinstance(lr, bool) or not isinstance(lr, (int, float)) or not (math.isfinite(lr) and lr > 0):
        raise ValueError(f"lr must be a positive finite number, got {lr!r}")

    bar = _progress_bar(epochs) if progress else None
    write: Callable[[str], None] = bar.write if bar is not None else print
    rng = np.random.default_rng(seed)
    history: list[float] = []
    try:
        for epoch in range(1, epochs + 1):
            order = rng.permutation(len(inputs)) if shuffle else range(len(inputs))
            total = 0.0
            for i in order:
                loss = sample_loss(model(inputs[i]), targets[i])
                value = loss.data()
                if not math.isfinite(value):
                    raise TrainingDiverged(
                        f"the loss is no longer finite ({value}) at epoch {epoch}, on row {i} of x: "
                        f"the steps have run away; train again with a smaller lr than {lr:g}",
                        history,
                    )
                total += value
                loss.backward()
                model.step(lr)
            mean = total / len(inputs)
            history.append(mean)
            if on_epoch is not None:
                line = on_epoch(epoch, mean)
                if line is not None:
                    write(line)
            if bar is not None:
                bar.set_postfix_str(f"loss {mean:.4f}")
                bar.update()
    finally:
        if bar is not None:
            bar.close()
    return history


def predict(model: MLP, x: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """The network's outputs for every row of ``x``: shape ``(n,)`` for a network with one
    output, ``(n, outputs)`` otherwise. Builds and drops one graph per row."""
    inputs = np.asarray(x, dtype=np.float32)
    if inputs.ndim != 2:
        raise ValueError(f"x must have one row per sample (2 dimensions), got {inputs.ndim}")
    if len(inputs) == 0:
        raise ValueError("x has no rows: there is nothing to predict")
    rows = [[n.data() for n in model(row)] for row in inputs]
    out = np.array(rows, dtype=np.float32).reshape(len(inputs), -1)
    return out[:, 0] if out.shape[1] == 1 else out


def accuracy(model: MLP, x: npt.ArrayLike, y: npt.ArrayLike) -> float:
    """The fraction of samples that a one-output network puts in their class: ``y`` holds
    one label per row of ``x``, 0 or 1, and an output above 0.5 counts as class 1.

    Labels other than 0 and 1 (-1/+1 ones included), or a ``y`` of another length than
    ``x``, raise ``ValueError``.
    """
    inputs = np.asarray(x, dtype=np.float32)
    labels = np.asarray(y)
    if labels.ndim != 1:
        raise ValueError(f"y must hold one label per sample (1 dimension), got {labels.ndim}")
    if inputs.ndim == 2 and len(labels) != len(inputs):
        raise ValueError(f"{len(inputs)} samples in x but {len(labels)} labels in y")
    if labels.dtype.kind not in "biuf":
        raise ValueError(f"y must hold the labels 0 and 1, not values of type {labels.dtype}")
    wrong = labels[(labels != 0) & (labels != 1)]
    if len(wrong):
        hint = "; for labels -1 and +1 pass (y + 1) / 2" if np.all(np.isin(labels, (-1, 1))) else ""
        raise ValueError(f"y must hold the labels 0 and 1, found {wrong[0]}{hint}")
    out = predict(model, inputs)
    if out.ndim != 1:
        raise ValueError("accuracy() is for networks with one output")
    return float(np.mean((out > 0.5) == (labels == 1)))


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
