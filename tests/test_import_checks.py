"""The checks that the module's import makes of pybind11's classes, each run on a class
that passes it and on one altered to fail it (tests/import_checks.cpp, built by
`make import-checks`, which `make test` runs). Each case runs in a process of its own,
which imports that test module alone."""

from pathlib import Path

import pytest

from children import run_all

BUILT = Path(__file__).resolve().parent.parent / "build" / "import-checks"
DIFFERS = "differs from the one this module was written for"
CASES = {
    "layout as expected": "",
    "layout of a unique_ptr holder": f"_quillon.UniquelyHeld: pybind11's layout {DIFFERS}: "
                                     "its holder is not a std::shared_ptr; its holder's size",
    "layout of an unregistered type": f"_quillon.Fine: pybind11's layout {DIFFERS}: not registered",
    "entries as expected": "",
    "an entry with other flags": "_import_checks.Guarded.f: pybind11's method entry has other flags "
                                 "than this module was written for",
    "replacing an entry that is not guarded": "_import_checks.Unguarded.f: not a guarded bound function",
    "replacing a missing entry": "_import_checks.Guarded.g: no bound function",
    "a number slot as expected": "",
    "a missing number slot": "_import_checks.Fine: no number slot where CPython fills one for its special method",
    "deallocation as expected": "",
    "another deallocation": f"_quillon: pybind11's deallocation {DIFFERS}",
    "deallocation of a class with a dictionary": f"_quillon: pybind11's deallocation {DIFFERS}",
    "the metaclass call as expected": "",
    "another metaclass call": f"_import_checks.Fine: pybind11's metaclass call {DIFFERS}",
    "a class past the stand-ins": "_import_checks.Numbered5: no allocation stand-in left for it: "
                                  "give toolkit.cpp's `standins` one more",
}
RUN = "import sys; sys.path.insert(0, sys.argv[1]); import _import_checks; print(_import_checks.run(sys.argv[2]))"


@pytest.fixture(scope="module")
def messages():
    if not list(BUILT.glob("_import_checks*")):
        pytest.skip("the test module is not built: run make import-checks (make test does)")
    done = run_all({case: ["-c", RUN, str(BUILT), case] for case in CASES}, timeout=120)
    for case, (returncode, _, stderr) in done.items():
        assert returncode == 0, (case, stderr[-2000:])
    return {case: out.rstrip("\n") for case, (_, out, _) in done.items()}


@pytest.mark.parametrize("case", CASES)
def test_an_import_check_passes_what_it_expects_and_names_what_differs(messages, case):
    assert messages[case] == CASES[case]
