"""The reverse pass: accumulation, visiting order, cleared operands."""

import pytest

from _quillon import Node


@pytest.fixture
def worked():
    """d = (a * b) + a with a = 2, b = 3."""
    a, b = Node(2.0), Node(3.0)
    c = a * b
    d = c + a
    return a, b, c, d


def grads(*nodes):
    return [n.grad() for n in nodes]


def test_worked_example(worked):
    a, b, c, d = worked
    assert d.backward() is None
    assert grads(d, c, a, b) == [1.0, 1.0, 4.0, 2.0]


def test_second_pass_accumulates_on_top(worked):
    a, b, c, d = worked
    d.backward()
    d.backward()
    assert grads(d, c, a, b) == [1.0, 2.0, 11.0, 6.0]


def test_shared_operand_is_processed_once():
    a = Node(2.0)
    e = a + a
    e.backward()
    assert a.grad() == 2.0


def test_backward_on_a_leaf_assigns_one():
    a, b = Node(2.0), Node(3.0)
    c = a * b
    c.backward()
    a.backward()
    assert grads(a, b, c) == [1.0, 2.0, 1.0]


def test_unreachable_nodes_keep_their_gradients():
    a, b = Node(2.0), Node(3.0)
    left = a * b
    right = a + b
    left.backward()
    assert grads(right, a, b) == [0.0, 3.0, 2.0]


def test_gradient_steps_run_in_reverse_depth_first_post_order():
    # x receives 1.0, 1e8 and -1e8. In float32 only the order of the reverse pass
    # (the last product's contribution first) leaves exactly 1.0; the other order gives 0.
    x = Node(5.0)
    r = (x * Node(1.0) + x * Node(1e8)) + x * Node(-1e8)
    r.backward()
    assert x.grad() == 1.0


def test_pass_stops_at_a_cleared_node():
    a, b = Node(2.0), Node(3.0)
    c = a * b
    d = c + Node(1.0)
    c.clear_prev()
    d.backward()
    # c still gets its gradient; its former operands, though alive, receive nothing.
    assert grads(d, c, a, b) == [1.0, 1.0, 0.0, 0.0]


def test_pass_through_a_cleared_node_whose_operands_are_gone():
    c = Node(2.0) * Node(3.0)
    c.clear_prev()  # the operands had no other owner and are destroyed here
    d = c * Node(4.0)
    d.backward()
    assert (c.grad(), d.data()) == (4.0, 24.0)
