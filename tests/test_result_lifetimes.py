"""What a network call returns lives as long as the caller's references, no longer.

The network classes keep each result in a slot shared by the class until the next call
of its kind; the bindings must let go of those slots once the result is copied out.
Otherwise a large network's last evaluation (or its parameters) stays in memory after
the caller dropped it. Each path runs in a fresh child process (result_lifetimes.py),
where the memory a graph gives back can be told from memory still held.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).with_name("result_lifetimes.py")

pytestmark = [
    pytest.mark.skipif(
        bool(os.environ.get("QUILLON_SANITIZED")),
        reason="the sanitizer's allocator holds freed memory in quarantine on purpose",
    ),
    pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs /proc"),
]

PATHS = [
    "Neuron.__call__", "Layer.__call__", "MLP.__call__(nodes)", "MLP.__call__(array)",
    "Neuron.parameters", "Layer.parameters", "MLP.parameters", "Module.parameters",
    "Module.zero_grad", "MLP.step",
]


@pytest.fixture(scope="module")
def growth():
    """Runs every path at once, each in its own child; {path: (chain, held, after)}."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    children = {
        path: subprocess.Popen([sys.executable, str(CHILD), path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
        for path in PATHS
    }
    results = {}
    for path, child in children.items():
        out, err = child.communicate(timeout=600)
        assert child.returncode == 0, err
        results[path] = tuple(int(v) for v in out.split())
    return results


@pytest.mark.parametrize("path", PATHS)
def test_memory_comes_back_once_the_caller_lets_go(growth, path):
    chain, held, after = growth[path]
    assert chain > 4 << 20, "the chain is too small to tell anything"
    # Built from what the path's graph or parameters gave back, the chain needs next to
    # no memory of its own; were they still alive, it would need about `chain` bytes.
    assert after - held < chain / 4, (chain, held, after)
