"""What `make dist` writes: an sdist and a manylinux wheel, and the wheel on its own in a
new virtual environment, used from outside the checkout."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

from helpers import SANITIZED
from typecheck import mypy

ROOT = Path(__file__).resolve().parent.parent
DIST = ROOT / "dist"

pytestmark = pytest.mark.skipif(
    SANITIZED,
    reason="the packages hold the plain build; make test checks them",
)


def dist_files() -> tuple[Path, Path]:
    wheels = sorted(DIST.glob("*.whl"))
    sdists = sorted(DIST.glob("*.tar.gz"))
    if not wheels or not sdists:
        pytest.skip("dist/ is empty: run make dist (make test does)")
    assert len(wheels) == 1 and len(sdists) == 1, "dist/ holds more than one build"
    return wheels[0], sdists[0]


def test_dist_holds_an_sdist_and_a_manylinux_wheel():
    wheel, sdist = dist_files()
    assert re.fullmatch(r"quillon-\d+\.\d+\.\d+-cp313-cp313-manylinux_2_\d+_x86_64\.whl", wheel.name)
    assert re.fullmatch(r"quillon-\d+\.\d+\.\d+\.tar\.gz", sdist.name)
    assert sorted(p.name for p in DIST.iterdir()) == sorted([wheel.name, sdist.name])


def test_sdist_holds_every_source_file():
    _, sdist = dist_files()
    with tarfile.open(sdist) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    wanted = ["CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "stubs/_quillon.pyi"]
    for folder in ("engine", "nn", "bindings", "src/quillon"):
        wanted += [str(p.relative_to(ROOT)) for p in (ROOT / folder).iterdir()
                   if p.is_file() and "__pycache__" not in p.parts]
    assert not [w for w in wanted if w not in names]


def wheel_metadata() -> str:
    wheel, _ = dist_files()
    with zipfile.ZipFile(wheel) as z:
        name = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        return z.read(name).decode("utf-8")


def test_long_description_has_no_relative_links():
    meta = wheel_metadata()
    assert "Description-Content-Type: text/markdown" in meta
    description = meta.split("\n\n", 1)[1]
    assert description.startswith("# quillon")
    targets = re.findall(r"\]\(([^)\s]+)\)", description)
    assert not [t for t in targets if not t.startswith(("http://", "https://"))]
    # The pictures are named as files of the source distribution instead.
    assert "Picture in the source distribution, docs/images/moons.png" in description


def test_wheel_depends_on_numpy_alone():
    meta = wheel_metadata()
    required = [r for r in re.findall(r"^Requires-Dist: (.*)$", meta, re.M) if "extra ==" not in r]
    assert [re.match(r"[\w-]+", r)[0] for r in required] == ["numpy"]
    assert set(re.findall(r"^Provides-Extra: (.*)$", meta, re.M)) == {"progress", "digits", "examples", "torch"}


SMOKE = textwrap.dedent(
    """
    import _quillon
    import quillon
    from quillon import MLP, Node, weights
    from quillon.datasets import blobs
    from quillon.graph import draw
    from quillon.training import accuracy, train

    assert quillon.Node is _quillon.Node
    x, y = blobs(40, seed=0)
    model = MLP(2, [4, 1])
    history: list[float] = train(model, x, y, epochs=10, lr=0.02, seed=0)
    assert len(history) == 10 and history[-1] < history[0], history
    a, b = Node(2.0), Node(-3.0)
    out = (a * b + 10.0).relu()
    out.backward()
    dot = draw(out, names={"a": a, "b": b}).source
    assert dot.startswith("digraph quillon {") and 'label="a' in dot
    weights.save(model, "model.npz")
    assert [p.data() for p in weights.load("model.npz").parameters()] == [p.data() for p in model.parameters()]
    print(quillon.__version__, quillon.__file__, f"{accuracy(model, x, y):.2f}")
    """
)


def test_the_wheel_alone_in_a_new_environment(tmp_path):
    wheel, _ = dist_files()
    venv = tmp_path / "venv"
    # The venv module of this interpreter's own base CPython 3.13, not of .venv.
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    done = subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", str(wheel)],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    installed = subprocess.run([str(python), "-m", "pip", "list", "--format=freeze"],
                               capture_output=True, text=True, check=True).stdout
    assert sorted(re.findall(r"^([\w-]+)==", installed, re.M)) == ["numpy", "pip", "quillon"]

    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "smoke.py").write_text(SMOKE, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "VIRTUAL_ENV")}
    done = subprocess.run([str(python), "smoke.py"], cwd=outside, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    version, location, _ = done.stdout.split()
    assert Path(location).is_relative_to(venv)

    done = subprocess.run([str(python), "-m", "quillon", "--epochs", "2"], cwd=outside, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert (outside / "quillon-moons.png").read_bytes()[:4] == b"\x89PNG"

    # mypy (from the test environment) reads the new environment's site-packages: the types
    # come from the wheel's py.typed package and its stub package, not from the checkout.
    # One run over both scripts: the smoke script checks clean, the wrong one has its error.
    (outside / "wrong.py").write_text("from quillon import Node\nx: int = Node(1.0).data()\n", encoding="utf-8")
    done = mypy("--strict", "--python-executable", str(python), "smoke.py", "wrong.py", cwd=outside, env=env)
    assert done.returncode == 1
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert errors == ['wrong.py:2: error: Incompatible types in assignment (expression has type "float", '
                      'variable has type "int")  [assignment]'], done.stdout + done.stderr
