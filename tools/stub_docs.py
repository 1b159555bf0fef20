"""The docstrings and parameter names of stubs/_quillon.pyi, which tools/stubgen.py writes
into the generated stubs. The module itself carries no docstrings; editors and help tools
read these from the stubs.

CLASSES maps a class to its docstring. MEMBERS maps "Class.member" to a Doc: its docstring
(one for all overloads, or one per overload in the order of the stubs) and the names that
replace the module's generated arg0, arg1, ... (positional-only parameters, so their names
are free).
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Doc:
    text: str | tuple[str, ...]
    names: tuple[str, ...] = ()


CLASSES = {
    "Node": """One float32 scalar of an expression graph, with the gradient that backward() leaves in it.

Build graphs with + and * (a Node or a number on either side), - and / (a Node on
both sides: write `n + -1.0` and `n * 0.5` for numbers), ** (a number or a Node
exponent), unary -, and relu(). Reads are methods: `n.data()`, `n.grad()`.
There is no float(n): read n.data().""",
    "Module": """Base class of Neuron, Layer and MLP: their parameters and a gradient reset.

It cannot be created itself: Module() raises TypeError.""",
    "Neuron": """`nin` weights and a bias: `b + w1*x1 + ... + wn*xn`, through the leaky rectifier when
`nonlin` is set.

The weights are drawn uniformly from [-sqrt(6 / (nin + 1)), sqrt(6 / (nin + 1))) by a
generator seeded afresh for every neuron from the operating system, and the bias starts
at 0. The class takes no seed; quillon.weights makes seeded networks (the same draw from
seeds you give), and reads, writes, saves and loads an MLP's weights exactly.""",
    "Layer": """`nout` neurons of `nin` inputs each, all rectified, all reading the same inputs.""",
    "MLP": """A multi-layer perceptron: layers of the sizes in `nouts`, the first reading `nin` inputs.

Every layer is rectified by the leaky rectifier, the last one included: outputs below 0
come out scaled by 0.2, so targets 0 and 1 train well and -1 only slowly. Once quillon is
imported, pickle and copy.deepcopy copy a network exactly (see quillon.weights).""",
}

_NUMBER = "A number is rounded to float32 and becomes a fresh leaf, one for every use."

MEMBERS = {
    # Node
    "Node.__init__": Doc("""A leaf holding `value` rounded to the nearest float32 (beyond the float32
range: an infinity). An int or a bool is taken as its number; a str is refused.""", ("value",)),
    "Node.data": Doc("""The value, as a Python float (the float32 widened exactly).

A method: `n.data` without the call is the bound method itself."""),
    "Node.grad": Doc("""The gradient that backward() passes have added to this node, as a Python float;
0.0 until then."""),
    "Node.op": Doc("""The operation that made this node: '' for a leaf, '+', '*', 'neg', 'pow' or 'LeakyReLU'."""),
    "Node.prev": Doc("""The operands of this node, in order, as a new list.

A node you still hold comes back as the same Python object. Changing the list changes
nothing in the node."""),
    "Node.clear_prev": Doc("""Drop the operands: the node keeps its value and becomes a leaf for later backward() passes."""),
    "Node.backward": Doc("""Set this node's gradient to 1 and add d(this)/d(m) to the gradient of every node m below it.

Gradients accumulate: a second pass without a reset (Module.zero_grad(), or MLP.step(),
which resets after updating) adds again, and nodes inside the graph pass on what they
hold already, so along a chain the second pass adds more than the first."""),
    "Node.relu": Doc("""The leaky rectifier: x where x > 0, else 0.2 * x (0.2 rounded to float32).

Its gradient is 1 where the output is above 0, else 0.2 (at exactly 0 too)."""),
    "Node.__repr__": Doc("""The text form, e.g. `Node(data=2.5, grad=0, op='')`, numbers with 6 significant digits."""),
    "Node.__add__": Doc(("self + other.", "self + other. " + _NUMBER), ("other",)),
    "Node.__radd__": Doc(("other + self, with other a number: the same graph as self + other. " + _NUMBER,
                          "other + self, with other the first operand."), ("other",)),
    "Node.__mul__": Doc(("self * other.", "self * other. " + _NUMBER), ("other",)),
    "Node.__rmul__": Doc(("other * self, with other a number: the same graph as self * other. " + _NUMBER,
                          "other * self, with other the first operand."), ("other",)),
    "Node.__neg__": Doc("""-self: a node labelled 'neg'."""),
    "Node.__sub__": Doc("""self - other, computed as self + (-other).

Only a Node may be subtracted: for a number c write `self + -c`.""", ("other",)),
    "Node.__rsub__": Doc("""other - self, computed as other + (-self); other must be a Node.""", ("other",)),
    "Node.__truediv__": Doc("""self / other, computed as self * other ** -1 (so with the 1e-9 shift of a number
exponent: dividing by 0 gives 1e9 * self).

Only a Node may divide: for a number c write `self * (1 / c)`.""", ("other",)),
    "Node.__rtruediv__": Doc("""other / self, computed as other * self ** -1; other must be a Node.""", ("other",)),
    "Node.__pow__": Doc(("""self ** exponent for a number exponent: (self + 1e-9) ** exponent, computed in double
precision and rounded to float32. The exponent is kept in the node, so the result has
self as its only operand.""",
                         """self ** exponent for a Node exponent (not shifted): two operands, self and the exponent.
A number base with a Node exponent is refused."""), ("exponent",)),
    # Module
    "Module.parameters": Doc("""Every weight and bias node as a new list: each neuron's weights in input order, then its
bias; neuron by neuron, layer by layer.

The nodes are the network's own: step() and zero_grad() change what they show."""),
    "Module.zero_grad": Doc("""Set the gradient of every parameter to 0."""),
    # Neuron
    "Neuron.__init__": Doc("""A neuron of `nin` weights (an int, 0 or more) and a bias; `nonlin` (True unless given)
puts its output through the leaky rectifier. Both may be given by keyword."""),
    "Neuron.__call__": Doc("""One Node: `b + w1*x1 + ... + wn*xn` over the first `nin` of `inputs` (the rest is
ignored), through relu() when the neuron is rectified.

`inputs` must be Nodes; fewer than `nin` raise ValueError.""", ("inputs",)),
    "Neuron.parameters": Doc("""The weights in input order, then the bias, as a new list."""),
    "Neuron.clear_weights": Doc("""Replace every weight and the bias by a fresh leaf of the same value: gradient 0,
detached from the graphs of earlier evaluations."""),
    "Neuron.__repr__": Doc("""The text form, e.g. `Neuron(0.5, -0.25, b = 0)` and a newline."""),
    # Layer
    "Layer.__init__": Doc("""A layer of `nout` rectified neurons of `nin` inputs each (both positional only).""",
                          ("nin", "nout")),
    "Layer.__call__": Doc("""The outputs of the neurons, one Node each, as a new list. `inputs` must be Nodes.""",
                          ("inputs",)),
    "Layer.parameters": Doc("""Every neuron's weights and bias, neuron by neuron, as a new list."""),
    "Layer.clear_neurons": Doc("""clear_weights() on every neuron."""),
    "Layer.size": Doc("""The number of neurons."""),
    "Layer.input_size": Doc("""The number of weights of neuron `index`; an index at or beyond size() raises IndexError.""",
                            ("index",)),
    "Layer.__repr__": Doc("""The text form: `Layer(`, then every neuron's line indented by two spaces."""),
    # MLP
    "MLP.__init__": Doc("""A network of `nin` inputs and layers of the sizes in `nouts` (a sequence of ints, at
least one), all rectified, the last one included. Both positional only.""", ("nin", "nouts")),
    "MLP.__call__": Doc(("""The outputs of the last layer, as a new list of Nodes, for a sequence of Nodes.""",
                         """The outputs of the last layer, as a new list of Nodes, for a one-dimensional array of
`nin` numbers (a NumPy array of any number type, or a list or tuple of numbers): every
element becomes a new float32 leaf."""), ("inputs",)),
    "MLP.parameters": Doc("""Every weight and bias as a new list, first layer first: within a layer neuron by neuron,
each neuron's weights in input order, then its bias. With `(w, b)` a layer's pair from
quillon.weights.get, that layer's part is w[0, 0], ..., w[0, -1], b[0], w[1, 0], ...,
b[-1]. The order never changes, so an optimiser of your own may keep its state by index."""),
    "MLP.step": Doc("""Performs a step of gradient descent.

For every parameter: data -= lr * grad, then its gradient is set to 0. `lr` may be
given by keyword."""),
    "MLP.__repr__": Doc("""The text form: `MLP(`, every layer's text, then `))` and `Total Parameters: N`, where N
counts the weights but not the biases (len(parameters()) counts both)."""),
}
