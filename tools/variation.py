"""Measure the run-to-run variation that the README and docs/examples.md report.

    python tools/variation.py [--quickstart-runs 200] [--demo-runs 50]

The quickstart's MLP draws its weights from the random device, and so does the demo's
training here (unlike the demo itself, which seeds them), so the claims are frequencies
over repeated runs. This runs the README's quickstart block (taken from
README.md itself) and the demo's training (the same data, seed and settings as
`make demo` and `python -m quillon`) many times in this process and prints the figures.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import re
import time
from pathlib import Path

import numpy as np

from quillon import MLP
from quillon.datasets import moons, standardize
from quillon.training import accuracy, train

README = Path(__file__).resolve().parent.parent / "README.md"


def quickstart_block() -> str:
    text = README.read_text(encoding="utf-8")
    body = text.split("\n## Quickstart\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", body, re.S)[0]


def quickstart(runs: int) -> None:
    code = quickstart_block()
    targets = np.array([0.0, 1.0, 1.0, 0.0])
    worst: list[float] = []
    printed_right = 0
    started = time.perf_counter()
    for _ in range(runs):
        namespace: dict[str, object] = {}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(code, namespace)
        model = namespace["model"]
        xs = namespace["xs"]
        assert isinstance(model, MLP) and isinstance(xs, np.ndarray)
        outputs = np.array([model(x)[0].data() for x in xs])
        worst.append(float(np.max(np.abs(outputs - targets))))
        printed_right += out.getvalue().strip() == "[0, 1, 1, 0]"
    errors = np.array(worst)
    print(f"quickstart, {runs} runs ({(time.perf_counter() - started) / runs:.2f} s each):")
    print(f"  printed [0, 1, 1, 0]: {printed_right}/{runs}")
    for bound in (0.01, 0.05, 0.1, 0.5):
        print(f"  every output within {bound} of its target: {int(np.sum(errors < bound))}/{runs}")
    print(f"  largest error of any output in any run: {errors.max():.4f}; median of the runs' largest: "
          f"{np.median(errors):.4f}")


def demo(runs: int) -> None:
    raw, y = moons(150, noise=0.1, seed=7)
    x, _, _ = standardize(raw)
    finals = []
    started = time.perf_counter()
    for _ in range(runs):
        model = MLP(2, [16, 16, 1])
        train(model, x, y, epochs=40, lr=0.05, seed=7)
        finals.append(round(100 * accuracy(model, x, y), 1))
    values, counts = np.unique(finals, return_counts=True)
    print(f"demo (40 epochs, seed 7), {runs} runs ({(time.perf_counter() - started) / runs:.2f} s each):")
    print("  final training accuracy: " + ", ".join(f"{v:.1f}% x{c}" for v, c in zip(values[::-1], counts[::-1])))
    print(f"  at least 95%: {sum(f >= 95 for f in finals)}/{runs}; at least 99%: {sum(f >= 99 for f in finals)}/{runs}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quickstart-runs", type=int, default=200)
    parser.add_argument("--demo-runs", type=int, default=50)
    args = parser.parse_args()
    if args.quickstart_runs:
        quickstart(args.quickstart_runs)
    if args.demo_runs:
        demo(args.demo_runs)


if __name__ == "__main__":
    main()
