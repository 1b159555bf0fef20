"""Train a small MLP to separate two interleaved half-moons.

The whole loop is the library's own: evaluate the network, build the loss from
Node arithmetic, run backward(), then step(lr), which also zeroes the gradients.
Prints loss and accuracy per epoch and writes a picture of the learned decision
boundary (moons.png). The data is the same every run; the weights are not, since
every neuron draws its initial weights from a freshly seeded generator.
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
import numpy.typing as npt
from tqdm import tqdm

from _quillon import MLP, Node

DATA_SEED = 7
POINTS = 150
NOISE = 0.1

FloatArray = npt.NDArray[np.float32]


def make_moons(n: int, noise: float, seed: int) -> tuple[FloatArray, FloatArray]:
    """Two half-circles, one above the other, shifted so that they interlock; labels -1 and +1."""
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
    labels = np.concatenate([-np.ones(upper), np.ones(lower)])
    return points.astype(np.float32), labels.astype(np.float32)


def accuracy(model: MLP, x: FloatArray, y: FloatArray) -> float:
    hits = sum(1 for xi, yi in zip(x, y) if model(xi)[0].data() * float(yi) > 0)
    return hits / len(x)


def train(model: MLP, x: FloatArray, y: FloatArray, epochs: int, lr: float) -> None:
    """Plain stochastic gradient descent, one sample per step, on the squared error."""
    order_rng = np.random.default_rng()
    interactive = sys.stderr.isatty()  # where tqdm draws its bar
    bar = tqdm(total=epochs, unit="epoch", leave=False) if interactive else None
    emit = tqdm.write if interactive else print
    for epoch in range(1, epochs + 1):
        total_loss = 0.0
        hits = 0
        for i in order_rng.permutation(len(x)):
            out: Node = model(x[i])[0]
            if out.data() * float(y[i]) > 0:
                hits += 1
            diff = out + float(-y[i])  # numbers may be added to a Node, not subtracted
            loss = diff * diff
            total_loss += loss.data()
            loss.backward()
            model.step(lr)
        mean_loss, acc = total_loss / len(x), 100 * hits / len(x)
        emit(f"epoch {epoch:3d}/{epochs}  loss {mean_loss:.4f}  accuracy {acc:5.1f}%")
        if bar is not None:
            bar.set_postfix_str(f"loss {mean_loss:.4f}, accuracy {acc:.1f}%")
            bar.update()
    if bar is not None:
        bar.close()


def plot_boundary(
    model: MLP, raw: FloatArray, x: FloatArray, y: FloatArray, shift: FloatArray, scale: FloatArray, path: Path
) -> None:
    """Colour the plane by the network's output; the black line is where it changes sign."""
    lo = raw.min(axis=0) - 0.5
    hi = raw.max(axis=0) + 0.5
    gx, gy = np.meshgrid(np.linspace(lo[0], hi[0], 80), np.linspace(lo[1], hi[1], 80))
    grid = ((np.stack([gx.ravel(), gy.ravel()], axis=1) - shift) / scale).astype(np.float32)
    z = np.array([model(p)[0].data() for p in grid]).reshape(gx.shape)
    fig, ax = plt.subplots(figsize=(6, 4.5), dpi=100)
    ax.contourf(gx, gy, z, levels=[-1e9, 0.0, 1e9], colors=["#f6c7b6", "#b9d4ee"], alpha=0.8)
    ax.contour(gx, gy, z, levels=[0.0], colors="black", linewidths=1.2)
    for label, colour in ((-1.0, "#d0522b"), (1.0, "#2b6cb0")):
        pts = raw[y == label]
        ax.scatter(pts[:, 0], pts[:, 1], c=colour, s=18, edgecolors="white", linewidths=0.5, label=f"class {label:+.0f}")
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
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output",
                        help="directory for moons.png (default: examples/output)")
    args = parser.parse_args()

    started = time.perf_counter()
    raw, y = make_moons(POINTS, NOISE, DATA_SEED)
    # Centred and scaled inputs train faster with the same learning rate in both directions.
    shift = raw.mean(axis=0)
    scale = raw.std(axis=0)
    x = ((raw - shift) / scale).astype(np.float32)

    model = MLP(2, [16, 16, 1])
    print(f"{POINTS} points in two half-moons, {len(model.parameters())} parameters, "
          f"{args.epochs} epochs of SGD at lr {args.lr}")
    train(model, x, y, args.epochs, args.lr)

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "moons.png"
    plot_boundary(model, raw, x, y, shift, scale, path)
    print(f"decision boundary written to {path}")
    print(f"final training accuracy: {100 * accuracy(model, x, y):.1f}% "
          f"({time.perf_counter() - started:.1f} s)")


if __name__ == "__main__":
    main()
