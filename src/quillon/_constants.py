"""The engine's numeric constants that the package computes with, named once on the Python
side. The engine's own are in engine/ops.hpp (kSlope) and engine/ops.cpp (kShift); a test
holds these equal to what the engine computes, so a change to either side fails it."""

from __future__ import annotations

import struct

# The leaky rectifier's slope below 0: the float32 nearest 0.2, as the engine multiplies by.
RECTIFIER_SLOPE: float = struct.unpack("f", struct.pack("f", 0.2))[0]

# Added, in double precision, to the base of a power with a number exponent (and so to
# every divisor).
POWER_SHIFT = 1e-9
