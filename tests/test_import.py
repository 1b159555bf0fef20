"""Loading the module: docstring, class registration, re-import, version check."""

import os
import shutil
import subprocess
import sys

import pytest

import _quillon


def test_docstring():
    assert _quillon.__doc__ == "Automatic differentation module written in C++"


def test_classes_registered_in_order_after_doc():
    names = list(vars(_quillon))
    assert names.index("__doc__") < names.index("Node")
    classes = [n for n in names if n in {"Node", "Module", "Neuron", "Layer", "MLP"}]
    assert classes == ["Node", "Module", "Neuron", "Layer", "MLP"]


@pytest.mark.parametrize("cls", ["Neuron", "Layer", "MLP"])
def test_network_classes_derive_from_module(cls):
    assert issubclass(getattr(_quillon, cls), _quillon.Module)


def test_node_is_not_a_module():
    assert not issubclass(_quillon.Node, _quillon.Module)


def test_reimport_gives_the_same_module_and_classes():
    node_cls = _quillon.Node
    del sys.modules["_quillon"]
    import _quillon as again

    assert again is _quillon
    assert again.Node is node_cls


def test_without_numpy_the_import_fails_and_can_be_retried():
    # NumPy's C interface is looked up at import; nothing is registered before it.
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import _quillon\n"
        "except ImportError as e:\n"
        "    print(e, type(e.__cause__).__name__)\n"
        "del sys.modules['numpy']\n"
        "import _quillon\n"
        "print(_quillon.MLP(2, [1])([0.5, 1.0])[0].op())\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "initialization failed ModuleNotFoundError\nLeakyReLU\n"


# The version check reads the interpreter's C-level version string; a preloaded
# shim replaces it so the check can be seen refusing other versions.
SHIM = 'const char *Py_GetVersion(void) { return "%s"; }\n'


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler for the shim")
@pytest.mark.parametrize(
    "version, accepted",
    [
        ("3.12.4 (main)", False),
        ("3.130.0 (main)", False),
        ("3.14.0 (main)", False),
        ("3.13.1 (main)", True),
    ],
)
def test_version_check(tmp_path, version, accepted):
    src = tmp_path / "shim.c"
    src.write_text(SHIM % version)
    lib = tmp_path / "shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    run = subprocess.run(
        [sys.executable, "-c", "import _quillon"],
        # Keep whatever is preloaded already (the sanitizer runtime in a checking run).
        env={**os.environ, "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))},
        capture_output=True,
        text=True,
    )
    if accepted:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode != 0
        assert (
            "ImportError: Python version mismatch: module was compiled for Python 3.13, "
            f"but the interpreter version is incompatible: {version}." in run.stderr
        )
