"""`make check` must really run the suite on the sanitized build: a plain build would
pass it silently."""

import pytest

import _quillon
from helpers import SANITIZED


@pytest.mark.skipif(not SANITIZED, reason="only under make check")
def test_the_extension_runs_with_both_sanitizer_runtimes():
    with open("/proc/self/maps") as f:
        maps = f.read()
    assert "libasan" in maps and "libubsan" in maps
    with open(_quillon.__file__, "rb") as f:
        image = f.read()
    assert b"__asan_report" in image and b"__ubsan_handle" in image
