"""Fit a curve with an MLP and plot the prediction against the data.

One input, one output: the network learns y = sin(x) from 60 noisy samples on
[-3, 3] by stochastic gradient descent on the squared error, and the picture
(regression.png) shows the samples, the true curve and the fitted one.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt

from _quillon import MLP

DATA_SEED = 3
POINTS = 60
NOISE = 0.08

FloatArray = npt.NDArray[np.float32]


def predict(model: MLP, xs: FloatArray) -> FloatArray:
    return np.array([model(x.reshape(1))[0].data() for x in xs], dtype=np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--lr", type=float, default=0.03)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output",
                        help="directory for regression.png (default: examples/output)")
    args = parser.parse_args()

    started = time.perf_counter()
    rng = np.random.default_rng(DATA_SEED)
    x = np.sort(rng.uniform(-3.0, 3.0, POINTS)).astype(np.float32)
    y = (np.sin(x) + rng.normal(0.0, NOISE, POINTS)).astype(np.float32)

    model = MLP(1, [16, 16, 1])
    order_rng = np.random.default_rng()
    report_every = max(1, args.epochs // 10)
    for epoch in range(1, args.epochs + 1):
        total = 0.0
        for i in order_rng.permutation(POINTS):
            out = model(x[i : i + 1])[0]
            diff = out + float(-y[i])
            loss = diff * diff
            total += loss.data()
            loss.backward()
            model.step(args.lr)
        if epoch % report_every == 0 or epoch == args.epochs:
            print(f"epoch {epoch:4d}/{args.epochs}  mean squared error {total / POINTS:.4f}")

    grid = np.linspace(-3.2, 3.2, 200, dtype=np.float32)
    fitted = predict(model, grid)
    mse = float(np.mean((predict(model, x) - y) ** 2))

    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    ax.plot(grid, np.sin(grid), color="#999999", linestyle="--", linewidth=1, label="sin(x)")
    ax.scatter(x, y, s=16, color="#2b6cb0", label="noisy samples")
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
