"""Pickling and copying the classes: every protocol refuses them with pickle's TypeError,
as protocol 2 always has, except an MLP once `quillon` has registered its reduction,
which then pickles under every protocol. Also the class calls that pickle's old protocols
make: pybind11's base class called on an object, or a class with no bound C++ type behind
it. Each case runs in a process of its own, so that one that ends the interpreter fails
alone."""

import json

import pytest

from children import run_all

MAKE = {
    "Node": "Node(1.5)",
    "Module": "Module.__new__(Module)",
    "Neuron": "Neuron(2)",
    "Layer": "Layer(2, 2)",
    "MLP": "MLP(2, [3, 1])",
}

# Run in the child: each call's outcome, one JSON line each.
CALLS = r"""
import copy, json, pickle, sys
{imports}
from _quillon import MLP, Layer, Module, Neuron, Node

obj = {make}
calls = {{
    "pickle.dumps(obj, 0)": lambda: pickle.dumps(obj, 0),
    "pickle.dumps(obj, 1)": lambda: pickle.dumps(obj, 1),
    "pickle.dumps(obj, 2)": lambda: pickle.dumps(obj, 2),
    "obj.__reduce__()": lambda: obj.__reduce__(),
    "obj.__reduce_ex__(0)": lambda: obj.__reduce_ex__(0),
    "obj.__reduce_ex__(1)": lambda: obj.__reduce_ex__(1),
    "copy.copy(obj)": lambda: copy.copy(obj),
}}
for name, call in calls.items():
    try:
        result = call()
    except Exception as e:
        print(json.dumps([name, type(e).__name__, str(e)]), flush=True)
    else:
        print(json.dumps([name, "result", repr(result) if not isinstance(result, bytes) else "bytes"]), flush=True)
"""


def outcomes(commands):
    done = run_all(commands, timeout=120)
    out = {}
    for key, (returncode, stdout, stderr) in done.items():
        assert returncode == 0, (key, returncode, stderr[-2000:])
        out[key] = {name: rest for name, *rest in map(json.loads, stdout.splitlines())}
    return out


@pytest.fixture(scope="module")
def refused():
    """Every class's calls with `_quillon` alone imported."""
    return outcomes({cls: ["-c", CALLS.format(imports="", make=make)] for cls, make in MAKE.items()})


@pytest.mark.parametrize("cls", MAKE)
def test_every_protocol_refuses_every_class_with_a_type_error(refused, cls):
    expected = ["TypeError", f"cannot pickle '_quillon.{cls}' object"]
    assert refused[cls] == {name: expected for name in (
        "pickle.dumps(obj, 0)", "pickle.dumps(obj, 1)", "pickle.dumps(obj, 2)", "obj.__reduce__()",
        "obj.__reduce_ex__(0)", "obj.__reduce_ex__(1)", "copy.copy(obj)")}


MLP_WITH_PACKAGE = r"""
import json, pickle
import quillon
from _quillon import MLP, Node
from quillon import weights

model = weights.seeded(2, [3, 1], seed=5)
values = lambda m: [(w.tobytes(), b.tobytes()) for w, b in weights.get(m)]
for protocol in (0, 1, 2, pickle.HIGHEST_PROTOCOL):
    other = pickle.loads(pickle.dumps(model, protocol))
    same = type(other) is MLP and values(other) == values(model)
    print(json.dumps([protocol, same]))
# The object's own reduction knows nothing of copyreg's table, under any protocol.
for protocol in (0, 1):
    try:
        model.__reduce_ex__(protocol)
    except TypeError as e:
        print(json.dumps([f"__reduce_ex__({protocol})", str(e)]))
"""


def test_an_mlp_pickles_under_every_protocol_once_the_package_registered_it():
    ((returncode, stdout, stderr),) = run_all({"mlp": ["-c", MLP_WITH_PACKAGE]}, timeout=120).values()
    assert returncode == 0, stderr[-2000:]
    assert [json.loads(line) for line in stdout.splitlines()] == [
        [0, True], [1, True], [2, True], [5, True],
        ["__reduce_ex__(0)", "cannot pickle '_quillon.MLP' object"],
        ["__reduce_ex__(1)", "cannot pickle '_quillon.MLP' object"],
    ]


# pybind11's base class, reached through the classes' bases.
CLASS_CALLS = r"""
import json
from _quillon import Node

Base = Node.__mro__[1]
class OnBase(Base):
    pass
class SubNode(Node):
    pass
calls = {
    "Base(node)": lambda: Base(Node(1.0)),
    "Base(sub_node)": lambda: Base(SubNode(1.0)),
    "Base()": lambda: Base(),
    "Base(node, key=1)": lambda: Base(Node(1.0), key=1),
    "OnBase()": lambda: OnBase(),
    "OnBase(node)": lambda: OnBase(Node(1.0)),
    "SubNode(2.0)": lambda: repr(SubNode(2.0)),
    "Node(2.0)": lambda: repr(Node(2.0)),
}
for name, call in calls.items():
    try:
        print(json.dumps([name, "result", call()]), flush=True)
    except Exception as e:
        print(json.dumps([name, type(e).__name__, str(e)]), flush=True)
"""


def test_calls_of_a_class_with_no_bound_type_raise_type_error():
    (got,) = outcomes({"calls": ["-c", CLASS_CALLS]}).values()
    assert got == {
        # Protocols 0 and 1 call the base on the object: refused as pickle refuses it.
        "Base(node)": ["TypeError", "cannot pickle '_quillon.Node' object"],
        "Base(sub_node)": ["TypeError", "cannot pickle 'SubNode' object"],
        "Base()": ["TypeError", "cannot create 'pybind11_object' instances"],
        "Base(node, key=1)": ["TypeError", "cannot create 'pybind11_object' instances"],
        "OnBase()": ["TypeError", "cannot create 'OnBase' instances"],
        "OnBase(node)": ["TypeError", "cannot create 'OnBase' instances"],
        # The classes themselves and their subclasses are made as before.
        "SubNode(2.0)": ["result", "Node(data=2, grad=0, op='')"],
        "Node(2.0)": ["result", "Node(data=2, grad=0, op='')"],
    }
