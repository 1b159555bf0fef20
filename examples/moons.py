"""Train a small MLP to separate two interleaved half-moons.

The training run is the package's demo (quillon.demo.run, the same as python -m
quillon): the data set from quillon.datasets, the loop from quillon.training (evaluate
the network, build the squared error from Node arithmetic, run backward(), then
step(lr), which also zeroes the gradients). It prints loss and accuracy per epoch; this
script adds the picture of the learned decision boundary, drawn with matplotlib
(moons.png). --seed fixes the data, the network's weights (quillon.weights.seeded) and
the order of the samples, so the same seed prints the same figures; --save PATH keeps the
trained network.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt
import numpy as np

from quillon.demo import Moons, run
from quillon.training import accuracy, predict


def plot_boundary(moons: Moons, path: Path) -> None:
    """Colour the plane by the class the network gives (output above 0.5: class 1); the
    black line is where it changes."""
    raw, y = moons.raw, moons.y
    lo = raw.min(axis=0) - 0.5
    hi = raw.max(axis=0) + 0.5
    gx, gy = np.meshgrid(np.linspace(lo[0], hi[0], 80), np.linspace(lo[1], hi[1], 80))
    grid = (np.stack([gx.ravel(), gy.ravel()], axis=1) - moons.shift) / moons.scale
    z = predict(moons.model, grid).reshape(gx.shape)
    fig, ax = plt.subplots(figsize=(6, 4.5), dpi=100)
    ax.contourf(gx, gy, z, levels=[-1e9, 0.5, 1e9], colors=["#f6c7b6", "#b9d4ee"], alpha=0.8)
    ax.contour(gx, gy, z, levels=[0.5], colors="black", linewidths=1.2)
    for label, colour in ((0.0, "#d0522b"), (1.0, "#2b6cb0")):
        pts = raw[y == label]
        ax.scatter(pts[:, 0], pts[:, 1], c=colour, s=18, edgecolors="white", linewidths=0.5, label=f"class {label:.0f}")
    ax.set_title(f"MLP(2, [16, 16, 1]) decision boundary, training accuracy "
                 f"{100 * accuracy(moons.model, moons.x, y):.1f}%")
    ax.title.set_fontsize(10)
    ax.legend(loc="lower left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--lr", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=7,
                        help="seed of the data, the weights and the sample order (default: 7)")
    parser.add_argument("--save", type=Path, help="write the trained network to this .npz file")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output",
                        help="directory for moons.png (default: examples/output)")
    args = parser.parse_args()

    args.out.mkdir(parents=True, exist_ok=True)
    # A progress bar only in an interactive terminal, where tqdm draws it (on stderr).
    run(args.out / "moons.png", plot_boundary, epochs=args.epochs, lr=args.lr, seed=args.seed, save_to=args.save)


if __name__ == "__main__":
    main()
