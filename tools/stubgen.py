"""Generate the type stubs of _quillon from the installed module, or check them.

    python tools/stubgen.py          rewrite stubs/_quillon.pyi
    python tools/stubgen.py --check  exit 1 and show a diff if it is out of date

pybind11-stubgen writes the signatures the module reports. Two things are added on
top: parameters the module shows as arg0, arg1, ... have no keyword name at run
time, so they are marked positional-only (a type checker rejects `Node(arg0=1.0)`
just as the interpreter does) and get the names of tools/stub_docs.py; and every
class and member gets its docstring from tools/stub_docs.py, for editors and help().
"""

from __future__ import annotations

import argparse
import difflib
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from stub_docs import CLASSES, MEMBERS  # noqa: E402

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


_CLASS = re.compile(r"^class (\w+)\b.*:$")
_MEMBER = re.compile(r"^    def (\w+)\(")


def _docstring(text: str, indent: str) -> list[str]:
    lines = text.strip().splitlines()
    return [f'{indent}"""', *[f"{indent}{line}" if line else "" for line in lines], f'{indent}"""']


def add_docs(text: str) -> str:
    """Put each class's and member's docstring (replacing the body) and parameter names into
    the stubs; fail on a class or member that has none, or on an entry nothing uses."""
    lines = text.splitlines()
    out: list[str] = []
    used: set[str] = set()
    overload_index: dict[str, int] = {}
    cls = None
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if m := _CLASS.match(line):
            cls = m[1]
            if cls not in CLASSES:
                raise SystemExit(f"no docstring for class {cls} in tools/stub_docs.py")
            used.add(cls)
            out += [line, *_docstring(CLASSES[cls], "    ")]
            continue
        m = _MEMBER.match(line)
        if not m or cls is None:
            out.append(line)
            continue
        key = f"{cls}.{m[1]}"
        doc = MEMBERS.get(key)
        if doc is None:
            raise SystemExit(f"no docstring for {key} in tools/stub_docs.py")
        used.add(key)
        for n, name in enumerate(doc.names):
            line = re.sub(rf"\barg{n}\b", name, line)
        if re.search(r"\barg\d+\b", line):
            raise SystemExit(f"{key}: a parameter without a name in tools/stub_docs.py: {line.strip()}")
        number = overload_index.get(key, 0)
        overload_index[key] = number + 1
        text_ = doc.text if isinstance(doc.text, str) else doc.text[number]
        out += [line, *_docstring(text_, "        ")]
        # Skip the generated body: `...` or a docstring.
        if lines[i].strip() == "...":
            i += 1
        elif lines[i].strip() == '"""':
            i += 1
            while lines[i].strip() != '"""':
                i += 1
            i += 1
    unused = (set(CLASSES) | set(MEMBERS)) - used
    if unused:
        raise SystemExit(f"tools/stub_docs.py documents what the module does not have: {', '.join(sorted(unused))}")
    for key, count in overload_index.items():
        doc = MEMBERS[key]
        if not isinstance(doc.text, str) and len(doc.text) != count:
            raise SystemExit(f"{key}: {len(doc.text)} docstrings for {count} overloads")
    return "\n".join(out) + "\n"


def generate() -> str:
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "_quillon", "-o", tmp, "--exit-code"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        raw = (Path(tmp) / "_quillon.pyi").read_text(encoding="utf-8")
    return add_docs(mark_positional_only(raw))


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
