import _quillon


def test_imports():
    assert _quillon.__doc__ == "Automatic differentation module written in C++"
