"""What several test modules share: float32 rounding, bit-exact comparison, whether the
suite runs under the sanitizers, and the Hypothesis settings of the random searches."""

import math
import os
import struct

import numpy as np
from hypothesis import HealthCheck, settings

# make check sets it: the sanitized build is slower, and its allocator behaves otherwise.
SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))


def f32(x: float) -> float:
    """Nearest float32 (overflow to infinity), back as a Python float."""
    with np.errstate(all="ignore"):
        return float(np.float32(x))


def bits(x: float) -> int:
    """The float32 bit pattern of x, which must be a float32 value already."""
    return struct.unpack("<I", struct.pack("<f", x))[0]


def exact(x: float):
    """A key that two floats share exactly when same() holds for them."""
    return "nan" if math.isnan(x) else struct.pack("<d", x)


def same(x: float, y: float) -> bool:
    """Bit-for-bit equality, -0.0 and 0.0 told apart; any NaN matches any NaN."""
    return exact(x) == exact(y)


def search(examples: int, sanitized: int, *also_suppress: HealthCheck) -> settings:
    """Settings for a random search of `examples` cases (`sanitized` under make check).

    QUILLON_EXAMPLES=N asks for a longer hunt; CI=1 makes the runs repeatable."""
    return settings(
        deadline=None,
        max_examples=int(os.environ.get("QUILLON_EXAMPLES", sanitized if SANITIZED else examples)),
        derandomize=bool(os.environ.get("CI")),
        suppress_health_check=[HealthCheck.too_slow, *also_suppress],
    )
