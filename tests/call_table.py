"""Child process of test_fast_calls.py: every operator and call on a table of argument
types, each outcome written as one JSON line.

    python [-X _quillon_no_direct_paths] call_table.py

The interpreter option makes _quillon install no direct paths when it is imported, so that
every call takes the way it takes without them: CPython's generic number slots, pybind11's
(guarded) dispatcher in every method entry. The first line says which way the calls took:
whether Node.relu's method entry is another than that of a method without a direct path
(`Node.clear_prev`), read, never written. The module itself cannot say (it has no member
beyond its classes'), so the entries are read through ctypes structures declared as
CPython declares them.

An outcome is a result's graph (every node's op, value and operand structure, identity
kept: an operand that is one of the case's own objects is named, others numbered in
order of meeting), the gradients after a reverse pass, the calls a subclass's own
operators logged, or an error's type, message and notes.
"""

import ctypes
import json
import math
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np

from _quillon import MLP, Layer, Module, Neuron, Node

LOG = []


class SubNode(Node):
    pass


class SubNodeOps(Node):
    """A subclass with operators of its own, which log their calls and defer to Node's."""

    def __add__(self, other):
        LOG.append(("add", type(other).__name__))
        return Node.__add__(self, other)

    def __radd__(self, other):
        LOG.append(("radd", type(other).__name__))
        return Node.__radd__(self, other)

    def __mul__(self, other):
        LOG.append(("mul", type(other).__name__))
        return Node.__mul__(self, other)

    def __rmul__(self, other):
        LOG.append(("rmul", type(other).__name__))
        return Node.__rmul__(self, other)

    def __rpow__(self, other):
        LOG.append(("rpow", type(other).__name__))
        return NotImplemented


class SubNodeDeclines(Node):
    """A subclass whose reflected operators decline, after logging their call."""

    def __radd__(self, other):
        LOG.append(("declined radd", type(other).__name__))
        return NotImplemented

    def __rmul__(self, other):
        LOG.append(("declined rmul", type(other).__name__))
        return NotImplemented


class FloatingInt(int):
    """An int whose float is another number: only its own __float__ gives that."""

    def __float__(self):
        return 0.25


class Other:
    """A plain class that takes part in + from either side."""

    def __add__(self, other):
        LOG.append(("Other add", type(other).__name__))
        return NotImplemented

    def __radd__(self, other):
        LOG.append(("Other radd", type(other).__name__))
        return "Other.__radd__"


NODES = {
    "Node": lambda: Node(1.5),
    "negative Node": lambda: Node(-0.5),
    "SubNode": lambda: SubNode(1.5),
    "SubNodeOps": lambda: SubNodeOps(1.5),
    "SubNodeDeclines": lambda: SubNodeDeclines(1.5),
    "Node without __init__": lambda: Node.__new__(Node),
}
OTHERS = {
    "float": lambda: 0.75,
    "negative float": lambda: -2.5,
    "float beyond float32": lambda: 1e39,
    "nan": lambda: math.nan,
    "int": lambda: 3,
    "int beyond float32": lambda: 10**39,
    "int beyond double": lambda: 10**400,
    "int with double rounding": lambda: 2**60 + 2**36 + 1,
    "int subclass with __float__": lambda: FloatingInt(3),
    "bool": lambda: True,
    "np.float32": lambda: np.float32(0.75),
    "np.float64": lambda: np.float64(0.1),
    "np.int64": lambda: np.int64(3),
    "Fraction": lambda: Fraction(1, 3),
    "Decimal": lambda: Decimal("0.1"),
    "complex": lambda: 1 + 2j,
    "None": lambda: None,
    "str": lambda: "x",
    "Other": lambda: Other(),
}
KINDS = {**NODES, **OTHERS}

BINARY = {
    "+": lambda x, y: x + y,
    "*": lambda x, y: x * y,
    "**": lambda x, y: x**y,
    "-": lambda x, y: x - y,
    "/": lambda x, y: x / y,
    "pow(x, y, 2)": lambda x, y: pow(x, y, 2),
    "Node.__add__": lambda x, y: Node.__add__(x, y),
    "Node.__radd__": lambda x, y: Node.__radd__(x, y),
    "Node.__mul__": lambda x, y: Node.__mul__(x, y),
    "Node.__rmul__": lambda x, y: Node.__rmul__(x, y),
    "Node.__pow__": lambda x, y: Node.__pow__(x, y),
}
METHODS = ("relu", "data", "grad", "prev", "op", "backward")


class PyMethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p), ("ml_flags", ctypes.c_int),
                ("ml_doc", ctypes.c_char_p)]


class PyCFunctionObject(ctypes.Structure):
    # The object header (a GIL build's), then the method entry.
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_ml", ctypes.POINTER(PyMethodDef))]


def direct_paths_taken():
    def entry(name):
        function = vars(Node)[name].__func__  # the builtin function inside the instancemethod
        return PyCFunctionObject.from_address(id(function)).m_ml.contents.ml_meth

    return entry("relu") != entry("clear_prev")


def message(error):
    # Object addresses (in the reprs of objects without __init__) and the random weights
    # of Neuron and Layer objects in their reprs differ from run to run.
    return re.sub(r"Neuron\([^)]*\)", "Neuron(?)", re.sub(r"0x[0-9a-fA-F]+", "0x?", str(error)))


def describe(result, named):
    """result as JSON-ready data; named: {name: object} for the case's own objects."""
    if isinstance(result, Node):
        return {"graph": graph(result, named)}
    if isinstance(result, list) and result and all(isinstance(x, Node) for x in result):
        return {"nodes": [graph(x, named) for x in result]}
    if isinstance(result, float):
        return {"float": result.hex()}
    return {"type": type(result).__name__, "repr": message(repr(result))}


def graph(root, named):
    """Every node below root once, in order of meeting: name, op, value, operand names;
    then, after a reverse pass from root, every node's gradient."""
    names = {id(obj): name for name, obj in named.items()}
    keep, order, rows = [], [], []

    def name_of(node):
        if id(node) not in names:
            names[id(node)] = f"n{len(order)}"
            keep.append(node)  # holds the id while the walk lasts
        return names[id(node)]

    todo = [root]
    seen = set()
    while todo:
        node = todo.pop(0)
        if id(node) in seen:
            continue
        seen.add(id(node))
        order.append(node)
        operands = node.prev()
        rows.append([name_of(node), node.op(), node.data().hex(), [name_of(p) for p in operands]])
        todo.extend(operands)
    root.backward()
    return {"nodes": rows, "grads": [n.grad().hex() for n in order]}


def outcome(call, named):
    LOG.clear()
    try:
        result = describe(call(), named)
    except Exception as e:  # the error is the outcome
        result = {"error": type(e).__name__, "message": message(e)}
        if hasattr(e, "__notes__"):
            result["notes"] = e.__notes__
    if LOG:
        result["log"] = list(LOG)
    return result


def set_parameters(mlp):
    """Gives every parameter of mlp a fixed value, through two descents of rate 1: to 0,
    then to the value (a descent subtracts the gradient, here the constant's value)."""
    params = mlp.parameters()
    for target in ([p.data() for p in params],
                   [-(((7 * i) % 11) - 5) / 8 for i in range(len(params))]):
        mlp.zero_grad()
        loss = Node(0.0)
        for p, t in zip(params, target):
            loss = loss + p * Node(t)
        loss.backward()
        mlp.step(1.0)


def cases():
    for op, f in BINARY.items():
        for left, make_left in KINDS.items():
            for right, make_right in KINDS.items():
                if left not in NODES and right not in NODES:
                    continue
                if op.startswith("Node.") and left not in NODES:
                    continue
                x, y = make_left(), make_right()
                yield f"{left} {op} {right}", (lambda f=f, x=x, y=y: f(x, y)), {"left": x, "right": y}
    for method in METHODS:
        for kind, make in KINDS.items():
            x = make()
            yield f"{kind}.{method}()", (lambda x=x, m=method: getattr(Node, m)(x)), {"self": x}
        x = Node(2.0)
        yield f"Node.{method}(extra)", (lambda x=x, m=method: getattr(x, m)(1)), {"self": x}
        yield f"Node.{method}(key=)", (lambda x=x, m=method: getattr(x, m)(key=1)), {"self": x}
    for kind, make in KINDS.items():
        x = make()
        yield f"Node({kind})", (lambda x=x: Node(x)), {}
        yield f"SubNode({kind})", (lambda x=x: SubNode(x)), {}
    yield "Node()", (lambda: Node()), {}
    yield "Node(1.0, 2.0)", (lambda: Node(1.0, 2.0)), {}
    yield "Node(value=1.0)", (lambda: Node(value=1.0)), {}
    made = Node(1.0)
    yield "__init__ again", (lambda: Node.__init__(made, 2.0)), {"self": made}
    yield from network_cases()


def network_cases():
    mlp = MLP(2, [3, 1])
    set_parameters(mlp)
    neuron, layer = Neuron(2), Layer(2, 2)
    sub_mlp = type("SubMLP", (MLP,), {})(2, [3, 1])
    set_parameters(sub_mlp)
    a, b = Node(0.5), Node(-1.25)
    inputs = {
        "list of nodes": lambda: [a, b],
        "tuple of nodes": lambda: (a, b),
        "list with a SubNode": lambda: [SubNode(0.5), b],
        "list with None": lambda: [a, None],
        "list with a float": lambda: [a, 2.0],
        "list of one node": lambda: [a],
        "list of three nodes": lambda: [a, b, a],
        "empty list": lambda: [],
        "list subclass": lambda: type("L", (list,), {})([a, b]),
        "generator": lambda: (n for n in (a, b)),
        "float32 array": lambda: np.array([0.5, -1.25], np.float32),
        "float32 array of 3": lambda: np.array([0.5, -1.25, 2.0], np.float32),
        "strided float32 view": lambda: np.array([0.5, 9.0, -1.25, 9.0], np.float32)[::2],
        "reversed float32 view": lambda: np.array([-1.25, 0.5], np.float32)[::-1],
        "big-endian float32": lambda: np.array([0.5, -1.25], ">f4"),
        "float32 array subclass": lambda: np.array([0.5, -1.25], np.float32).view(
            type("A", (np.ndarray,), {})),
        "2-D float32": lambda: np.ones((2, 2), np.float32),
        "0-D float32": lambda: np.array(0.5, np.float32),
        "empty float32": lambda: np.zeros(0, np.float32),
        "(2, 0) float32": lambda: np.zeros((2, 0), np.float32),
        "float64 array": lambda: np.array([0.1, -1.25]),
        "int64 array": lambda: np.array([3, -1]),
        "list of floats": lambda: [0.1, -1.25],
        "list of ints": lambda: [2**60 + 2**36 + 1, 1],
        "list with None and floats": lambda: [None, 1.0],
        "str": lambda: "ab",
        "None": lambda: None,
        "float": lambda: 2.5,
    }
    for kind, make in inputs.items():
        for net_name, net in (("MLP", mlp), ("SubMLP", sub_mlp), ("Neuron", neuron), ("Layer", layer)):
            x = make()
            named = {"a": a, "b": b}
            if net_name == "MLP":
                yield f"{net_name}({kind})", (lambda x=x, net=net: net(x)), named
            else:
                # Their weights are random: only whether and how they fail is compared.
                yield f"{net_name}({kind})", (lambda x=x, net=net: kind_of(net, x)), named
    for lr_kind, make in KINDS.items():
        lr = make()
        yield f"step({lr_kind})", (lambda lr=lr: stepped(mlp, lr)), {}
    yield "step(lr=0.5)", (lambda: stepped(mlp, lr=0.5)), {}
    yield "step()", (lambda: mlp.step()), {}
    yield "step(0.5, 1)", (lambda: mlp.step(0.5, 1)), {}
    for net_name, net in (("MLP", mlp), ("Neuron", neuron), ("Layer", layer), ("SubMLP", sub_mlp)):
        yield f"{net_name}.zero_grad()", (lambda net=net: zeroed(net)), {}
    for other, make in KINDS.items():
        x = make()
        yield f"Module.zero_grad({other})", (lambda x=x: Module.zero_grad(x)), {}
    yield "zero_grad(1)", (lambda: mlp.zero_grad(1)), {}


def kind_of(net, x):
    out = net(x)
    return [type(o).__name__ for o in out] if isinstance(out, list) else type(out).__name__


def stepped(mlp, *args, **kwargs):
    """A descent after a pass that gives every parameter a gradient; the parameters after."""
    out = mlp([Node(0.5), Node(-1.25)])[0]
    out.backward()
    mlp.step(*args, **kwargs)
    values = [p.data().hex() for p in mlp.parameters()]
    set_parameters(mlp)
    return values


def zeroed(net):
    out = net([Node(0.5), Node(-1.25)])
    (out if isinstance(out, Node) else out[0]).backward()
    net.zero_grad()
    return [p.grad().hex() for p in net.parameters()]


def main():
    print(json.dumps(["direct paths taken", direct_paths_taken()]), flush=True)
    for name, call, named in cases():
        print(json.dumps([name, outcome(call, named)]), flush=True)


if __name__ == "__main__":
    main()
