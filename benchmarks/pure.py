"""The baseline: a scalar reverse-mode engine in plain Python, as a learner would write it.

Same graph semantics and the same Python face as `_quillon` (Node with methods data(),
grad(), relu(), backward(); MLP callable on a node list or an array, step(lr)), so one
workload function drives both. Values are Python floats (double precision); the cost of
the work, not the bits, is what this module is for.
"""

import math
import random

_SLOPE = 0.2
_SHIFT = 1e-9


class Node:
    __slots__ = ("_data", "_grad", "_op", "_prev", "_n")

    def __init__(self, value, prev=(), op=""):
        self._data = float(value)
        self._grad = 0.0
        self._op = op
        self._prev = prev
        self._n = 0.0  # exponent of a number power

    def data(self):
        return self._data

    def grad(self):
        return self._grad

    def op(self):
        return self._op

    def prev(self):
        return list(self._prev)

    def clear_prev(self):
        self._prev = ()

    def __repr__(self):
        return f"Node(data={self._data:g}, grad={self._grad:g}, op='{self._op}')"

    # Primitives.
    def __add__(self, other):
        if not isinstance(other, Node):
            other = Node(other)
        return Node(self._data + other._data, (self, other), "+")

    def __mul__(self, other):
        if not isinstance(other, Node):
            other = Node(other)
        return Node(self._data * other._data, (self, other), "*")

    def __neg__(self):
        return Node(-self._data, (self,), "neg")

    def __pow__(self, other):
        if isinstance(other, Node):
            return Node(self._data ** other._data, (self, other), "pow")
        out = Node((self._data + _SHIFT) ** other, (self,), "pow")
        out._n = float(other)
        return out

    def relu(self):
        a = self._data
        return Node(a if a > 0.0 else a * _SLOPE, (self,), "LeakyReLU")

    # Composites, built from the primitives like the engine's.
    __radd__ = __add__
    __rmul__ = __mul__

    def __sub__(self, other):
        return self + (-other)

    def __rsub__(self, other):
        return other + (-self)

    def __truediv__(self, other):
        return self * other ** -1.0

    def __rtruediv__(self, other):
        return other * self ** -1.0

    def _step(self):
        prev = self._prev
        if not prev:
            return
        g = self._grad
        op = self._op
        if op == "+":
            prev[0]._grad += g
            prev[1]._grad += g
        elif op == "*":
            x, y = prev
            x._grad += g * y._data
            y._grad += g * x._data
        elif op == "neg":
            prev[0]._grad -= g
        elif op == "LeakyReLU":
            prev[0]._grad += g if self._data > 0.0 else g * _SLOPE
        elif len(prev) == 1:  # number power
            x = prev[0]
            n = self._n
            x._grad += (x._data + _SHIFT) ** (n - 1.0) * n * g
        else:  # node power
            x, y = prev
            a, b = x._data, y._data
            x._grad += a ** (b - 1.0) * b * g
            y._grad += a ** b * math.log(a) * g

    def backward(self):
        # Post-order by an explicit stack: deep graphs would exhaust the recursion limit.
        order = []
        visited = {id(self)}
        stack = [(self, iter(self._prev))]
        while stack:
            node, it = stack[-1]
            for child in it:
                if id(child) not in visited:
                    visited.add(id(child))
                    stack.append((child, iter(child._prev)))
                    break
            else:
                order.append(node)
                stack.pop()
        self._grad = 1.0
        for node in reversed(order):
            node._step()


class Neuron:
    def __init__(self, nin, nonlin=True):
        b = math.sqrt(6.0 / (nin + 1))
        self.w = [Node(random.uniform(-b, b)) for _ in range(nin)]
        self.b = Node(0.0)
        self.nonlin = nonlin

    def __call__(self, x):
        s = self.b
        for wi, xi in zip(self.w, x):
            s = s + wi * xi
        return s.relu() if self.nonlin else s

    def parameters(self):
        return self.w + [self.b]


class Layer:
    def __init__(self, nin, nout):
        self.neurons = [Neuron(nin) for _ in range(nout)]

    def __call__(self, x):
        return [n(x) for n in self.neurons]

    def parameters(self):
        return [p for n in self.neurons for p in n.parameters()]


class MLP:
    def __init__(self, nin, nouts):
        sizes = [nin] + list(nouts)
        self.layers = [Layer(sizes[i], sizes[i + 1]) for i in range(len(nouts))]

    def __call__(self, x):
        if len(x) == 0 or not isinstance(x[0], Node):
            x = [Node(float(v)) for v in x]
        for layer in self.layers:
            x = layer(x)
        return x

    def parameters(self):
        return [p for layer in self.layers for p in layer.parameters()]

    def zero_grad(self):
        for p in self.parameters():
            p._grad = 0.0
            p._prev = ()

    def step(self, lr):
        for p in self.parameters():
            p._data -= lr * p._grad
            p._grad = 0.0
            p._prev = ()
