"""Child process of test_interrupts.py: Ctrl-C at random moments of a call, many times.

    python interrupting.py save FOLDER ROUNDS SEED
    python interrupting.py gradcheck ROUNDS SEED

Each round arms a one-shot timer at a random moment within about one call's duration;
its SIGALRM handler sends the process SIGINT, which Python's own handler turns into
KeyboardInterrupt wherever the main thread then is, as a Ctrl-C would. After every round
the child checks what an interrupted call must leave, and prints one JSON object: the
number of rounds interrupted, and the faults found (the first few of each kind).

save: FOLDER holds only the file, which is the old or the new network whole (the new one
when the call returned), no descriptor is left open, and the call raised nothing but
KeyboardInterrupt. gradcheck: every parameter of the network keeps its gradient, bit for
bit, and the call raised nothing but KeyboardInterrupt. For both, no exception was left
to the interpreter to ignore (a finaliser's, or one raised in a handler it could not pass on).
"""

import json
import os
import random
import signal
import struct
import sys
import time

from quillon import MLP, Node
from quillon import weights
from quillon.checks import gradcheck


def pending():
    """A call whose start runs any signal handler still due."""


def interrupt(call, delay):
    """Whether a SIGINT sent `delay` seconds into `call()` interrupted it; any other
    exception propagates. The timer is spent or cancelled before this returns."""
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        call()
        signal.setitimer(signal.ITIMER_REAL, 0)
        pending()
        return False
    except KeyboardInterrupt:
        signal.setitimer(signal.ITIMER_REAL, 0)
        return True


def duration(call):
    times = []
    for _ in range(15):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def saves(folder, rounds, rng):
    path = os.path.join(folder, "m.npz")
    models = [weights.seeded(5, [16, 8, 3], s) for s in range(2)]
    contents = []
    for m in models:
        weights.save(m, path)
        with open(path, "rb") as f:
            contents.append(f.read())
    old = contents[1]
    took = duration(lambda: weights.save(models[1], path))
    descriptors = open_descriptors()
    faults, interrupted = [], 0
    for i in range(rounds):
        which = 1 - contents.index(old)  # the network the file does not hold
        new = contents[which]
        try:
            stopped = interrupt(lambda: weights.save(models[which], path), rng.uniform(1e-6, 1.2 * took))
        except BaseException as e:  # noqa: BLE001 - what a save must never raise
            faults.append(f"round {i}: {type(e).__name__}: {e}")
            stopped = True
        interrupted += stopped
        with open(path, "rb") as f:
            found = f.read()
        if found != new and not (stopped and found == old):
            faults.append(f"round {i}: the file is {'the old one' if found == old else 'neither old nor new'}")
        if (left := sorted(os.listdir(folder))) != ["m.npz"]:
            faults.append(f"round {i}: the folder holds {left}")
            for name in left:
                if name != "m.npz":
                    os.unlink(os.path.join(folder, name))
        if (now := open_descriptors()) != descriptors:
            faults.append(f"round {i}: descriptors open {now}, before {descriptors}")
            descriptors = now
        old = found
    return interrupted, faults


def gradchecks(rounds, rng):
    model = MLP(3, [8, 8, 1])
    params = model.parameters()

    def prime():
        """Gradients in every parameter, as a check between backward() and step() meets them."""
        model.zero_grad()
        total = Node(0.0)
        for out in model([Node(0.4), Node(-0.7), Node(0.2)]) + model([Node(-0.1), Node(0.3), Node(0.9)]):
            total = total + out * 3.0
        total.backward()
        return [struct.pack("<f", p.grad()) for p in params]

    def check():
        gradcheck(lambda v: model(v)[0] * v[1], [0.3, -0.5, 0.8])

    before = prime()
    took = duration(check)
    faults, interrupted = [], 0
    for i in range(rounds):
        try:
            interrupted += interrupt(check, rng.uniform(1e-6, took))
        except BaseException as e:  # noqa: BLE001 - what a check must never raise
            faults.append(f"round {i}: {type(e).__name__}: {e}")
        now = [struct.pack("<f", p.grad()) for p in params]
        if now != before:
            changed = sum(a != b for a, b in zip(now, before))
            faults.append(f"round {i}: {changed} of {len(before)} parameters' gradients changed")
            prime()
    return interrupted, faults


def main():
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(f"ignored in {u.object!r}: {u.exc_type.__name__}: {u.exc_value}")
    signal.signal(signal.SIGALRM, lambda signum, frame: signal.raise_signal(signal.SIGINT))
    kind, *args = sys.argv[1:]
    if kind == "save":
        folder, rounds, seed = args
        interrupted, faults = saves(folder, int(rounds), random.Random(int(seed)))
    else:
        rounds, seed = args
        interrupted, faults = gradchecks(int(rounds), random.Random(int(seed)))
    faults += unraisable
    print(json.dumps({"interrupted": interrupted, "faults": faults[:5], "count": len(faults)}))


if __name__ == "__main__":
    main()
