"""What a network call returns lives as long as the caller's references, no longer.

The network classes keep each result in a slot shared by the class until the next call
of its kind; the bindings must let go of those slots once the result is copied out.
Otherwise a large network's last evaluation (or its parameters) stays in memory after
the caller dropped it. Each path runs in a fresh child process (result_lifetimes.py),
where the memory a graph gives back can be told from memory still held.
"""

import pytest

from children import own_process, run_all, script

pytestmark = own_process(
    sanitized="the sanitizer's allocator holds freed memory in quarantine on purpose",
    proc="/proc/self/statm",
)

PATHS = [
    "Neuron.__call__", "Layer.__call__", "MLP.__call__(nodes)", "MLP.__call__(array)",
    "Neuron.parameters", "Layer.parameters", "MLP.parameters", "Module.parameters",
    "Module.zero_grad", "MLP.step",
]


@pytest.fixture(scope="module")
def growth():
    """Runs every path at once, each in its own child; {path: (chain, held, dropped, after)}."""
    done = run_all({path: [script("result_lifetimes.py"), path] for path in PATHS})
    results = {}
    for path, (returncode, out, err) in done.items():
        assert returncode == 0, err
        results[path] = tuple(int(v) for v in out.split())
    return results


@pytest.mark.parametrize("path", PATHS)
def test_memory_comes_back_once_the_caller_lets_go(growth, path):
    chain, held, dropped, after = growth[path]
    assert chain > 4 << 20, "the chain is too small to tell anything"
    # Everything the path made is let go of, its network included: the parameters and
    # graphs come from two allocators, and each must give its memory back.
    assert dropped < held / 4, (held, dropped)
    # Built from what the path's graph or parameters gave back, the chain needs next to
    # no memory of its own; were they still alive, it would need about `chain` bytes.
    assert after - held < chain / 4, (chain, held, after)
