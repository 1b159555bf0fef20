"""quillon.backprop: the record of a reverse pass against the engine's own pass, bit for bit,
on random graphs of every operation, and what each step shows."""

from __future__ import annotations

import math
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import f32, same, search
from quillon import MLP, Neuron, Node
from quillon import backprop
from quillon.backprop import backward, order

# A graph as a list of instructions over a growing pool of nodes: each picks its operands
# among all nodes made so far, so that nodes are shared, used twice by one operation, and
# reached along several paths.
# Now and then a NaN of either sign, an infinity or a signed zero: the NaN rule of the
# engine's + and * shows in the bits of a gradient only where two NaNs meet.
values = st.floats(-3.0, 3.0, width=32) | st.sampled_from([math.nan, -math.nan, math.inf, -math.inf, -0.0])
OPERATIONS = ["+", "*", "-", "/", "neg", "relu", "pow number", "pow node", "+ number", "number *",
              "neuron", "clear"]
instruction = st.tuples(st.sampled_from(OPERATIONS), st.integers(0, 10**6), st.integers(0, 10**6), values)


def build(leaves: list[float], program: list[tuple[str, int, int, float]], neuron: Neuron) -> tuple[Node, list[Node]]:
    pool = [Node(v) for v in leaves]
    for op, i, j, c in program:
        a, b = pool[i % len(pool)], pool[j % len(pool)]
        if op == "+":
            pool.append(a + b)
        elif op == "*":
            pool.append(a * b)
        elif op == "-":
            pool.append(a - b)
        elif op == "/":
            pool.append(a / b)
        elif op == "neg":
            pool.append(-a)
        elif op == "relu":
            pool.append(a.relu())
        elif op == "pow number":
            pool.append(a ** [2.0, -1.0, 3.0, 0.5, c][j % 5])
        elif op == "pow node":
            pool.append(a ** b)
        elif op == "+ number":
            pool.append(a + c)
        elif op == "number *":
            pool.append(c * a)
        elif op == "neuron":
            pool.append(neuron([a, b]))
        elif op == "clear":
            # A result whose operands were cleared: the pass stops there, its step sends nothing.
            t = a * b
            t.clear_prev()
            pool.append(t + a)
    root = pool[-1]
    for n in pool[-4:-1]:  # the last few nodes summed, so that the root reaches more of them
        root = root + n
    return root, pool


def engine_gradients(leaves, program, neuron, passes_before):
    root, _ = build(leaves, program, neuron)
    for _ in range(passes_before):
        root.backward()
    nodes = order(root)
    root.backward()
    return [n.grad() for n in nodes]


@search(300, 40)
@given(leaves=st.lists(values, min_size=1, max_size=4), program=st.lists(instruction, min_size=1, max_size=14),
       passes_before=st.integers(0, 1))
def test_the_record_is_the_engines_pass_bit_for_bit(leaves, program, passes_before):
    neuron = Neuron(2)
    # The same graph twice: one for the record, one for the engine alone.
    wanted = engine_gradients(leaves, program, neuron, passes_before)
    neuron.zero_grad()
    root, _ = build(leaves, program, neuron)
    for _ in range(passes_before):  # a second pass starts from the first's gradients
        root.backward()
    record = backward(root)
    nodes = [s.node for s in record]
    assert len(nodes) == len(wanted)
    # Each step's gradient is final when it runs, so it is the engine's final gradient;
    # and the record's last state is every node's gradient after the pass.
    assert [s.gradient for s in record] == pytest.approx(wanted, nan_ok=True)
    assert all(same(s.gradient, w) for s, w in zip(record, wanted))
    assert all(same(g, w) for g, w in zip(record.gradients(len(record) - 1), wanted))
    assert all(same(n.grad(), w) for n, w in zip(nodes, wanted))
    for s in record:
        assert [send.operand for send in s.sends] == s.node.prev()
        for send in s.sends:
            if send.amount is not None:
                assert same(send.amount, f32(send.amount))


def test_the_order_is_the_engines_worked_example():
    # c = a * b, d = c + a: the post-order is [a, b, c, d]; the steps run d, c, b, a.
    a, b = Node(2.0), Node(3.0)
    c = a * b
    d = c + a
    assert order(d) == [d, c, b, a]
    record = backward(d)
    assert [s.node for s in record] == [d, c, b, a]
    assert (a.grad(), b.grad(), c.grad(), d.grad()) == (4.0, 2.0, 1.0, 1.0)


def test_the_order_decides_the_bits_of_a_shared_gradient():
    # x gets 1e8, 1 and -1e8 from three uses: summed in the pass's order the 1 survives or
    # not, so an order that is merely topological gives other bits.
    x = Node(1.0)
    root = (x * 1e8 + x) + x * -1e8
    record = backward(root)
    assert record[-1].node is x and same(record[-1].gradient, x.grad())
    adds = [send.amount for s in record for send in s.sends if send.operand is x]
    total = 0.0
    for amount in adds:
        total = f32(amount + total)
    assert same(total, x.grad())


@pytest.mark.parametrize(
    "make, operand, derivative, role",
    [
        (lambda a, b: a + b, 0, 1.0, "operand"),
        (lambda a, b: a * b, 0, 3.0, "operand"),
        (lambda a, b: a * b, 1, 2.0, "operand"),
        (lambda a, b: -a, 0, -1.0, "operand"),
        (lambda a, b: a.relu(), 0, 1.0, "operand"),
        (lambda a, b: (-a).relu(), 0, f32(0.2), "operand"),
        (lambda a, b: a ** b, 0, 12.0, "base"),  # b * a ** (b - 1)
        (lambda a, b: a ** b, 1, f32(f32(8.0) * f32(math.log(2.0))), "exponent"),  # a ** b * ln a
    ],
    ids=["+", "* left", "* right", "neg", "relu above 0", "relu below 0", "pow base", "pow exponent"],
)
def test_each_operations_local_derivative(make, operand, derivative, role):
    a, b = Node(2.0), Node(3.0)
    y = make(a, b)
    (first, *_) = backward(y)
    send = first.sends[operand]
    assert first.node is y and first.gradient == 1.0
    assert send.operand is y.prev()[operand] and send.role == role
    assert same(send.local_derivative, derivative) and same(send.amount, derivative)


def test_a_number_exponent_is_not_visible_and_its_operands_gradient_comes_from_the_engine():
    x, t = Node(1.5), Node(0.5)
    d = x - t
    loss = d ** 2
    record = backward(loss, names={"x": x, "d": d, "loss": loss})
    (send,) = record[0].sends
    assert (send.role, send.local_derivative, send.amount) == ("base", None, None)
    assert same(send.gradient, d.grad()) and d.grad() == 2.0  # its only addition: read after the pass
    assert "to d (+) (base): local derivative ?, adds ?, its gradient now 2" in str(record)
    # Below it every step is computed again.
    assert same(record.gradients(len(record) - 1)[[s.node for s in record].index(x)], x.grad())


def test_a_gradient_unknown_between_a_number_powers_step_and_the_next_addition():
    x, y = Node(0.7), Node(1.3)
    root = x * y + x ** 2
    record = backward(root)
    steps = [s.node.op() or "leaf" for s in record]
    assert steps[:3] == ["+", "pow", "*"]  # the power adds to x first, the product after
    position = [s.node for s in record].index(x)
    assert record.gradients(1)[position] is None  # x after the power's step: unknown
    assert same(record.gradients(2)[position], x.grad())  # the product's was the last: x is final
    assert "grad ?" in record.draw(1).source


def test_a_network_in_the_graph():
    model = MLP(3, [4, 2])
    x = [Node(0.5), Node(-1.0), Node(2.0)]
    out = model(x)
    loss = (out[0] - 1.0 * Node(1.0)) * (out[0] + out[1])
    record = backward(loss)
    assert [s.node for s in record] == order(loss)
    for p in model.parameters():
        (k,) = [i for i, s in enumerate(record) if s.node is p]
        assert same(record[k].gradient, p.grad())


def test_a_leaf_root_and_a_cleared_result():
    leaf = Node(5.0)
    leaf.backward()
    (step,) = backward(leaf)
    assert step.gradient == 1.0 and step.sends == ()
    a, b = Node(2.0), Node(3.0)
    c = a * b
    c.clear_prev()
    record = backward(c + 1.0)
    assert record[2].node is c and record[2].sends == ()
    assert a.grad() == 0.0


def test_the_picture_of_a_step_highlights_it_with_the_gradients_as_they_stand():
    a, b = Node(2.0), Node(3.0)
    c = a * b
    d = c + a
    record = backward(d, names={"a": a, "b": b, "c": c})
    first = record.draw(0).source
    # After d's step: c and a hold 1; b is not reached yet.
    assert re.search(r'label="c \(\*\)\\ndata 6\\ngrad 1", fillcolor="#eeeeee"\]', first)
    assert 'label="b\\ndata 3\\ngrad 0"' in first and 'label="a\\ndata 2\\ngrad 1"' in first
    assert len(re.findall(r'color="#d62728"', first)) == 3  # d, and its edges to c and a
    start = record.draw(-1).source
    assert "#d62728" not in start and 'label="+\\ndata 8\\ngrad 1"' in start
    assert 'label="a\\ndata 2\\ngrad 4"' in record.draw(1).source  # c's step adds b's 2 * ... 3 to a


@pytest.mark.parametrize("step", [4, -2, 1.0, True, None])
def test_a_step_that_is_not_there(step):
    record = backward(Node(2.0) * Node(3.0))
    with pytest.raises(IndexError, match=r"step must be an int from -1 to 2"):
        record.draw(step)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: order(1.0), TypeError, "order() takes a Node, not float"),
        (lambda: backward("x"), TypeError, "order() takes a Node, not str"),
        (lambda: backward(Node(1.0), names={1: Node(1.0)}), TypeError, "names must map strings to nodes"),
    ],
)
def test_what_is_refused(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_the_record_changes_the_gradients_as_backward_does():
    x = Node(3.0)
    y = x * x
    y.backward()
    backward(y)  # a second pass: adds again
    assert x.grad() == 12.0 and backprop.backward(Node(1.0))[0].gradient == 1.0


@pytest.mark.parametrize("make", [
    lambda a, b, c: (a * b) * c,  # a NaN gradient (c's) times a NaN value (b's)
    lambda a, b, c: (a + b) * c,
    lambda a, b, c: ((a * c) ** b) * c,
    lambda a, b, c: (-(a * c)).relu() * b,
], ids=["product", "sum", "pow node", "relu"])
def test_where_two_nans_meet_the_record_keeps_the_engines(make):
    # Of two NaNs, the engine's + and * keep the second operand's: the signs tell which.
    def graph():
        return make(Node(1.0), Node(-math.nan), Node(math.nan))

    wanted = graph()
    wanted_nodes = order(wanted)
    wanted.backward()
    record = backward(graph())
    assert all(same(s.gradient, n.grad()) for s, n in zip(record, wanted_nodes))
