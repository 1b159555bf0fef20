"""Train a small MLP to separate two interleaved half-moons.

The data set comes from quillon.datasets and the loop from quillon.training: evaluate
the network, build the squared error from Node arithmetic, run backward(), then
step(lr), which also zeroes the gradients. Prints loss and accuracy per epoch and
writes a picture of the learned decision boundary (moons.png). --seed fixes the data
and the order of the samples; the weights cannot be seeded, so runs still differ.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt
import numpy as np

from quillon import MLP
from quillon.datasets import FloatArray, moons, standardize
from quillon.training import accuracy, predict, train

POINTS = 150
NOISE = 0.1


def plot_boundary(
    model: MLP, raw: FloatArray, x: FloatArray, y: FloatArray, shift: FloatArray, scale: FloatArray, path: Path
) -> None:
    """Colour the plane by the class the network gives (output above 0.5: class 1); the
    black line is where it changes."""
    lo = raw.min(axis=0) - 0.5
    hi = raw.max(axis=0) + 0.5
    gx, gy = np.meshgrid(np.linspace(lo[0], hi[0], 80), np.linspace(lo[1], hi[1], 80))
    grid = (np.stack([gx.ravel(), gy.ravel()], axis=1) - shift) / scale
    z = predict(model, grid).reshape(gx.shape)
    fig, ax = plt.subplots(figsize=(6, 4.5), dpi=100)
    ax.contourf(gx, gy, z, levels=[-1e9, 0.5, 1e9], colors=["#f6c7b6", "#b9d4ee"], alpha=0.8)
    ax.contour(gx, gy, z, levels=[0.5], colors="black", linewidths=1.2)
    for label, colour in ((0.0, "#d0522b"), (1.0, "#2b6cb0")):
        pts = raw[y == label]
        ax.scatter(pts[:, 0], pts[:, 1], c=colour, s=18, edgecolors="white", linewidths=0.5, label=f"class {label:.0f}")
    ax.set_title(f"MLP(2, [16, 16, 1]) decision boundary, training accuracy {100 * accuracy(model, x, y):.1f}%")
    ax.title.set_fontsize(10)
    ax.legend(loc="lower left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--lr", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=7, help="seed of the data and of the sample order (default: 7)")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output",
                        help="directory for moons.png (default: examples/output)")
    args = parser.parse_args()

    started = time.perf_counter()
    raw, y = moons(POINTS, noise=NOISE, seed=args.seed)
    # Centred and scaled inputs train faster with the same learning rate in both directions.
    x, shift, scale = standardize(raw)

    model = MLP(2, [16, 16, 1])
    print(f"{POINTS} points in two half-moons, {len(model.parameters())} parameters, "
          f"{args.epochs} epochs of SGD at lr {args.lr}")

    def report(epoch: int, loss: float) -> str:
        return f"epoch {epoch:3d}/{args.epochs}  loss {loss:.4f}  accuracy {100 * accuracy(model, x, y):5.1f}%"

    # A progress bar only in an interactive terminal, where tqdm draws it (on stderr).
    train(model, x, y, epochs=args.epochs, lr=args.lr, seed=args.seed,
          progress=sys.stderr.isatty(), on_epoch=report)

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "moons.png"
    plot_boundary(model, raw, x, y, shift, scale, path)
    print(f"decision boundary written to {path}")
    print(f"final training accuracy: {100 * accuracy(model, x, y):.1f}% "
          f"({time.perf_counter() - started:.1f} s)")


if __name__ == "__main__":
    main()
