"""Generate the type stubs of _quillon from the installed module, or check them.

    python tools/stubgen.py          rewrite stubs/_quillon.pyi
    python tools/stubgen.py --check  exit 1 and show a diff if it is out of date

pybind11-stubgen writes the signatures the module reports. One fix is applied on
top: parameters the module shows as arg0, arg1, ... have no keyword name at run
time, so they are marked positional-only, and a type checker rejects
`Node(arg0=1.0)` just as the interpreter does.
"""

from __future__ import annotations

import argparse
import difflib
import re
import subprocess
import sys
import tempfile
from pathlib import Path

STUB = Path(__file__).resolve().parent.parent / "stubs" / "_quillon.pyi"

_DEF = re.compile(r"^(?P<head>\s*def \w+\()(?P<params>.*)(?P<tail>\) -> .*:)$")
_UNNAMED = re.compile(r"arg\d+\b")


def _split_params(params: str) -> list[str]:
    """Split a parameter list at the commas that are not inside brackets."""
    parts: list[str] = []
    depth = 0
    start = 0
    for i, ch in enumerate(params):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(params[start:i].strip())
            start = i + 1
    parts.append(params[start:].strip())
    return [p for p in parts if p]


def mark_positional_only(text: str) -> str:
    out = []
    for line in text.splitlines():
        m = _DEF.match(line)
        if m:
            params = _split_params(m["params"])
            unnamed = [i for i, p in enumerate(params) if _UNNAMED.match(p)]
            if unnamed:
                params.insert(unnamed[-1] + 1, "/")
                line = m["head"] + ", ".join(params) + m["tail"]
        out.append(line)
    return "\n".join(out) + "\n"


def generate() -> str:
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "_quillon", "-o", tmp, "--exit-code"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        raw = (Path(tmp) / "_quillon.pyi").read_text(encoding="utf-8")
    return mark_positional_only(raw)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()
    fresh = generate()
    if not args.check:
        STUB.write_text(fresh, encoding="utf-8")
        print(f"wrote {STUB}")
        return 0
    current = STUB.read_text(encoding="utf-8") if STUB.exists() else ""
    if current == fresh:
        print(f"{STUB.name} matches the built module")
        return 0
    sys.stdout.writelines(
        difflib.unified_diff(
            current.splitlines(keepends=True),
            fresh.splitlines(keepends=True),
            f"{STUB.name} (committed)",
            f"{STUB.name} (from the built module)",
        )
    )
    print("stubs are out of date: run `make stubs` and review the change", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
