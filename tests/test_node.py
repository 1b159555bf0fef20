"""The node record from Python: construction, reads, text form, prev and clear_prev."""

import math

import numpy as np
import pytest

from _quillon import Node
from helpers import f32, same


class OnlyFloat:
    def __float__(self):
        return 4.5

    def __repr__(self):
        return "OnlyFloat()"


class OnlyIndex:
    def __index__(self):
        return 7

    def __repr__(self):
        return "OnlyIndex()"


@pytest.mark.parametrize(
    "arg, data",
    [
        (2.5, 2.5),
        (3, 3.0),
        (True, 1.0),
        (0.1, 0.10000000149011612),
        (OnlyFloat(), 4.5),
        (OnlyIndex(), 7.0),
        (math.nan, math.nan),
        (math.inf, math.inf),
        (-math.inf, -math.inf),
        (1e39, math.inf),
        (-1e39, -math.inf),
        (2**1000, math.inf),
        (1e-50, 0.0),
        (-1e-50, -0.0),
        (np.float64(0.1), f32(0.1)),
        (np.array(2.5), 2.5),
    ],
    ids=repr,
)
def test_construction(arg, data):
    n = Node(arg)
    assert same(n.data(), data)
    assert n.grad() == 0.0
    assert n.op() == ""
    assert n.prev() == []


@pytest.mark.parametrize(
    "value, text",
    [
        (2.5, "Node(data=2.5, grad=0, op='')"),
        (1234567, "Node(data=1.23457e+06, grad=0, op='')"),
        (0.1, "Node(data=0.1, grad=0, op='')"),
        (0.00001, "Node(data=1e-05, grad=0, op='')"),
        (-0.0, "Node(data=-0, grad=0, op='')"),
        (100000, "Node(data=100000, grad=0, op='')"),
        (1e-4, "Node(data=0.0001, grad=0, op='')"),
        (1e39, "Node(data=inf, grad=0, op='')"),
        (-1e39, "Node(data=-inf, grad=0, op='')"),
    ],
)
def test_text_form(value, text):
    n = Node(value)
    assert repr(n) == text
    assert str(n) == text


def test_text_form_of_a_result_after_backward():
    c = Node(2.0) * Node(3.0)
    c.backward()
    assert repr(c) == "Node(data=6, grad=1, op='*')"


def test_text_form_matches_c_general_format():
    n = Node(f32(123.456789))
    assert repr(n) == f"Node(data={n.data():g}, grad=0, op='')"


def test_prev_returns_the_operand_objects_in_order(ab):
    a, b = ab
    c = a + b
    prev = c.prev()
    assert prev[0] is a and prev[1] is b
    assert c.prev() is not prev
    assert c.op() == "+"


def test_changing_the_prev_list_changes_nothing(ab):
    a, b = ab
    c = a + b
    c.prev().clear()
    assert [n is m for n, m in zip(c.prev(), (a, b))] == [True, True]


def test_operands_kept_only_by_a_result_come_back_as_stable_objects():
    c = Node(1.0) + Node(2.0)
    first = c.prev()[0]
    assert first.data() == 1.0
    assert c.prev()[0] is first


def test_clear_prev_keeps_the_node(ab):
    a, b = ab
    c = a + b
    c.backward()
    c.clear_prev()
    assert c.prev() == []
    assert (c.data(), c.grad(), c.op()) == (5.0, 1.0, "+")
    c.clear_prev()
    assert c.prev() == []


def test_clear_prev_on_a_leaf_changes_nothing():
    n = Node(2.5)
    n.clear_prev()
    assert repr(n) == "Node(data=2.5, grad=0, op='')"
