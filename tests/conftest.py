import pytest

import _quillon


@pytest.fixture
def ab():
    """The two leaves most examples start from: a = 2, b = 3."""
    return _quillon.Node(2.0), _quillon.Node(3.0)
