"""Gradients of a small expression, computed by the reverse pass, then checked
against finite differences with quillon.checks.gradcheck."""

from quillon import Node
from quillon.checks import gradcheck

a = Node(2.0)
b = Node(-3.0)
c = Node(10.0)
e = a * b
d = e + c
f = Node(-2.0)
L = d * f
L.backward()

for name, n in [("a", a), ("b", b), ("c", c), ("e", e), ("d", d), ("f", f), ("L", L)]:
    print(f"{name}: {n!r}")

# The same expression as a function of its four leaves, checked at the same point.
print(gradcheck(lambda v: (v[0] * v[1] + v[2]) * v[3], [2.0, -3.0, 10.0, -2.0]))
