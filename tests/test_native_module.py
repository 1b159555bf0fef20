"""quillon._native: the second module of _quillon's shared object. It loads only after
_quillon (whose classes it reads) and only in the main interpreter, and leaves what
`import _quillon` gives exactly as it was. Each case runs in a fresh process."""

import pytest

from children import run_all

LOAD = """
from importlib.machinery import ExtensionFileLoader, ModuleSpec
from importlib.util import module_from_spec
def load(path):
    loader = ExtensionFileLoader("quillon._native", path)
    module = module_from_spec(ModuleSpec("quillon._native", loader, origin=path))
    loader.exec_module(module)
    return module
"""

CASES = {
    # Before _quillon: refused, and _quillon still imports and works after.
    "before _quillon": LOAD + """
import importlib.util, sys
path = importlib.util.find_spec("_quillon").origin
try:
    load(path)
except ImportError as e:
    print(e)
import _quillon
import quillon._native as native
print(native.parameter_count(_quillon.MLP(2, [3])))
""",
    # _quillon alone is what it always was: its five classes, nothing of the package.
    "_quillon alone": """
import sys, _quillon
print(sorted(k for k in vars(_quillon) if not k.startswith("__")), "quillon._native" in sys.modules)
import quillon
print(sorted(k for k in vars(_quillon) if not k.startswith("__")), sys.modules["quillon._native"].__name__)
""",
    "legacy subinterpreter": LOAD + """
import _interpreters, _quillon
interp = _interpreters.create("legacy")
failed = _interpreters.run_string(interp, LOAD_SOURCE + f"load({_quillon.__file__!r})")
print(failed.formatted if failed else "loaded")
""",
    "isolated subinterpreter": LOAD + """
import _interpreters, _quillon
interp = _interpreters.create("isolated")
failed = _interpreters.run_string(interp, LOAD_SOURCE + f"load({_quillon.__file__!r})")
print(failed.formatted if failed else "loaded")
""",
}


@pytest.fixture(scope="module")
def outcomes():
    return run_all({name: ["-c", f"LOAD_SOURCE = {LOAD!r}\n" + code] for name, code in CASES.items()}, timeout=120)


FIVE = "['Layer', 'MLP', 'Module', 'Neuron', 'Node']"


@pytest.mark.parametrize("case, lines", [
    ("before _quillon", ["quillon._native needs _quillon imported first", "9"]),
    ("_quillon alone", [f"{FIVE} False", f"{FIVE} quillon._native"]),
    ("legacy subinterpreter", ["ImportError: module quillon._native does not support loading in subinterpreters"]),
    ("isolated subinterpreter", ["ImportError: module quillon._native does not support loading in subinterpreters"]),
])
def test_where_the_native_side_loads(outcomes, case, lines):
    returncode, out, err = outcomes[case]
    assert returncode == 0, err[-2000:]
    assert out.splitlines() == lines
