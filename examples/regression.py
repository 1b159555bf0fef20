"""Fit a curve with an MLP and plot the prediction against the data.

One input, one output: the network learns y = sin(x) from 60 noisy samples on
[-3, 3] (quillon.datasets.sine) by stochastic gradient descent on the squared error
(quillon.training.train), and the picture (regression.png) shows the samples, the
true curve and the fitted one. --seed fixes the samples and their order.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt
import numpy as np

from quillon import MLP
from quillon.datasets import sine
from quillon.training import predict, train

POINTS = 60
NOISE = 0.08


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--lr", type=float, default=0.03)
    parser.add_argument("--seed", type=int, default=3, help="seed of the samples and of their order (default: 3)")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output",
                        help="directory for regression.png (default: examples/output)")
    args = parser.parse_args()

    started = time.perf_counter()
    x, y = sine(POINTS, noise=NOISE, seed=args.seed)

    model = MLP(1, [16, 16, 1])
    report_every = max(1, args.epochs // 10)

    def report(epoch: int, loss: float) -> str | None:
        if epoch % report_every == 0 or epoch == args.epochs:
            return f"epoch {epoch:4d}/{args.epochs}  mean squared error {loss:.4f}"
        return None

    train(model, x, y, epochs=args.epochs, lr=args.lr, seed=args.seed, on_epoch=report)

    grid = np.linspace(-3.2, 3.2, 200, dtype=np.float32)
    fitted = predict(model, grid.reshape(-1, 1))
    mse = float(np.mean((predict(model, x) - y) ** 2))

    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    ax.plot(grid, np.sin(grid), color="#999999", linestyle="--", linewidth=1, label="sin(x)")
    ax.scatter(x[:, 0], y, s=16, color="#2b6cb0", label="noisy samples")
    ax.plot(grid, fitted, color="#d0522b", linewidth=2, label="MLP(1, [16, 16, 1])")
    ax.set_title(f"Regression: mean squared error {mse:.4f} on the samples", fontsize=10)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.legend(fontsize=8)
    fig.tight_layout()
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "regression.png"
    fig.savefig(path)
    plt.close(fig)
    print(f"fit written to {path}")
    print(f"final mean squared error: {mse:.4f} ({time.perf_counter() - started:.1f} s)")


if __name__ == "__main__":
    main()
