"""Module, Neuron, Layer and MLP from Python: construction, initial weights, evaluation
checked bit for bit against float32 arithmetic done here, parameters, resets and steps."""

import math
from pathlib import Path

import numpy as np
import pytest

from _quillon import MLP, Layer, Module, Neuron, Node
from children import run_all
from helpers import nodes_made, same, sum_of
from quillon._constants import RECTIFIER_SLOPE

F = np.float32
SLOPE = F(RECTIFIER_SLOPE)
TOO_LONG = "vector too long"


def relu(s):
    return s if s > 0 else s * SLOPE


def neuron_forward(ws, b, xs, nonlin=True):
    s = F(b)
    for w, x in zip(ws, xs):
        s = s + F(w) * F(x)
    return relu(s) if nonlin else s


def values(nodes):
    return [n.data() for n in nodes]


def neuron_text(ws, b):
    return "Neuron(" + "".join(f"{w:g}, " for w in ws) + f"b = {b:g})\n"


def nodes(*xs):
    return [Node(x) for x in xs]


# ---- construction and initial weights -------------------------------------------------


@pytest.mark.parametrize("nin", [0, 1, 2, 5, 50])
def test_initial_weights_follow_the_drawing_formula(nin):
    n = Neuron(nin)
    *ws, b = values(n.parameters())
    assert len(ws) == nin and b == 0.0
    bound = F(math.sqrt(F(6.0) / F(nin + 1)))
    lo, span = -bound, bound - (-bound)
    for w in ws:
        assert -bound <= w < bound
        # Each weight is ((k * 2**-24) * range) + lo in float32 for a 24-bit draw k.
        k = round((w - lo) / span * 2**24)
        assert any(F(F(F(j) * F(2**-24)) * span) + lo == F(w) for j in range(k - 3, k + 4))


def test_each_neuron_has_its_own_seed():
    assert values(Neuron(8).parameters()) != values(Neuron(8).parameters())


@pytest.mark.parametrize(
    "args, kwargs, rectified",
    [
        ((3,), {}, True),
        ((3, True), {}, True),
        ((3, False), {}, False),
        ((), {"nin": 3, "nonlin": False}, False),
        ((3,), {"nonlin": 0}, False),
        ((3, None), {}, False),
        ((3, 2), {}, True),
    ],
)
def test_neuron_rectifier_flag(args, kwargs, rectified):
    out = Neuron(*args, **kwargs)(nodes(1.0, 2.0, 3.0))
    assert out.op() == ("LeakyReLU" if rectified else "+")


def test_python_subclass_that_calls_init():
    class Calls(Layer):
        def __init__(self):
            super().__init__(2, 3)

    assert Calls().size() == 3


# ---- text forms ---------------------------------------------------------------------


def test_text_forms_are_built_from_the_weights():
    m = MLP(2, [2, 1])
    p = values(m.parameters())
    n0, n1, n2 = neuron_text(p[0:2], p[2]), neuron_text(p[3:5], p[5]), neuron_text(p[6:8], p[8])
    assert repr(m) == f"MLP(\nLayer(\n  {n0}  {n1}Layer(\n  {n2}))\nTotal Parameters: 6"
    assert str(m) == repr(m)


def test_neuron_and_layer_text_forms():
    n = Neuron(0)
    assert repr(n) == str(n) == "Neuron(b = 0)\n"
    layer = Layer(1, 2)
    p = values(layer.parameters())
    assert repr(layer) == "Layer(\n  " + neuron_text(p[0:1], p[1]) + "  " + neuron_text(p[2:3], p[3])
    assert repr(Layer(3, 0)) == "Layer(\n"


# ---- parameters ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, count, total",
    [
        (lambda: MLP(2, [3, 1]), 13, 9),
        (lambda: MLP(3, [4, 4, 1]), 41, 32),
        (lambda: MLP(2, [0, 2]), 2, 0),
        (lambda: MLP(0, [0]), 0, 0),
        (lambda: Layer(2, 3), 9, None),
        (lambda: Layer(2, 0), 0, None),
        (lambda: Layer(0, -1), 0, None),
        (lambda: Neuron(0), 1, None),
    ],
)
def test_parameter_counts(make, count, total):
    obj = make()
    assert len(obj.parameters()) == count
    assert len(Module.parameters(obj)) == count
    if total is not None:
        assert repr(obj).endswith(f"))\nTotal Parameters: {total}")


def test_parameters_are_listed_neuron_by_neuron_weights_before_bias():
    layer = Layer(2, 3)
    params = layer.parameters()
    # Biases start at exactly 0 and weights almost never do: the zeros mark the biases.
    assert [i for i, v in enumerate(values(params)) if v == 0.0] == [2, 5, 8]
    outs = layer(nodes(1.0, 0.0))
    for k, out in enumerate(outs):
        inner, last = out.prev()[0].prev()  # the rectified sum is ((b + w0*x0) + w1*x1)
        bias, first = inner.prev()
        assert first.prev()[0] is params[3 * k]
        assert last.prev()[0] is params[3 * k + 1]
        assert bias is params[3 * k + 2]


def test_count_at_the_32_bit_limit_fails_listing_cleanly():
    # The weight count is exactly 2**31 - 1: construction works, but count + 1 does not fit.
    m = MLP(-(2**31) + 1, [-1])
    assert repr(m).endswith(f"Total Parameters: {2**31 - 1}")
    with pytest.raises(ValueError, match=TOO_LONG):
        m.parameters()


def test_parameter_lists_are_copies_of_shared_nodes():
    m = MLP(2, [3, 1])
    first = m.parameters()
    second = m.parameters()
    assert first is not second
    assert all(x is y for x, y in zip(first, second))
    first.clear()
    assert len(m.parameters()) == 13


def test_a_later_listing_never_changes_an_earlier_list():
    a, b = Neuron(2), Neuron(3)
    pa = a.parameters()
    pb = b.parameters()
    assert len(pa) == 3 and len(pb) == 4
    assert not any(x is y for x in pa for y in pb)


# ---- evaluation, bit for bit --------------------------------------------------------


@pytest.mark.parametrize("nonlin", [True, False])
@pytest.mark.parametrize("xs", [(0.5, -1.25, 3.0), (-4.0, -4.0, -4.0), (0.1, 0.2, 0.3)])
def test_neuron_value_and_gradients(nonlin, xs):
    n = Neuron(3, nonlin)
    params = n.parameters()
    *ws, b = values(params)
    inputs = nodes(*xs)
    out = n(inputs)
    assert out.data() == neuron_forward(ws, b, xs, nonlin)
    out.backward()
    s = neuron_forward(ws, b, xs, nonlin=False)
    g = F(1.0) if (not nonlin or s > 0) else SLOPE
    assert params[-1].grad() == g
    assert [p.grad() for p in params[:-1]] == [g * F(x) for x in xs]
    assert [x.grad() for x in inputs] == [g * F(w) for w in ws]


def test_neuron_without_weights_reads_none_of_its_inputs():
    n = Neuron(0)
    [bias] = n.parameters()
    [operand] = n(nodes(5.0)).prev()  # under the rectifier: the bias alone
    assert operand is bias


def test_longer_input_is_cut_to_the_neuron_size():
    n = Neuron(2, False)
    xs = nodes(1.0, 2.0, 99.0)
    assert n(xs).data() == n(xs[:2]).data()


def test_mlp_value_and_gradients():
    m = MLP(2, [3, 1])
    p = values(m.parameters())
    params = m.parameters()
    w1 = [p[0:2], p[3:5], p[6:8]]
    b1 = [p[2], p[5], p[8]]
    v, b2 = p[9:12], p[12]
    xs = (F(0.7), F(-1.3))
    inputs = nodes(*xs)
    [out] = m(inputs)

    s1 = [neuron_forward(w, b, xs, nonlin=False) for w, b in zip(w1, b1)]
    h = [relu(s) for s in s1]
    s2 = neuron_forward(v, b2, h, nonlin=False)
    assert out.data() == relu(s2)

    out.backward()
    g2 = F(1.0) if s2 > 0 else SLOPE
    gh = [g2 * F(vj) for vj in v]
    g1 = [g if s > 0 else g * SLOPE for g, s in zip(gh, s1)]
    expected = []
    for j in range(3):
        expected += [g1[j] * xs[0], g1[j] * xs[1], g1[j]]
    expected += [g2 * hj for hj in h] + [g2]
    assert [q.grad() for q in params] == expected
    # Each input collects one product per hidden neuron, the last neuron's first.
    for i, x in enumerate(inputs):
        acc = F(0.0)
        for j in (2, 1, 0):
            acc = g1[j] * F(w1[j][i]) + acc
        assert x.grad() == acc


def test_layer_outputs_are_rectified_and_sized():
    layer = Layer(2, 4)
    outs = layer(nodes(-3.0, 5.0, 7.0))
    assert len(outs) == layer.size() == 4
    assert all(o.op() == "LeakyReLU" for o in outs)
    params = values(layer.parameters())
    for k, o in enumerate(outs):
        assert o.data() == neuron_forward(params[3 * k : 3 * k + 2], params[3 * k + 2], (-3.0, 5.0))


def test_layer_sizes():
    layer = Layer(2, 3)
    assert layer.size() == 3
    assert [layer.input_size(i) for i in range(3)] == [2, 2, 2]
    assert Layer(5, 0)(nodes(1.0)) == []


def test_empty_layer_feeds_bias_only_neurons():
    m = MLP(2, [0, 2])
    outs = m(nodes(1.0, 2.0))
    assert values(outs) == [0.0, 0.0]
    assert all(o.prev()[0].op() == "" for o in outs)


def test_none_beyond_the_read_inputs_is_ignored():
    n = Neuron(1, False)
    assert n([Node(2.0), None]).data() == n(nodes(2.0)).data()


# ---- resets and steps ---------------------------------------------------------------


def trained(m, xs=(1.0, 2.0)):
    [out] = m(nodes(*xs))
    out.backward()
    return out


@pytest.mark.parametrize("lr, step", [
    pytest.param(0.1, lambda m, lr: m.step(lr), id="positional"),
    pytest.param(0.5, lambda m, lr: m.step(lr=lr), id="keyword"),
])
def test_step_moves_each_parameter_against_its_gradient(lr, step):
    m = MLP(2, [3, 1])
    trained(m)
    params = m.parameters()
    before = [(F(q.data()), F(q.grad())) for q in params]
    step(m, lr)
    assert [q.data() for q in params] == [d - F(lr) * g for d, g in before]
    assert all(q.grad() == 0.0 for q in params)
    step(m, lr)
    assert [q.data() for q in params] == [d - F(lr) * g for d, g in before]


def test_step_documentation():
    assert "Performs a step of gradient descent." in MLP.step.__doc__
    assert "lr" in MLP.step.__doc__
    assert Neuron.clear_weights.__doc__.strip().startswith("clear_weights(")


def test_zero_grad_through_the_base_class():
    m = MLP(2, [3, 1])
    trained(m)
    held = m.parameters()
    Module.zero_grad(m)
    assert all(q.grad() == 0.0 and q.prev() == [] for q in held)


def test_clear_weights_replaces_nodes_and_keeps_values():
    n = Neuron(3)
    old = n.parameters()
    n(nodes(1.0, 2.0, 3.0)).backward()
    old_grads = [q.grad() for q in old]
    n.clear_weights()
    new = n.parameters()
    assert values(new) == values(old)
    assert all(q.grad() == 0.0 for q in new)
    assert not any(a is b for a, b in zip(old, new))
    assert [q.grad() for q in old] == old_grads


def forget(net):
    """Drops every reference the test holds to net, then collects."""
    import gc

    del net[:]
    gc.collect()


NETWORKS = {
    "neuron": lambda: Neuron(3),
    "layer": lambda: Layer(3, 4),
    "mlp": lambda: MLP(3, [4, 2]),
}


@pytest.mark.parametrize("make", NETWORKS.values(), ids=NETWORKS.keys())
@pytest.mark.parametrize("kept", ["first", "last", "middle"])
def test_a_parameter_outlives_its_network(make, kept):
    """Parameters share one block of their network: one held alone keeps its value and
    gradient and takes part in new graphs after the network and the rest are gone."""
    net = [make()]
    params = net[0].parameters()
    outs = net[0](nodes(0.5, -1.0, 2.0))
    root = outs if isinstance(outs, Node) else outs[0]
    root.backward()
    p = params[{"first": 0, "last": -1, "middle": len(params) // 2}[kept]]
    value, grad = p.data(), p.grad()
    del params, outs, root
    forget(net)
    # Networks of the same size, run forward and backward, take the memory the network
    # gave back: a kept parameter still reading it would see their numbers.
    for _ in range(20):
        other = make()
        outs = other(nodes(1.5, 0.25, -3.0))
        (outs if isinstance(outs, Node) else outs[0]).backward()
        del other, outs
    forget([])
    assert (p.data(), p.grad()) == (value, grad)
    y = p * 3.0 + p
    y.backward()
    # y = p * 3 + p: p gets 1 (the + step) and then 3 (the * step), each added in float32.
    assert p.grad() == F(F(grad + F(1.0)) + F(3.0))
    assert y.data() == F(F(value * F(3.0)) + value)


@pytest.mark.parametrize("make", NETWORKS.values(), ids=NETWORKS.keys())
def test_a_graph_outlives_its_network(make):
    """An evaluated graph holds the parameters it read: backward after the network is gone
    gives the gradients it gives with the network alive."""
    def first(out):
        return out if isinstance(out, Node) else out[0]
    net = [make()]
    params = net[0].parameters()
    before = first(net[0](nodes(0.5, -1.0, 2.0)))
    after = first(net[0](nodes(0.5, -1.0, 2.0)))
    before.backward()
    alive = [p.grad() for p in params]
    net[0].zero_grad()
    forget(net)
    after.backward()
    assert after.data() == before.data()
    assert [p.grad() for p in params] == alive
    assert any(g != 0.0 for g in alive)


def test_clear_neurons_moves_the_layer_to_new_parameters_in_order():
    layer = Layer(2, 3)
    old = layer.parameters()
    out = layer(nodes(1.0, -2.0))
    out[0].backward()  # gradients that the new nodes must not take over
    layer.clear_neurons()
    new = layer.parameters()
    assert values(new) == values(old) and not any(a is b for a, b in zip(old, new))
    assert all(q.grad() == 0.0 for q in new)
    out[1].backward()  # the evaluation before the clear reads the old nodes only
    g0, g1 = old[2].grad(), old[5].grad()  # the biases': 1 or the rectifier's slope
    assert g0 in (1.0, SLOPE) and g1 in (1.0, SLOPE)
    assert [q.grad() for q in old] == [g0, -2.0 * g0, g0, g1, -2.0 * g1, g1, 0.0, 0.0, 0.0]
    assert all(q.grad() == 0.0 for q in new)
    again = layer(nodes(1.0, -2.0))
    again[2].backward()
    g = new[8].grad()
    assert g in (1.0, SLOPE)
    assert [q.grad() for q in new] == [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, g, -2.0 * g, g]


# ---- the array form of MLP evaluation -----------------------------------------------


def array_cases():
    base = np.array([0.5, -1.5, 2.0, 4.0, -0.25, 1.0], dtype=np.float32)
    readonly = base[:2].copy()
    readonly.flags.writeable = False
    return [
        ("float32", base[:3], base[:3]),
        ("strided", base[::2][:2], base[[0, 2]]),
        ("reversed", base[1::-1], base[[1, 0]]),
        ("column of 2-d", base.reshape(3, 2)[:, 1], base[[1, 3, 5]]),
        ("read-only", readonly, base[:2]),
        ("big-endian", base[:2].astype(">f4"), base[:2]),
        ("float64", base[:2].astype(np.float64), base[:2]),
        ("int64", np.array([1, -2, 3]), np.array([1, -2, 3], np.float32)),
        ("int8", np.array([3, -7], dtype=np.int8), np.array([3, -7], np.float32)),
        ("bool", np.array([True, False]), np.array([1, 0], np.float32)),
        ("list of numbers", [0.5, -1.5], base[:2]),
        ("tuple of mixed numbers", (0.5, -1, 2), np.array([0.5, -1, 2], np.float32)),
        ("broadcast, stride 0", np.broadcast_to(base[2], (2,)), base[[2, 2]]),
        ("misaligned", np.frombuffer(b"\0" + base[:2].tobytes(), np.float32, count=2, offset=1), base[:2]),
        ("nan and inf", np.array([np.nan, np.inf], np.float32), np.array([np.nan, np.inf], np.float32)),
    ]


@pytest.mark.parametrize("name, given, contiguous", array_cases(), ids=lambda c: c if isinstance(c, str) else "")
def test_array_forms_read_like_a_contiguous_float32_copy(name, given, contiguous):
    m = MLP(len(contiguous), [3, 2])
    snapshot = np.array(given, copy=True)
    outs = m(given)
    assert len(outs) == 2 and all(isinstance(o, Node) for o in outs)
    copy = np.ascontiguousarray(contiguous, dtype=np.float32)
    # The same values as the contiguous array, and as the list of nodes made from it.
    for want in (values(m(copy)), values(m([Node(float(x)) for x in copy]))):
        assert all(same(x, y) for x, y in zip(values(outs), want))
    np.testing.assert_array_equal(np.asarray(given), snapshot)  # only read


def test_float64_input_is_rounded_to_float32():
    [o] = MLP(1, [1])(np.array([0.1]))
    leaf = o.prev()[0].prev()[1].prev()[1]
    assert leaf.data() == float(F(0.1)) and leaf.op() == "" and leaf.prev() == []


def test_array_input_leaves_receive_gradients():
    m = MLP(2, [1])
    [out] = m(np.array([1.5, -2.0], dtype=np.float32))
    out.backward()
    add2 = out.prev()[0]
    x1 = add2.prev()[1].prev()[1]
    w1 = m.parameters()[1]
    g = 1.0 if add2.data() > 0 else float(SLOPE)
    assert x1.data() == -2.0 and x1.grad() == float(F(g) * F(w1.data()))


def made_by(call):
    before = nodes_made()
    result = call()
    return nodes_made() - before, result


@pytest.mark.parametrize("expression, nodes", [
    (lambda a, b: a * b, 1),
    (lambda a, b: a * 0.75, 2),  # the number's leaf, then the product
    (lambda a, b: a - b, 2),  # neg, then +
    (lambda a, b: a / b, 2),  # pow, then *
    (lambda a, b: a ** 2.0, 1),
    (lambda a, b: a.relu(), 1),
    (lambda a, b: Node(0.5), 1),
])
def test_the_count_of_nodes_made_sees_every_node(expression, nodes):
    a, b = Node(1.5), Node(-2.0)
    assert made_by(lambda: expression(a, b))[0] == nodes


def test_a_network_makes_nodes_only_for_what_python_sees():
    # A sample of the wide network: its call makes its outputs alone (the hidden layers'
    # and the array's stay in their evaluations), the loss its additions.
    m = MLP(64, [64, 64, 10])
    x = np.linspace(-2.0, 2.0, 64, dtype=np.float32)
    for _ in range(2):
        called, out = made_by(lambda: m(x))
        assert called == len(out) == 10
        sample, _ = made_by(lambda: sum_of(out).backward())
        assert called + sample <= 30


def test_an_array_call_makes_its_inputs_only_once_they_are_shown():
    m = MLP(8, [4, 3])
    x = np.linspace(-1.0, 1.0, 8, dtype=np.float32)
    listed = [Node(float(v)) for v in x]
    by_list, _ = made_by(lambda: m(listed))
    by_array, out = made_by(lambda: m(x))
    assert by_array == by_list  # the records alone
    top = out[0].prev()[0]
    firsts = [top.prev()[1].prev()[1], top.prev()[0].prev()[1].prev()[1]]  # two first-layer sums
    # Below the first sum shown, its chain and the eight leaves; below the second, its chain
    # over the same leaves.
    shown = [made_by(lambda: h.prev()[0].prev())[0] for h in firsts]
    assert shown[0] - shown[1] == 8
    leaves = [firsts[k].prev()[0].prev()[1].prev()[1] for k in range(2)]
    assert leaves[0] is leaves[1] and leaves[0].data() == float(x[7]) and leaves[0].prev() == []


# The very first reverse pass of a process, through a network of several layers, gives
# the gradients of the same graph built by hand: nothing may depend on passes having run
# before (every other test here runs after some).
FIRST_PASS = """
import sys
sys.path.insert(0, sys.argv[1])
from _quillon import MLP, Node
from helpers import chain_by_hand, grads_of, layers_of, sum_of

sizes = [3, 4, 4, 2]
m = MLP(sizes[0], sizes[1:])
params = m.parameters()
x = [Node(0.5), Node(-1.25), Node(2.0)]
loss = sum_of(m(x))
loss.backward()  # the first pass of this process
grads = grads_of(params + x)
nonzero = sum(p.grad() != 0.0 for p in params + x)

m.zero_grad()
hand_x = [Node(n.data()) for n in x]
hand = sum_of(chain_by_hand(params, hand_x, layers_of("mlp", sizes[0], sizes[1:])))
hand.backward()
print(loss.data() == hand.data(), grads == grads_of(params + hand_x), nonzero)
"""


def test_the_first_pass_of_a_process_through_a_network_matches_the_graph_by_hand():
    [(returncode, out, err)] = run_all({"first": ["-c", FIRST_PASS, str(Path(__file__).parent)]}, timeout=120).values()
    assert returncode == 0, err[-2000:]
    same_value, same_grads, nonzero = out.split()
    assert (same_value, same_grads) == ("True", "True")
    assert int(nonzero) > 10  # the comparison is not between two sets of zeros
