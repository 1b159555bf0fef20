import struct

import pytest

import _quillon


def f32(x: float) -> float:
    """Round a Python float to the nearest float32, back as a Python float."""
    return struct.unpack("f", struct.pack("f", x))[0]


def bits(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


@pytest.fixture
def ab():
    """The two leaves most examples start from: a = 2, b = 3."""
    return _quillon.Node(2.0), _quillon.Node(3.0)
