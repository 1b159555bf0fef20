"""Ctrl-C at random moments of quillon.weights.save and quillon.checks.gradcheck, by real
signals, in a child process (interrupting.py says what it checks after every round)."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROUNDS = 300


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="counts open descriptors in /proc/self/fd")
@pytest.mark.parametrize("kind", ["save", "gradcheck"])
def test_a_ctrl_c_at_any_moment_leaves_what_the_call_promises(tmp_path, kind):
    seed = int.from_bytes(os.urandom(4), "little")
    args = [tmp_path] if kind == "save" else []
    child = Path(__file__).with_name("interrupting.py")
    done = subprocess.run([sys.executable, child, kind, *map(str, [*args, ROUNDS, seed])],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["faults"] == [], f"seed {seed}: {result['count']} faults"
    assert result["interrupted"] >= ROUNDS // 4  # the signals did land within the calls
