"""Train a network by stochastic gradient descent, one sample at a time.

The loop is the library's own, written out once: evaluate the network on a sample,
build the squared error from ``Node`` arithmetic, run ``backward()``, then
``model.step(lr)``, which also sets every gradient back to 0.
"""

from __future__ import annotations

import sys
from collections.abc import Callable

import numpy as np
import numpy.typing as npt

from _quillon import MLP, Node

__all__ = ["accuracy", "predict", "sample_loss", "train"]


def sample_loss(outputs: list[Node], target: npt.ArrayLike) -> Node:
    """The squared error of one sample, summed over the outputs, as a ``Node``.

    ``target`` is one number (for a network with one output) or one number per output.
    """
    wanted = np.asarray(target, dtype=np.float64).reshape(-1)
    if len(wanted) != len(outputs):
        raise ValueError(f"{len(outputs)} outputs but {len(wanted)} targets")
    total: Node | None = None
    for out, t in zip(outputs, wanted):
        diff = out + float(-t)  # a number can be added to a Node; `out - t` is refused
        term = diff * diff
        total = term if total is None else total + term
    assert total is not None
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
    """
    inputs = np.asarray(x, dtype=np.float32)
    targets = np.asarray(y, dtype=np.float32)
    if inputs.ndim != 2:
        raise ValueError(f"x must have one row per sample (2 dimensions), got {inputs.ndim}")
    if len(targets) != len(inputs):
        raise ValueError(f"{len(inputs)} samples in x but {len(targets)} in y")
    if len(inputs) == 0:
        raise ValueError("no samples to train on")
    if epochs < 0:
        raise ValueError(f"epochs must be 0 or more, got {epochs}")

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
                total += loss.data()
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
    rows = [[n.data() for n in model(row)] for row in inputs]
    out = np.array(rows, dtype=np.float32).reshape(len(inputs), -1)
    return out[:, 0] if out.shape[1] == 1 else out


def accuracy(model: MLP, x: npt.ArrayLike, y: npt.ArrayLike) -> float:
    """The fraction of samples where a one-output network's output has the sign of the
    target (labels -1 and +1); an output of exactly 0 counts as wrong."""
    out = predict(model, x)
    if out.ndim != 1:
        raise ValueError("accuracy() is for networks with one output")
    labels = np.asarray(y, dtype=np.float32).reshape(-1)
    return float(np.mean(out * labels > 0))


class _Bar:
    """The part of a tqdm bar the loop uses."""

    def __init__(self, epochs: int) -> None:
        try:
            from tqdm import tqdm
        except ImportError as e:  # pragma: no cover - depends on the environment
            raise ImportError(
                "progress=True needs tqdm, which is not installed: pip install 'quillon[progress]'"
            ) from e
        self._tqdm = tqdm
        self._bar = tqdm(total=epochs, unit="epoch", leave=False, file=sys.stderr)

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
