"""Gradients of a small expression, computed by the reverse pass."""

from _quillon import Node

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
