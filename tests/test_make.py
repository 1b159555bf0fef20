"""What the make targets' test runs tell a user."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The pytest options of every recipe that runs the suite (make test, make check, make clang-test).
RUNS = re.findall(r"^\t.*-m pytest (.*) tests$", (ROOT / "Makefile").read_text(encoding="utf-8"), re.M)


def test_the_makefile_runs_the_suite_in_test_check_and_clang_test():
    assert len(RUNS) == 3


@pytest.mark.parametrize("options", RUNS)
def test_a_skipped_test_says_why(options, tmp_path):
    # A missing system package skips tests; the summary must name what is missing and how
    # to install it, under the project's configuration as the make targets run it.
    (tmp_path / "test_skips.py").write_text(
        "import pytest\n\n\n"
        "def test_needs_a_tool():\n"
        "    pytest.skip('needs the frobnicator: apt-get install frobnicator')\n",
        encoding="utf-8",
    )
    done = subprocess.run(
        [sys.executable, "-m", "pytest", *options.split(), "-p", "no:cacheprovider",
         "-c", str(ROOT / "pyproject.toml"), str(tmp_path / "test_skips.py")],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "SKIPPED [1]" in done.stdout and "needs the frobnicator: apt-get install frobnicator" in done.stdout, \
        done.stdout
