"""What the wheel ships: metadata, the package, stubs that match the module, and code that type-checks."""

import ast
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

from typecheck import mypy

ROOT = Path(__file__).resolve().parent.parent


def test_metadata_is_complete():
    meta = metadata.metadata("quillon")
    assert meta["License-Expression"] == "MIT"
    assert "LICENSE" in meta.get_all("License-File")
    assert meta["Requires-Python"] == "<3.14,>=3.13"
    assert any(r.startswith("numpy") for r in meta.get_all("Requires-Dist"))
    assert meta["Summary"] and meta["Description"].startswith("# quillon")
    assert set(meta.get_all("Provides-Extra")) == {"progress", "digits", "examples", "torch"}


def test_wheel_ships_the_package_as_in_the_checkout():
    shipped = {str(f): f for f in metadata.files("quillon")}
    for source in sorted((ROOT / "src" / "quillon").iterdir()):
        if source.is_file():
            name = f"quillon/{source.name}"
            assert name in shipped, name
            assert shipped[name].locate().read_bytes() == source.read_bytes(), name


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


def test_every_class_and_member_of_the_stubs_has_a_docstring():
    tree = ast.parse((ROOT / "stubs" / "_quillon.pyi").read_text(encoding="utf-8"))
    classes = [c for c in tree.body if isinstance(c, ast.ClassDef)]
    assert sorted(c.name for c in classes) == ["Layer", "MLP", "Module", "Neuron", "Node"]
    missing = [c.name for c in classes if not ast.get_docstring(c)]
    for c in classes:
        members = [f for f in c.body if isinstance(f, ast.FunctionDef)]
        assert members, c.name
        missing += [f"{c.name}.{f.name}" for f in members if not ast.get_docstring(f)]
        # Every parameter has the name a user knows it by, not the generated arg0.
        missing += [f"{c.name}.{f.name}({a.arg})" for f in members for a in f.args.posonlyargs
                    if re.fullmatch(r"arg\d+", a.arg)]
    assert not missing


def test_examples_and_the_package_type_check():
    # The files of [tool.mypy]: examples/ and src/quillon/; the extension's types come from
    # the installed stubs, as for any user of the package.
    done = mypy("--config-file", str(ROOT / "pyproject.toml"), cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_finds_the_installed_types(tmp_path):
    # From a folder outside the checkout, so only the installed package can be found.
    (tmp_path / "use.py").write_text(
        "import _quillon\n"
        "import quillon\n"
        "from quillon.graph import draw\n"
        "reveal_type(quillon.Node(1.0))\n"
        "reveal_type(quillon.MLP(2, [1]).parameters())\n"
        "reveal_type(draw(_quillon.Node(1.0)).source)\n"
        "quillon.Node('x')\n",
        encoding="utf-8",
    )
    done = mypy("--strict", "use.py", cwd=tmp_path)
    out = done.stdout
    assert 'Revealed type is "_quillon.Node"' in out  # quillon.Node and _quillon.Node are one type
    assert re.search(r'Revealed type is "(builtins\.)?list\[_quillon\.Node\]"', out)
    assert re.search(r'Revealed type is "(builtins\.)?str"', out)
    assert 'Argument 1 to "Node" has incompatible type "str"' in out
    assert out.count("error:") == 1, out


def test_readme_pictures_exist():
    text = (ROOT / "README.md").read_text()
    pictures = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
    assert pictures, "the README shows no pictures"
    missing = [p for p in pictures if not (ROOT / p).is_file()]
    assert not missing


def test_wheel_ships_the_guide_page_that_notes_point_to():
    shipped = {str(f): f for f in metadata.files("quillon")}
    assert shipped["quillon/docs/pytorch.md"].read_text(encoding="utf-8") == \
        (ROOT / "docs" / "pytorch.md").read_text(encoding="utf-8")
