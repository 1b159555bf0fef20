"""Small toy data sets, the same for the same seed.

Every function returns ``(x, y)``: ``x`` a ``float32`` array of shape ``(n, features)``,
one row per sample, ready to pass row by row to an :class:`~quillon.MLP`, and ``y`` a
``float32`` array of shape ``(n,)`` with the targets. Classification sets label their two
classes 0 and 1, the targets that suit a network whose last layer is the leaky rectifier
(an output of -1 would need a pre-activation of -5) and a squared-error loss, and the
labels :func:`quillon.training.accuracy` takes. ``seed=None`` draws a different set each call.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

__all__ = ["FloatArray", "blobs", "moons", "sine", "standardize"]

FloatArray = npt.NDArray[np.float32]


def moons(n: int = 150, *, noise: float = 0.1, seed: int | None = None) -> tuple[FloatArray, FloatArray]:
    """Two interleaved half-circles: the upper one labelled 0, the lower one 1.

    The upper moon is the half circle of radius 1 around (0, 0), the lower one the same
    shape turned over and shifted to (1, 0.5); ``noise`` is the standard deviation of the
    Gaussian noise added to both coordinates. The first ``n // 2`` rows are the upper moon.
    """
    _check_count(n, 2)
    _check_amount("noise", noise)
    rng = np.random.default_rng(seed)
    upper, lower = n // 2, n - n // 2
    t_up = rng.uniform(0.0, np.pi, upper)
    t_low = rng.uniform(0.0, np.pi, lower)
    points = np.concatenate(
        [
            np.stack([np.cos(t_up), np.sin(t_up)], axis=1),
            np.stack([1.0 - np.cos(t_low), 0.5 - np.sin(t_low)], axis=1),
        ]
    )
    points += rng.normal(0.0, noise, points.shape)
    labels = np.concatenate([np.zeros(upper), np.ones(lower)])
    return points.astype(np.float32), labels.astype(np.float32)


def blobs(
    n: int = 200, *, distance: float = 3.0, spread: float = 1.0, seed: int | None = None
) -> tuple[FloatArray, FloatArray]:
    """Two round Gaussian clouds in the plane, labelled 0 and 1.

    Their centres are ``distance`` apart on a line through the origin at a random angle;
    ``spread`` is the standard deviation of each cloud. The first ``n // 2`` rows are
    class 0.
    """
    _check_count(n, 2)
    _check_amount("distance", distance)
    _check_amount("spread", spread)
    rng = np.random.default_rng(seed)
    first, second = n // 2, n - n // 2
    angle = rng.uniform(0.0, 2.0 * np.pi)
    offset = 0.5 * distance * np.array([np.cos(angle), np.sin(angle)])
    points = np.concatenate(
        [
            rng.normal(0.0, spread, (first, 2)) - offset,
            rng.normal(0.0, spread, (second, 2)) + offset,
        ]
    )
    labels = np.concatenate([np.zeros(first), np.ones(second)])
    return points.astype(np.float32), labels.astype(np.float32)


def sine(
    n: int = 60, *, noise: float = 0.08, low: float = -3.0, high: float = 3.0, seed: int | None = None
) -> tuple[FloatArray, FloatArray]:
    """``y = sin(x)`` plus Gaussian noise, at ``n`` points drawn uniformly in ``[low, high)``.

    ``x`` has shape ``(n, 1)`` and is sorted, so the samples can be drawn as a line.
    """
    _check_count(n, 1)
    _check_amount("noise", noise)
    if not (_finite(low) and _finite(high) and low < high):
        raise ValueError(f"low and high must be finite numbers with low < high, got {low!r} and {high!r}")
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(low, high, n))
    y = np.sin(x) + rng.normal(0.0, noise, n)
    return x.reshape(n, 1).astype(np.float32), y.astype(np.float32)


def standardize(x: npt.ArrayLike) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Shift and scale every column to mean 0 and standard deviation 1.

    Returns ``(scaled, shift, scale)``; apply the same to new points with
    ``(points - shift) / scale``. A constant column is only shifted.
    """
    data = np.asarray(x, dtype=np.float64)
    if data.ndim != 2:
        raise ValueError(f"x must have one row per sample (2 dimensions), got {data.ndim}")
    if len(data) == 0:
        raise ValueError("x has no rows: there is nothing to standardize")
    shift = data.mean(axis=0)
    scale = data.std(axis=0)
    scale[scale == 0] = 1.0
    return ((data - shift) / scale).astype(np.float32), shift.astype(np.float32), scale.astype(np.float32)


def _finite(value: object) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and math.isfinite(value)


def _check_amount(name: str, value: float) -> None:
    if not (_finite(value) and value >= 0):
        raise ValueError(f"{name} must be a finite number, 0 or more, got {value!r}")


def _check_count(n: int, least: int) -> None:
    if not isinstance(n, (int, np.integer)) or isinstance(n, bool):
        raise TypeError(f"n must be an int, not {type(n).__name__}")
    if n < least:
        raise ValueError(f"n must be at least {least}, got {n}")
