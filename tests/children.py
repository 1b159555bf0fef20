"""Child processes for the tests that need a process of their own: one whose address
space is capped, or whose memory is measured from a fresh start."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import SANITIZED


def own_process(*, sanitized: str, proc: str):
    """Marks for a module whose children read `proc`, skipped under the sanitizers for
    the reason given."""
    return [
        pytest.mark.skipif(SANITIZED, reason=sanitized),
        pytest.mark.skipif(not Path(proc).exists(), reason="needs /proc"),
    ]


def script(name: str) -> str:
    """A child script that lives beside the tests."""
    return str(Path(__file__).with_name(name))


def run_all(commands: dict, timeout: float = 600) -> dict:
    """Starts one interpreter per entry of {key: arguments} at once, then waits for all;
    returns {key: (returncode, stdout, stderr)}."""
    # One thread each for NumPy's libraries: the children run side by side on few cores.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    children = {
        key: subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
        for key, args in commands.items()
    }
    results = {}
    for key, child in children.items():
        out, err = child.communicate(timeout=timeout)
        results[key] = (child.returncode, out, err)
    return results
