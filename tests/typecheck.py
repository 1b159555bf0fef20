"""mypy as the tests run it: one cache for the whole session, so that the standard
library's, NumPy's and matplotlib's stubs are analysed once rather than by every run. The
cache is new for each session, so nothing of an earlier run can hide a change."""

from __future__ import annotations

import atexit
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CACHE = Path(tempfile.mkdtemp(prefix="quillon-mypy-cache-"))
atexit.register(shutil.rmtree, CACHE, ignore_errors=True)


def mypy(*args: str, cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(CACHE), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)
