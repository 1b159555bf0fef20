"""What the wheel ships: metadata, stubs that match the module, and examples that type-check."""

import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_metadata_is_complete():
    meta = metadata.metadata("quillon")
    assert meta["License-Expression"] == "MIT"
    assert "LICENSE" in meta.get_all("License-File")
    assert meta["Requires-Python"] == "<3.14,>=3.13"
    assert any(r.startswith("numpy") for r in meta.get_all("Requires-Dist"))
    assert meta["Summary"] and meta["Description"].startswith("# quillon")


def test_wheel_ships_the_committed_stubs():
    committed = (ROOT / "stubs" / "_quillon.pyi").read_text()
    shipped = {str(f): f for f in metadata.files("quillon")}
    for name in ("_quillon.pyi", "_quillon-stubs/__init__.pyi"):
        assert shipped[name].read_text() == committed, name


def test_stubs_match_the_built_module():
    done = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "stubgen.py"), "--check"],
        capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_examples_type_check():
    # The stubs come from the installed wheel, as for any user of the package.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"),
         str(ROOT / "examples")],
        capture_output=True, text=True, cwd=ROOT,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_readme_pictures_exist():
    text = (ROOT / "README.md").read_text()
    pictures = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
    assert pictures, "the README shows no pictures"
    missing = [p for p in pictures if not (ROOT / p).is_file()]
    assert not missing
