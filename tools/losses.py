"""Compare the two losses of quillon.training.train on the 8x8 digits, as examples/digits.py trains.

    python tools/losses.py [--runs 10] [--epochs 15] [--ce-lr 0.01,0.02,0.05]

Every run takes one seed (the split and the order of the samples, as digits.py --seed)
and trains MLP(64, [32, 10]) on it once by the squared error at digits.py's lr and once
by the cross-entropy at each lr given, every training from the same weights
(quillon.weights.seeded with the run's seed). Prints, per loss and lr, the held-out accuracy after
several epoch counts (mean, lowest and highest over the runs) and the time per epoch.
Needs the `digits` extra.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from digits import split  # noqa: E402  # the same split as the example

from quillon.training import accuracy, train  # noqa: E402
from quillon.weights import seeded  # noqa: E402

SQUARED_LR = 0.05  # examples/digits.py's default


def run(loss: str, lr: float, seed: int, epochs: int, marks: list[int]) -> tuple[dict[int, float], float]:
    """The held-out accuracy after each epoch count of ``marks``, and the seconds per epoch."""
    x_train, y_train, x_test, y_test = split(seed)
    model = seeded(64, [32, 10], seed=seed)  # both losses start from the same weights
    rng = np.random.default_rng(seed)
    held_out: dict[int, float] = {}
    spent = 0.0
    # One epoch per call, in train's own order for the seed, so that the accuracy checks
    # stay out of the time.
    for epoch in range(1, epochs + 1):
        order = rng.permutation(len(x_train))
        started = time.perf_counter()
        train(model, x_train[order], y_train[order], epochs=1, lr=lr, shuffle=False, loss=loss)
        spent += time.perf_counter() - started
        if epoch in marks:
            held_out[epoch] = accuracy(model, x_test, y_test)
    return held_out, spent / epochs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--epochs", type=int, default=15)
    parser.add_argument("--ce-lr", default="0.01,0.02,0.05", help="learning rates of the cross-entropy")
    args = parser.parse_args()
    marks = sorted({m for m in (1, 2, 3, 5, 10, args.epochs) if m <= args.epochs})
    settings = [("squared_error", SQUARED_LR)] + [("cross_entropy", float(v)) for v in args.ce_lr.split(",")]
    results: dict[tuple[str, float], list[dict[int, float]]] = {s: [] for s in settings}
    times: dict[tuple[str, float], list[float]] = {s: [] for s in settings}
    for seed in range(args.runs):
        for loss, lr in settings:
            held_out, per_epoch = run(loss, lr, seed, args.epochs, marks)
            results[(loss, lr)].append(held_out)
            times[(loss, lr)].append(per_epoch)
    print(f"held-out accuracy (%) of MLP(64, [32, 10]) on the 8x8 digits, {args.runs} runs (seeds 0 to "
          f"{args.runs - 1}): mean [lowest, highest] after each epoch count")
    print(f"{'loss':<15} {'lr':>5} " + " ".join(f"{'after ' + str(m):>18}" for m in marks) + "   s/epoch")
    for (loss, lr), runs in results.items():
        cells = []
        for m in marks:
            values = 100 * np.array([r[m] for r in runs])
            cells.append(f"{values.mean():5.1f} [{values.min():4.1f}, {values.max():4.1f}]")
        print(f"{loss:<15} {lr:>5g} " + " ".join(f"{c:>18}" for c in cells)
              + f"   {np.median(times[(loss, lr)]):.3f}")


if __name__ == "__main__":
    main()
