"""The half-moons demo behind ``python -m quillon``.

Trains ``MLP(2, [16, 16, 1])`` on 150 points in two interleaved half-moons by
per-sample SGD, printing the loss and training accuracy of every epoch, and writes a
picture of the learned decision boundary (``quillon-moons.png``) to the current folder
or ``--out``. ``--seed`` fixes the data, the network's weights
(:func:`quillon.weights.seeded`) and the order of the samples, so a run repeats exactly;
``--save PATH`` keeps the trained network (:func:`quillon.weights.save`). It needs nothing
beyond the package and NumPy; with ``tqdm`` installed a progress bar runs in an
interactive terminal. ``examples/moons.py`` is the same run (:func:`run`) drawn with
matplotlib instead.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

from _quillon import MLP

from . import _png
from .datasets import FloatArray, moons, standardize
from .training import _epochs, _learning_rate, _tqdm, accuracy, predict, train
from .weights import save, seeded

PICTURE = "quillon-moons.png"
BACKGROUND = {0: (246, 199, 182), 1: (185, 212, 238)}
POINT = {0: (208, 82, 43), 1: (43, 108, 176)}


def boundary_picture(
    model: MLP, raw: FloatArray, y: FloatArray, shift: FloatArray, scale: FloatArray,
    width: int = 480, height: int = 360,
) -> npt.NDArray[np.uint8]:
    """The plane coloured by the class the network gives (output above 0.5: class 1), the
    line where it changes in black, and the training points on top, as an RGB array."""
    lo = raw.min(axis=0) - 0.5
    hi = raw.max(axis=0) + 0.5
    # The network is evaluated on a coarse grid (a few thousand points) and the values are
    # interpolated to the pixels, which keeps the boundary smooth at a fraction of the cost.
    coarse_w, coarse_h = width // 5, height // 5
    gx = np.linspace(lo[0], hi[0], coarse_w)
    gy = np.linspace(hi[1], lo[1], coarse_h)  # the top row of the picture is the largest y
    grid = np.stack(np.meshgrid(gx, gy), axis=-1).reshape(-1, 2)
    z = predict(model, (grid - shift) / scale).reshape(coarse_h, coarse_w).astype(np.float64)
    px = np.linspace(0, coarse_w - 1, width)
    py = np.linspace(0, coarse_h - 1, height)
    rows = np.array([np.interp(px, np.arange(coarse_w), row) for row in z])
    fine = np.array([np.interp(py, np.arange(coarse_h), col) for col in rows.T]).T

    positive = fine > 0.5
    image = np.empty((height, width, 3), np.uint8)
    image[positive] = BACKGROUND[1]
    image[~positive] = BACKGROUND[0]
    edge = np.zeros_like(positive)
    edge[:, 1:] |= positive[:, 1:] != positive[:, :-1]
    edge[1:, :] |= positive[1:, :] != positive[:-1, :]
    image[edge] = (0, 0, 0)

    yy, xx = np.mgrid[0:height, 0:width]
    cols = (raw[:, 0] - lo[0]) / (hi[0] - lo[0]) * (width - 1)
    rows_ = (hi[1] - raw[:, 1]) / (hi[1] - lo[1]) * (height - 1)
    for cx, cy, label in zip(cols, rows_, y):
        d2 = (xx - cx) ** 2 + (yy - cy) ** 2
        image[d2 <= 5.0**2] = (255, 255, 255)
        image[d2 <= 4.0**2] = POINT[1 if label > 0.5 else 0]
    return image


@dataclass(frozen=True)
class Moons:
    """A finished training run of the demo: the network, the points as drawn (``raw``) and
    as the network reads them (``x``, standardized by ``shift`` and ``scale``), and their
    labels ``y``."""

    model: MLP
    raw: FloatArray
    x: FloatArray
    y: FloatArray
    shift: FloatArray
    scale: FloatArray


def write_picture(trained: Moons, path: Path) -> None:
    """The demo's drawing: :func:`boundary_picture` as a PNG file."""
    _png.write(path, boundary_picture(trained.model, trained.raw, trained.y, trained.shift, trained.scale))


def run(
    path: Path,
    draw: Callable[[Moons, Path], None] = write_picture,
    *,
    epochs: int = 40,
    lr: float = 0.05,
    seed: int = 7,
    progress: bool | None = None,
    save_to: Path | None = None,
) -> Moons:
    """The demo's training run, printed as it goes: a header, one line per epoch with the
    loss and the training accuracy, then ``draw(trained, path)`` and where the picture went.

    ``progress=None`` shows a progress bar when standard error is an interactive terminal
    and ``tqdm`` is installed. ``seed`` fixes the data, the weights and the order of the
    samples: the same arguments print the same figures. ``save_to``, if given, is where
    the trained network is written (:func:`quillon.weights.save`).
    """
    started = time.perf_counter()
    raw, y = moons(150, noise=0.1, seed=seed)
    # Centred and scaled inputs train faster with the same learning rate in both directions.
    x, shift, scale = standardize(raw)
    model = seeded(2, [16, 16, 1], seed)
    print(f"{len(x)} points in two half-moons, {len(model.parameters())} parameters, "
          f"{epochs} epochs of SGD at lr {lr}")

    def report(epoch: int, loss: float) -> str:
        return f"epoch {epoch:3d}/{epochs}  loss {loss:.4f}  accuracy {100 * accuracy(model, x, y):5.1f}%"

    if progress is None:
        progress = sys.stderr.isatty() and _tqdm_installed()
    train(model, x, y, epochs=epochs, lr=lr, seed=seed, progress=progress, on_epoch=report)

    trained = Moons(model, raw, x, y, shift, scale)
    draw(trained, path)
    print(f"decision boundary written to {path}")
    if save_to is not None:
        save(model, save_to)
        print(f"trained network written to {save_to}")
    print(f"final training accuracy: {100 * accuracy(model, x, y):.1f}% "
          f"({time.perf_counter() - started:.1f} s)")
    return trained


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m quillon",
        description="Train an MLP on two half-moons and draw its decision boundary.",
        epilog="python -m quillon guide [SECTION] shows a section of the guide \"Coming from PyTorch\" instead.",
    )
    parser.add_argument("--epochs", type=_epoch_count, default=40, help="passes over the data (default: 40)")
    parser.add_argument("--lr", type=_rate, default=0.05, help="learning rate (default: 0.05)")
    parser.add_argument("--seed", type=_seed, default=7,
                        help="seed of the data set, the network's weights and the order of the samples "
                             "(default: 7)")
    parser.add_argument("--out", type=Path, default=Path("."),
                        help=f"folder for {PICTURE} (default: the current folder)")
    parser.add_argument("--save", type=Path, metavar="PATH",
                        help="write the trained network to this .npz file (quillon.weights.load reads it)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar, even in a terminal")
    args = parser.parse_args(argv)
    # Checked before training, so that a wrong --out or --save fails at once.
    problem = _unwritable(args.out) or (_unsavable(args.save) if args.save is not None else None)
    if problem:
        parser.error(problem)
    run(args.out / PICTURE, epochs=args.epochs, lr=args.lr, seed=args.seed,
        progress=False if args.no_progress else None, save_to=args.save)
    return 0


# Argument types: a value train() or the data would refuse is a usage error, found before
# anything is made or printed.

def _epoch_count(text: str) -> int:
    return _checked(_epochs, _whole(text, "epochs"))


def _seed(text: str) -> int:
    seed = _whole(text, "seed")
    if seed < 0:
        raise argparse.ArgumentTypeError(f"seed must be an int, 0 or more, got {seed}")
    return seed


def _rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"lr must be a number, got {text!r}") from None
    return _checked(_learning_rate, value)


def _whole(text: str, name: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{name} must be an int, got {text!r}") from None


def _checked[T](check: Callable[[object], T], value: object) -> T:
    try:
        return check(value)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _unwritable(out: Path) -> str | None:
    """Why the picture cannot go into ``out`` (made here if missing), or None."""
    try:
        out.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        return f"--out {out} exists and is not a folder"
    except OSError as e:
        return f"--out {out}: cannot make the folder ({e.strerror})"
    target = out / PICTURE
    if target.is_dir() and not target.is_symlink():
        return f"--out {out}: {target} is a folder"
    if not os.access(out, os.W_OK | os.X_OK):
        return f"--out {out}: the folder is not writable"
    return None


def _unsavable(path: Path) -> str | None:
    """Why the network cannot be saved at ``path``, or None."""
    folder = path.parent
    if not folder.is_dir():
        return f"--save {path}: {folder} is not a folder"
    if path.is_dir():
        return f"--save {path}: it is a folder"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"--save {path}: the folder is not writable"
    return None


def _tqdm_installed() -> bool:
    try:
        _tqdm()
    except ImportError:
        return False
    return True
