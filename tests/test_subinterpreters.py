"""Subinterpreters: the module has one set of classes per process, so it refuses to load
in any interpreter but the main one, before the first import there or after it, and the
main interpreter's import works either way. Each case runs in a fresh process, where the
first import can happen anywhere."""

import pytest

from children import run_all

REFUSAL = "ImportError: module _quillon does not support loading in subinterpreters"

# Imports in a subinterpreter of the given kind, before or after the main interpreter's
# own import, then checks that the main interpreter's objects work, with the
# subinterpreter gone and before that.
CHILD = """
import sys
import _interpreters

kind, main_first = sys.argv[1], sys.argv[2] == "1"

def main_works():
    from _quillon import MLP, Node
    a = Node(2.0)
    y = a * 3.0 + MLP(2, [3, 1])([a, a])[0]
    y.backward()
    return a.grad() != 0.0 and (a * 3.0).data() == 6.0

if main_first:
    assert main_works()
interp = _interpreters.create(kind)
failed = _interpreters.run_string(interp, "import _quillon")
print(failed.formatted if failed else "imported")
if not main_first:
    assert main_works()  # the subinterpreter still exists
_interpreters.destroy(interp)
assert main_works()
print("main works")
"""


@pytest.fixture(scope="module")
def outcomes():
    cases = {(kind, main_first): ["-c", CHILD, kind, str(int(main_first))]
             for kind in ("legacy", "isolated") for main_first in (False, True)}
    return run_all(cases, timeout=120)


@pytest.mark.parametrize("main_first", [False, True], ids=["subinterpreter first", "main first"])
@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_a_subinterpreter_is_refused_and_the_main_interpreter_works(outcomes, kind, main_first):
    returncode, out, err = outcomes[(kind, main_first)]
    assert returncode == 0, err[-2000:]
    assert out.splitlines() == [REFUSAL, "main works"]
