"""
Automatic differentation module written in C++
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['Layer', 'MLP', 'Module', 'Neuron', 'Node']
class Node:
    """
    One float32 scalar of an expression graph, with the gradient that backward() leaves in it.

    Build graphs with + and * (a Node or a number on either side), - and / (a Node on
    both sides: write `n + -1.0` and `n * 0.5` for numbers), ** (a number or a Node
    exponent), unary -, and relu(). Reads are methods: `n.data()`, `n.grad()`.
    There is no float(n): read n.data().
    """
    @typing.overload
    def __add__(self, other: Node, /) -> Node:
        """
        self + other.
        """
    @typing.overload
    def __add__(self, other: typing.SupportsFloat | typing.SupportsIndex, /) -> Node:
        """
        self + other. A number is rounded to float32 and becomes a fresh leaf, one for every use.
        """
    def __init__(self, value: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        """
        A leaf holding `value` rounded to the nearest float32 (beyond the float32
        range: an infinity). An int or a bool is taken as its number; a str is refused.
        """
    @typing.overload
    def __mul__(self, other: Node, /) -> Node:
        """
        self * other.
        """
    @typing.overload
    def __mul__(self, other: typing.SupportsFloat | typing.SupportsIndex, /) -> Node:
        """
        self * other. A number is rounded to float32 and becomes a fresh leaf, one for every use.
        """
    def __neg__(self) -> Node:
        """
        -self: a node labelled 'neg'.
        """
    @typing.overload
    def __pow__(self, exponent: typing.SupportsFloat | typing.SupportsIndex, /) -> Node:
        """
        self ** exponent for a number exponent: (self + 1e-9) ** exponent, computed in double
        precision and rounded to float32. The exponent is kept in the node, so the result has
        self as its only operand.
        """
    @typing.overload
    def __pow__(self, exponent: Node, /) -> Node:
        """
        self ** exponent for a Node exponent (not shifted): two operands, self and the exponent.
        A number base with a Node exponent is refused.
        """
    @typing.overload
    def __radd__(self, other: typing.SupportsFloat | typing.SupportsIndex, /) -> Node:
        """
        other + self, with other a number: the same graph as self + other. A number is rounded to float32 and becomes a fresh leaf, one for every use.
        """
    @typing.overload
    def __radd__(self, other: Node, /) -> Node:
        """
        other + self, with other the first operand.
        """
    def __repr__(self) -> str:
        """
        The text form, e.g. `Node(data=2.5, grad=0, op='')`, numbers with 6 significant digits.
        """
    @typing.overload
    def __rmul__(self, other: typing.SupportsFloat | typing.SupportsIndex, /) -> Node:
        """
        other * self, with other a number: the same graph as self * other. A number is rounded to float32 and becomes a fresh leaf, one for every use.
        """
    @typing.overload
    def __rmul__(self, other: Node, /) -> Node:
        """
        other * self, with other the first operand.
        """
    def __rsub__(self, other: Node, /) -> Node:
        """
        other - self, computed as other + (-self); other must be a Node.
        """
    def __rtruediv__(self, other: Node, /) -> Node:
        """
        other / self, computed as other * self ** -1; other must be a Node.
        """
    def __sub__(self, other: Node, /) -> Node:
        """
        self - other, computed as self + (-other).

        Only a Node may be subtracted: for a number c write `self + -c`.
        """
    def __truediv__(self, other: Node, /) -> Node:
        """
        self / other, computed as self * other ** -1 (so with the 1e-9 shift of a number
        exponent: dividing by 0 gives 1e9 * self).

        Only a Node may divide: for a number c write `self * (1 / c)`.
        """
    def backward(self) -> None:
        """
        Set this node's gradient to 1 and add d(this)/d(m) to the gradient of every node m below it.

        Gradients accumulate: a second pass without a reset (Module.zero_grad(), or MLP.step(),
        which resets after updating) adds again, and nodes inside the graph pass on what they
        hold already, so along a chain the second pass adds more than the first.
        """
    def clear_prev(self) -> None:
        """
        Drop the operands: the node keeps its value and becomes a leaf for later backward() passes.
        """
    def data(self) -> float:
        """
        The value, as a Python float (the float32 widened exactly).

        A method: `n.data` without the call is the bound method itself.
        """
    def grad(self) -> float:
        """
        The gradient that backward() passes have added to this node, as a Python float;
        0.0 until then.
        """
    def op(self) -> str:
        """
        The operation that made this node: '' for a leaf, '+', '*', 'neg', 'pow' or 'LeakyReLU'.
        """
    def prev(self) -> list[Node]:
        """
        The operands of this node, in order, as a new list.

        A node you still hold comes back as the same Python object. Changing the list changes
        nothing in the node.
        """
    def relu(self) -> Node:
        """
        The leaky rectifier: x where x > 0, else 0.2 * x (0.2 rounded to float32).

        Its gradient is 1 where the output is above 0, else 0.2 (at exactly 0 too).
        """
class Module:
    """
    Base class of Neuron, Layer and MLP: their parameters and a gradient reset.

    It cannot be created itself: Module() raises TypeError.
    """
    def parameters(self) -> list[Node]:
        """
        Every weight and bias node as a new list: each neuron's weights in input order, then its
        bias; neuron by neuron, layer by layer.

        The nodes are the network's own: step() and zero_grad() change what they show.
        """
    def zero_grad(self) -> None:
        """
        Set the gradient of every parameter to 0.
        """
class Neuron(Module):
    """
    `nin` weights and a bias: `b + w1*x1 + ... + wn*xn`, through the leaky rectifier when
    `nonlin` is set.

    The weights are drawn uniformly from [-sqrt(6 / (nin + 1)), sqrt(6 / (nin + 1))) by a
    generator seeded afresh for every neuron from the operating system, and the bias starts
    at 0. The class takes no seed; quillon.weights makes seeded networks (the same draw from
    seeds you give), and reads, writes, saves and loads an MLP's weights exactly.
    """
    def __call__(self, inputs: collections.abc.Sequence[Node], /) -> Node:
        """
        One Node: `b + w1*x1 + ... + wn*xn` over the first `nin` of `inputs` (the rest is
        ignored), through relu() when the neuron is rectified.

        `inputs` must be Nodes; fewer than `nin` raise ValueError.
        """
    def __init__(self, nin: typing.SupportsInt | typing.SupportsIndex, nonlin: bool = True) -> None:
        """
        A neuron of `nin` weights (an int, 0 or more) and a bias; `nonlin` (True unless given)
        puts its output through the leaky rectifier. Both may be given by keyword.
        """
    def __repr__(self) -> str:
        """
        The text form, e.g. `Neuron(0.5, -0.25, b = 0)` and a newline.
        """
    def clear_weights(self) -> None:
        """
        Replace every weight and the bias by a fresh leaf of the same value: gradient 0,
        detached from the graphs of earlier evaluations.
        """
    def parameters(self) -> list[Node]:
        """
        The weights in input order, then the bias, as a new list.
        """
class Layer(Module):
    """
    `nout` neurons of `nin` inputs each, all rectified, all reading the same inputs.
    """
    def __call__(self, inputs: collections.abc.Sequence[Node], /) -> list[Node]:
        """
        The outputs of the neurons, one Node each, as a new list. `inputs` must be Nodes.
        """
    def __init__(self, nin: typing.SupportsInt | typing.SupportsIndex, nout: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        A layer of `nout` rectified neurons of `nin` inputs each (both positional only).
        """
    def __repr__(self) -> str:
        """
        The text form: `Layer(`, then every neuron's line indented by two spaces.
        """
    def clear_neurons(self) -> None:
        """
        clear_weights() on every neuron.
        """
    def input_size(self, index: typing.SupportsInt | typing.SupportsIndex, /) -> int:
        """
        The number of weights of neuron `index`; an index at or beyond size() raises IndexError.
        """
    def parameters(self) -> list[Node]:
        """
        Every neuron's weights and bias, neuron by neuron, as a new list.
        """
    def size(self) -> int:
        """
        The number of neurons.
        """
class MLP(Module):
    """
    A multi-layer perceptron: layers of the sizes in `nouts`, the first reading `nin` inputs.

    Every layer is rectified by the leaky rectifier, the last one included: outputs below 0
    come out scaled by 0.2, so targets 0 and 1 train well and -1 only slowly. Once quillon is
    imported, pickle and copy.deepcopy copy a network exactly (see quillon.weights).
    """
    @typing.overload
    def __call__(self, inputs: collections.abc.Sequence[Node], /) -> list[Node]:
        """
        The outputs of the last layer, as a new list of Nodes, for a sequence of Nodes.
        """
    @typing.overload
    def __call__(self, inputs: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /) -> list[Node]:
        """
        The outputs of the last layer, as a new list of Nodes, for a one-dimensional array of
        `nin` numbers (a NumPy array of any number type, or a list or tuple of numbers): every
        element becomes a new float32 leaf.
        """
    def __init__(self, nin: typing.SupportsInt | typing.SupportsIndex, nouts: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], /) -> None:
        """
        A network of `nin` inputs and layers of the sizes in `nouts` (a sequence of ints, at
        least one), all rectified, the last one included. Both positional only.
        """
    def __repr__(self) -> str:
        """
        The text form: `MLP(`, every layer's text, then `))` and `Total Parameters: N`, where N
        counts the weights but not the biases (len(parameters()) counts both).
        """
    def parameters(self) -> list[Node]:
        """
        Every weight and bias as a new list, first layer first: within a layer neuron by neuron,
        each neuron's weights in input order, then its bias. With `(w, b)` a layer's pair from
        quillon.weights.get, that layer's part is w[0, 0], ..., w[0, -1], b[0], w[1, 0], ...,
        b[-1]. The order never changes, so an optimiser of your own may keep its state by index.
        """
    def step(self, lr: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Performs a step of gradient descent.

        For every parameter: data -= lr * grad, then its gradient is set to 0. `lr` may be
        given by keyword.
        """
