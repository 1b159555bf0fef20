"""The README runs as printed: a small doctest-style runner over its code blocks and tables.

- Every ``python`` block is executed, each in a fresh namespace; a ``print(...)`` line's
  trailing comment is the line it must print, and every print must have one.
- Every row of the exception table is executed: each call in its first column must raise
  the class (and, where given, exactly the message) of its second column.
- In ``sh`` blocks, every ``make`` target must exist, every extra named in a ``pip install``
  must be one the package declares, and the ``python`` commands are run.
- The member names in the API tables exist on their classes, and the sample output of
  the demo has the shape of a real run's.
"""

from __future__ import annotations

import builtins
import contextlib
import io
import os
import re
import shlex
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

import quillon

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
PRINT_WITH_OUTPUT = re.compile(r"^print\(.*\)\s+# (.*)$")


def section(title: str) -> str:
    return README.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def blocks(language: str, text: str = README) -> list[str]:
    return [body for lang, body in BLOCK.findall(text) if lang == language]


def block_id(code: str) -> str:
    first = next(line for line in code.splitlines() if line and not line.startswith(("import", "from")))
    return first[:40]


PYTHON_BLOCKS = blocks("python")


def test_the_readme_has_the_blocks_this_runner_knows():
    assert len(PYTHON_BLOCKS) >= 5
    assert {lang for lang, _ in BLOCK.findall(README)} <= {"python", "sh", "text", ""}


@pytest.mark.parametrize("code", PYTHON_BLOCKS, ids=block_id)
def test_python_block(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a block that writes a file writes it here
    expected = []
    for line in code.splitlines():
        stripped = line.strip()
        if stripped.startswith("print("):
            m = PRINT_WITH_OUTPUT.match(stripped)
            assert m, f"a print without its output as a trailing comment: {stripped}"
            expected.append(m[1].strip())
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {"__name__": "__readme__"})
    assert out.getvalue().splitlines() == expected


# The exception table

def exception_rows() -> list[tuple[list[str], str, str | None]]:
    rows = []
    lines = section("Exceptions").splitlines()
    start = lines.index("| calls | raise | in general |")
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        calls_cell, raise_cell, _ = [c.strip() for c in line.strip("|").split(" | ")]
        calls = re.findall(r"`([^`]+)`", calls_cell)
        m = re.fullmatch(r"`(\w+)`(?:: `(.*)`)?", raise_cell)
        assert calls and m, line
        rows.append((calls, m[1], m[2]))
    return rows


EXCEPTION_ROWS = exception_rows()


def test_the_exception_table_is_found():
    assert len(EXCEPTION_ROWS) >= 25


@pytest.mark.parametrize("calls, error, message", EXCEPTION_ROWS, ids=lambda v: v[0] if isinstance(v, list) else None)
def test_exception_row(calls, error, message):
    (setup,) = blocks("python", section("Exceptions"))
    namespace: dict[str, object] = {}
    exec(setup, namespace)
    expected = getattr(builtins, error)
    for call in calls:
        with pytest.raises(expected) as caught:
            exec(compile(call, "README.md", "exec"), dict(namespace))
        assert type(caught.value) is expected, call
        if message is not None:
            assert str(caught.value) == message, call


# sh blocks

def make_targets() -> set[str]:
    makefile = (ROOT / "Makefile").read_text(encoding="utf-8")
    return set(re.findall(r"^([\w.-]+):", makefile, re.M))


def sh_commands() -> list[str]:
    commands = []
    for body in blocks("sh"):
        for line in body.splitlines():
            command = line.split("  #", 1)[0].strip()
            if command:
                commands.append(command)
    return commands


def test_sh_blocks(tmp_path):
    targets = make_targets()
    extras = set(metadata.metadata("quillon").get_all("Provides-Extra") or [])
    ran = 0
    for command in sh_commands():
        for part in (p.strip() for p in command.split("&&")):
            words = shlex.split(part)
            if words[0] == "make":
                assert words[1] in targets, part
            elif words[:2] == ["pip", "install"]:
                for target in words[2:]:
                    if target.startswith("-"):
                        continue
                    named = re.fullmatch(r"(?:\.|quillon)(?:\[([\w,]+)\])?", target)
                    assert named, part
                    assert set(filter(None, (named[1] or "").split(","))) <= extras, part
            elif words[0] == "python" and words[1:3] == ["-m", "quillon"]:
                done = subprocess.run([sys.executable, *words[1:], "--no-progress"], cwd=tmp_path,
                                      capture_output=True, text=True, timeout=300)
                assert done.returncode == 0, done.stderr
                assert (tmp_path / "quillon-moons.png").is_file()
                ran += 1
            elif words[0] == "python" and words[1] == "-c":
                done = subprocess.run([sys.executable, *words[1:]], cwd=tmp_path, capture_output=True,
                                      text=True, timeout=60)
                assert done.returncode == 0, done.stderr
                if "__version__" in words[2]:
                    assert done.stdout.strip() == quillon.__version__
                ran += 1
            elif words[0].endswith("/python") and words[1:3] == ["-m", "pytest"]:
                assert (ROOT / words[3]).is_file(), part  # not run: it is this suite
            elif words[0] == "python3.13" and words[1:3] == ["-m", "venv"]:
                pass  # tests/test_dist.py makes such an environment
            elif words[0] == ".":
                assert words[1].endswith("/bin/activate"), part
            else:
                pytest.fail(f"the README runs a command this runner does not know: {part}")
    assert ran >= 2


# API tables and sample output

def test_api_tables_name_real_members():
    body = section("API at a glance")
    checked = 0
    for heading, table in re.findall(r"^\*\*`(\w+)[^`]*`\*\*.*?\n\n((?:\|.*\n)+)", body, re.M):
        cls = getattr(quillon, heading)
        for row in table.splitlines()[2:]:
            for name in re.findall(r"\b[a-z]+\.(\w+)\(", row.split(" | ")[0]):
                assert hasattr(cls, name), f"{heading}.{name}"
                checked += 1
    assert checked >= 15


def test_demo_sample_output_has_the_shape_of_a_real_run(tmp_path):
    sample = next(b for b in blocks("text", section("Two commands")) if "epoch" in b)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "moons.py"), "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=300, env={**os.environ, "COLUMNS": "100"})
    assert done.returncode == 0, done.stderr
    real = done.stdout.splitlines()
    for line in sample.splitlines():
        if line == "...":
            continue
        pattern = re.escape(line).replace(re.escape("examples/output/"), ".*")
        pattern = re.sub(r"\d+(?:\\\.\d+)?", r"\\d+(?:\\.\\d+)?", pattern)
        assert any(re.fullmatch(pattern, r) for r in real), line
