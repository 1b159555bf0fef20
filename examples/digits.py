"""Recognise handwritten digits: MLP(64, [32, 10]) on scikit-learn's 8x8 digits.

The 1797 pictures of load_digits (shipped with scikit-learn, nothing is downloaded) are
split into a training and a held-out part from --seed, which also seeds the network's
weights (quillon.weights.seeded) and the order of the samples, so that a run repeats
exactly. The network is trained one sample at a time (quillon.training.train, given the
labels) towards one output of 1 for the right digit and 0 for the others, and a digit is
read as its largest output. Prints the held-out accuracy and the time, and draws the
confusion matrix and the misclassified digits (digits.png); --save PATH keeps the trained
network (quillon.weights.save). Needs the `digits` extra: pip install "quillon[examples]".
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
from sklearn.datasets import load_digits  # type: ignore[import-untyped]  # scikit-learn ships no types

from quillon.training import predict, train
from quillon.weights import save, seeded

HELD_OUT = 0.25
Pixels = npt.NDArray[np.float32]
Labels = npt.NDArray[np.int64]


def split(seed: int) -> tuple[Pixels, Labels, Pixels, Labels]:
    """Pixels scaled to [0, 1] and labels, in a training and a held-out part."""
    digits = load_digits()
    x: Pixels = (digits.data / 16.0).astype(np.float32)
    labels: Labels = digits.target.astype(np.int64)
    order = np.random.default_rng(seed).permutation(len(x))
    cut = int(len(x) * (1 - HELD_OUT))
    train_rows, test_rows = order[:cut], order[cut:]
    return x[train_rows], labels[train_rows], x[test_rows], labels[test_rows]


def draw(confusion: npt.NDArray[np.int64], wrong: list[tuple[Pixels, int, int]],
         accuracy: float, path: Path) -> None:
    fig = plt.figure(figsize=(10, 4.6), dpi=100)
    left = fig.add_axes((0.05, 0.1, 0.4, 0.78))
    left.imshow(confusion, cmap="Blues")
    for (i, j), count in np.ndenumerate(confusion):
        if count:
            left.text(j, i, str(count), ha="center", va="center", fontsize=8,
                      color="white" if count > confusion.max() / 2 else "black")
    left.set(xticks=range(10), yticks=range(10), xlabel="read as", ylabel="true digit",
             title=f"held-out accuracy {100 * accuracy:.1f}%")
    shown = wrong[:24]
    for k, (pixels, true, got) in enumerate(shown):
        ax = fig.add_axes((0.52 + (k % 6) * 0.08, 0.68 - (k // 6) * 0.22, 0.07, 0.16))
        ax.imshow(pixels.reshape(8, 8), cmap="gray_r")
        ax.set_title(f"{true} as {got}", fontsize=8)
        ax.axis("off")
    fig.text(0.52, 0.92, f"misclassified: {len(wrong)}" + (f" (first {len(shown)} shown)" if len(wrong) > len(shown) else ""),
             fontsize=10)
    fig.savefig(path)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=15, help="passes over the training part (default: 15)")
    parser.add_argument("--lr", type=float, default=0.05, help="learning rate (default: 0.05)")
    parser.add_argument("--seed", type=int, default=0,
                        help="seed of the split, the weights and the order of the samples (default: 0)")
    parser.add_argument("--save", type=Path, help="write the trained network to this .npz file")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output",
                        help="directory for digits.png (default: examples/output)")
    args = parser.parse_args()

    x_train, y_train, x_test, y_test = split(args.seed)
    model = seeded(64, [32, 10], seed=args.seed)
    print(f"{len(x_train)} training and {len(x_test)} held-out digits, {len(model.parameters())} parameters, "
          f"{args.epochs} epochs of SGD at lr {args.lr}")

    started = time.perf_counter()
    # Labels 0 to 9: trained towards 1 for the right digit and 0 for the others.
    train(model, x_train, y_train, epochs=args.epochs, lr=args.lr, seed=args.seed,
          on_epoch=lambda epoch, loss: f"epoch {epoch:3d}/{args.epochs}  loss {loss:.4f}")
    trained = time.perf_counter() - started

    read: Labels = predict(model, x_test).argmax(axis=1)
    accuracy = float(np.mean(read == y_test))
    confusion = np.zeros((10, 10), np.int64)
    np.add.at(confusion, (y_test, read), 1)
    wrong = [(x_test[i], int(y_test[i]), int(read[i])) for i in np.flatnonzero(read != y_test)]

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "digits.png"
    draw(confusion, wrong, accuracy, path)
    print(f"confusion matrix and misclassified digits written to {path}")
    if args.save is not None:
        save(model, args.save)
        print(f"trained network written to {args.save}")
    print(f"held-out accuracy: {100 * accuracy:.1f}% ({len(wrong)} of {len(x_test)} wrong); "
          f"training took {trained:.1f} s")


if __name__ == "__main__":
    main()
