"""A network evaluation keeps each neuron's weighted sum compactly and makes its "*" and
"+" nodes only when something reads them. Random actions in random orders on the
exactness harness's worlds (helpers.py): world A is the network's own evaluation,
world B the chain built by hand from the same numbers."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from _quillon import MLP, Layer, Neuron, Node
from helpers import (chain_by_hand, exact, grads_of, graph_snapshot, layers_of, make_network, sum_of,
                     outputs_of, search)

PROFILE = search(examples=400, sanitized=100)


def evaluate(net, kind, x, array):
    return outputs_of(net, kind, np.array([n.data() for n in x], dtype=np.float32) if array else x)


def walk(node, path):
    for i in path:
        ops = node.prev()
        if not ops:
            break
        node = ops[i % len(ops)]
    return node


class World:
    def __init__(self, net, kind, layers, params, sources, values, extras, array, hand):
        # Inputs: a fresh leaf per distinct value index, or a parameter of the network.
        leaves = {}
        self.x = []
        for s in sources:
            if s < 0 and params:
                self.x.append(params[(-1 - s) % len(params)])
            else:
                s %= len(values)
                if array:  # the array form makes a leaf per element
                    s = len(self.x)
                leaves.setdefault(s, Node(values[s % len(values)]))
                self.x.append(leaves[s])
        # The array form makes leaves of its own, which only the graph walk reaches.
        self.inputs = [] if array else list(leaves.values())
        self.outs = chain_by_hand(params, self.x, layers) if hand else evaluate(net, kind, self.x, array)
        # The loss sums the outputs and may use inputs and weights elsewhere as well.
        terms = list(self.outs)
        for i, k in extras if params else []:
            terms.append(self.x[i % len(self.x)] * params[k % len(params)])
        self.root = None
        for t in terms:
            self.root = t if self.root is None else self.root + t


def draw_example(data, modes):
    kind = data.draw(st.sampled_from(["neuron", "layer", "mlp"]))
    nin = data.draw(st.integers(0, 4))
    sizes = data.draw(st.lists(st.integers(0, 3), min_size=1, max_size=3 if kind == "mlp" else 1))
    nonlin = data.draw(st.booleans())
    values = data.draw(st.lists(st.floats(-3.0, 3.0, width=32), min_size=3, max_size=3))
    sources = data.draw(st.lists(st.integers(-6, 2), min_size=nin, max_size=nin))
    array = kind == "mlp" and nin > 0 and sizes[0] > 0 and data.draw(st.booleans())
    if array:
        sources = [data.draw(st.integers(0, 2)) for _ in range(nin)]
    extras = data.draw(st.lists(st.tuples(st.integers(0, 3), st.integers(0, 30)), max_size=2))
    if nin == 0 or array:
        extras = []
    paths = st.lists(st.integers(0, 3), max_size=8)
    actions = data.draw(st.lists(st.one_of([st.tuples(st.just(m), paths) for m in modes]), max_size=6))
    return kind, nin, sizes, nonlin, values, sources, array, extras, actions


def two_worlds(data, modes, copies):
    """World A and world B for one drawn example; B reads copies of the network's
    parameters, or the parameters themselves. Returns (kind, net, A's parameters, B's,
    A, B, actions)."""
    kind, nin, sizes, nonlin, values, sources, array, extras, actions = draw_example(data, modes)
    layers = layers_of(kind, nin, sizes, nonlin)
    net = make_network(kind, nin, sizes, nonlin)
    pa = net.parameters()
    pb = [Node(p.data()) for p in pa] if copies else pa
    a = World(net, kind, layers, pa, sources, values, extras, array, hand=False)
    b = World(None, kind, layers, pb, sources, values, extras, array, hand=True)
    return kind, net, pa, pb, a, b, actions


def look(a, b):
    assert (a.op(), exact(a.data()), exact(a.grad()), len(a.prev())) == (
        b.op(), exact(b.data()), exact(b.grad()), len(b.prev()))
    # The same operand objects every time they are asked for.
    assert all(p is q for p, q in zip(a.prev(), a.prev()))


@PROFILE
@given(st.data())
def test_separate_worlds_agree_in_any_order_of_actions(data):
    """World B's parameters are copies, so every action runs on each world alone."""
    kind, net, pa, pb, a, b, actions = two_worlds(
        data, ["backward", "look", "clear_prev", "clear_weights", "drop_network"], copies=True)
    if a.root is None:
        assert b.root is None and a.outs == [] and b.outs == []
        return
    for action, path in actions:
        na, nb = walk(a.root, path), walk(b.root, path)
        if action == "backward":
            na.backward()
            nb.backward()
        elif action == "clear_prev":
            na.clear_prev()
            nb.clear_prev()
        elif action == "drop_network":
            # The network's parameters live on, held by the graph and by pa; nothing of
            # world A may change with the network gone (it dies by reference counting).
            net = None
        elif action == "clear_weights" and kind != "mlp" and net is not None:
            # The evaluated graph keeps the nodes it read; the network gets new ones.
            (net.clear_weights if kind == "neuron" else net.clear_neurons)()
            assert not any(p is q for p, q in zip(pa, net.parameters()))
        look(na, nb)
        assert grads_of(pa) == grads_of(pb) and grads_of(a.inputs) == grads_of(b.inputs)
    assert graph_snapshot(a.root) == graph_snapshot(b.root)
    assert grads_of(pa) == grads_of(pb) and grads_of(a.inputs) == grads_of(b.inputs)


@PROFILE
@given(st.data(), st.sampled_from([0.5, -0.25, 3.0]))
def test_shared_parameters_agree_through_steps(data, lr):
    """Both worlds read the network's own parameters, so a step between evaluation and
    backward() changes the data both passes read. Gradients of the parameters are
    compared pass by pass, from zero."""
    kind, net, params, _, a, b, actions = two_worlds(
        data, ["backward", "look", "clear_prev", "step"], copies=False)
    if a.root is None:
        return
    for action, path in actions:
        na, nb = walk(a.root, path), walk(b.root, path)
        if action == "backward":
            net.zero_grad()
            na.backward()
            after_a = grads_of(params)
            net.zero_grad()
            nb.backward()
            assert after_a == grads_of(params)
        elif action == "clear_prev":
            na.clear_prev()
            nb.clear_prev()
        elif action == "step":
            (net.step(lr) if kind == "mlp" else net.zero_grad())
        look(na, nb)
        assert grads_of(a.inputs) == grads_of(b.inputs)
    assert graph_snapshot(a.root) == graph_snapshot(b.root)


# ---- the cases by name ----------------------------------------------------------------


def neuron_pair(nin, nonlin=True):
    """A neuron evaluated on fresh inputs, and the same graph by hand on copies."""
    n = Neuron(nin, nonlin)
    params = n.parameters()
    xa = [Node(0.5 * i - 0.75) for i in range(nin)]
    xb = [Node(v.data()) for v in xa]
    copies = [Node(p.data()) for p in params]
    return n, params, xa, n(xa), copies, xb, chain_by_hand(copies, xb, [(nin, 1, nonlin)])[0]


def passes_agree(out, ref, a, b, passes=1):
    """Reverse passes from both roots: the gradients of a and b agree after each, and
    the graphs below the roots agree whole at the end."""
    for _ in range(passes):
        out.backward()
        ref.backward()
        assert grads_of(a) == grads_of(b)
    assert graph_snapshot(out) == graph_snapshot(ref)


@pytest.mark.parametrize("nonlin", [True, False])
def test_neuron_without_weights_is_its_bias(nonlin):
    n = Neuron(0, nonlin)
    [bias] = n.parameters()
    out = n([])
    if nonlin:
        assert out.op() == "LeakyReLU" and out.prev()[0] is bias
    else:
        assert out is bias
    out.backward()
    assert bias.grad() == (float(np.float32(0.2)) if nonlin else 1.0)  # the bias starts at 0


@pytest.mark.parametrize("passes", [2, 3])
def test_repeated_passes_over_count_at_each_position(passes):
    # Without zero_grad, inner nodes pass on what they accumulated: each position of the
    # sum keeps its own gradient, and the weights see the growing sums.
    _, pa, xa, out, pb, xb, ref = neuron_pair(4, nonlin=False)
    passes_agree(out, ref, pa + xa, pb + xb, passes)


def test_backward_from_an_inner_node_then_from_the_top():
    _, pa, xa, out, pb, xb, ref = neuron_pair(3)
    inner_a = out.prev()[0].prev()[0]  # the sum of the bias and the first two products
    inner_b = ref.prev()[0].prev()[0]
    inner_a.backward()
    inner_b.backward()
    passes_agree(out, ref, pa + xa, pb + xb)


def test_operands_are_made_once_and_kept():
    _, params, xa, out, *_ = neuron_pair(2)
    top = out.prev()[0]
    s, p = top.prev()
    assert top.prev()[0] is s and top.prev()[1] is p
    assert p.op() == "*" and p.prev()[0] is params[1] and p.prev()[1] is xa[1]
    assert s.prev()[0].prev() == [] and s.prev()[0] is params[2]  # ((b + w0*x0) + w1*x1)


def test_cleared_sum_is_a_leaf_for_later_passes():
    _, pa, xa, out, pb, xb, ref = neuron_pair(3)
    out.backward()
    ref.backward()
    out.prev()[0].clear_prev()  # never read below: the record goes without its nodes made
    ref.prev()[0].clear_prev()
    assert out.prev()[0].prev() == [] and out.prev()[0].op() == "+"
    passes_agree(out, ref, pa + xa, pb + xb)


def test_graph_outlives_the_network_and_its_weights():
    n, pa, xa, out, pb, xb, ref = neuron_pair(3)
    n.clear_weights()  # the graph keeps the old weights
    del n
    passes_agree(out, ref, pa + xa, pb + xb)


def test_step_between_evaluation_and_backward_reads_the_new_weights():
    # Both graphs read the network's own weights; the step moves them between passes.
    m = MLP(3, [2, 1])
    params = m.parameters()
    xa = [Node(1.5), Node(-2.0), Node(0.25)]
    xb = [Node(v.data()) for v in xa]
    [out] = m(xa)
    [ref] = chain_by_hand(params, xb, [(3, 2, True), (2, 1, True)])
    for _ in range(2):
        m.zero_grad()
        out.backward()
        after_out = grads_of(params)
        m.zero_grad()
        ref.backward()
        assert after_out == grads_of(params)
        m.step(0.5)
    assert grads_of(xa) == grads_of(xb)
    assert graph_snapshot(out) == graph_snapshot(ref)


def test_inputs_shared_between_layers_and_networks():
    # One input list feeds a layer and a network at once; the gradients sum in the
    # order the pass visits them.
    layer, m = Layer(2, 2), MLP(2, [2, 1])
    x = [Node(0.3), Node(-0.8)]
    loss = layer(x)[0] + layer(x)[1] + m(x)[0] + x[0] * x[1]
    copies = [Node(v.data()) for v in x]
    pl = [Node(p.data()) for p in layer.parameters()]
    pm = [Node(p.data()) for p in m.parameters()]
    hl = chain_by_hand(pl, copies, [(2, 2, True)])
    hm = chain_by_hand(pm, copies, [(2, 2, True), (2, 1, True)])
    ref = hl[0] + hl[1] + hm[0] + copies[0] * copies[1]
    loss.backward()
    ref.backward()
    assert grads_of(x + list(layer.parameters()) + list(m.parameters())) == grads_of(copies + pl + pm)
    assert graph_snapshot(loss) == graph_snapshot(ref)


def test_deep_network_of_single_neurons_is_released_without_recursion():
    # 50,000 one-neuron layers: evaluation, reverse pass and release all iterate.
    m = MLP(1, [1] * 50_000)
    [out] = m([Node(0.5)])
    out.backward()
    del out
    m([Node(0.5)])  # the result slot lets go of the old graph too


# The bias as input 0 of its own neuron, and again in the loss: its gradient then sums the
# bias's add step, the first product's multiply step and the loss's own step, and only
# the chain's order of those additions gives the hand-built graph's bits. The loss's step
# runs first, so that the other two add to a gradient that is not zero.
@pytest.mark.parametrize("nonlin", [True, False])
def test_bias_read_as_its_own_first_input_and_again_in_the_loss(nonlin):
    for trial in range(50):
        n = Neuron(3, nonlin)
        *w, b = n.parameters()
        y, z = Node(0.37 * trial - 4.1), Node(1.9 - 0.13 * trial)
        c, d = Node(0.71 + trial), Node(-1.33 - 0.5 * trial)
        out = n([b, y, z])
        loss = out * c + b * d
        loss.backward()
        grads = [v.grad() for v in (*w, b, y, z, c, d)]
        n.zero_grad()
        hy, hz, hc, hd = (Node(v.data()) for v in (y, z, c, d))
        s = b + w[0] * b + w[1] * hy + w[2] * hz
        hand = (s.relu() if nonlin else s) * hc + b * hd
        hand.backward()
        assert loss.data() == hand.data()
        assert list(map(exact, grads)) == list(map(exact, [v.grad() for v in (*w, b, hy, hz, hc, hd)])), trial


# ---- NaN and infinities ------------------------------------------------------------------
#
# Of two NaN operands of a + or *, every path gives the second one's (the NaN rule of
# engine/ops.hpp), whatever the compiler made of the operand order: the packed kernels,
# the term-by-term steps and the array form must give the bits of the chain built by hand.

def f32_of_bits(b):
    return float(np.array([b], dtype=np.uint32).view(np.float32)[0])


NAN_A, NAN_B, NAN_C = f32_of_bits(0x7FC00001), f32_of_bits(0xFFC00002), f32_of_bits(0xFFC00003)
INF = float("inf")


def poisoned_mlp(nin, sizes, nan):
    """An MLP whose every weight and bias is `nan`: a step on NaN gradients puts it there."""
    m = MLP(nin, sizes)
    total = None
    for o in m([Node(1.0)] * nin):
        total = o if total is None else total + o
    (total * Node(nan)).backward()
    m.step(0.5)
    assert all(exact(p.data()) == exact(nan) for p in m.parameters())
    return m


@pytest.mark.parametrize("path", ["packed", "term by term", "array"])
@pytest.mark.parametrize("values", [(NAN_A, NAN_B), (NAN_B, NAN_A), (NAN_A, -INF), (INF, -INF), (NAN_B, 1.5),
                                    (0.0, INF)])
@pytest.mark.parametrize("weights", ["drawn", NAN_A, NAN_C])
@pytest.mark.parametrize("scale", [NAN_C, NAN_A, 1.0])
def test_nan_and_infinite_inputs_take_the_chain_s_bits(path, values, weights, scale):
    m = MLP(3, [4, 2]) if weights == "drawn" else poisoned_mlp(3, [4, 2], weights)
    params = m.parameters()
    copies = [Node(p.data()) for p in params]
    xa = [Node(values[0]), Node(values[1])]
    xa.append(xa[0] if path == "term by term" else Node(-values[0]))
    xb = [Node(v.data()) for v in xa[:2]]
    xb.append(xb[0] if path == "term by term" else Node(xa[2].data()))
    if path == "array":
        outs = m(np.array([v.data() for v in xa], dtype=np.float32))
    else:
        outs = m(xa)
    ref = chain_by_hand(copies, xb, [(3, 4, True), (4, 2, True)])
    # The loss scales by a NaN too, so that NaN gradients meet NaN values, and a second
    # pass adds NaNs to NaN gradients.
    loss = sum_of(outs) * Node(scale)
    hand = sum_of(ref) * Node(scale)
    for _ in range(2):
        loss.backward()
        hand.backward()
        assert grads_of(params) == grads_of(copies)
        if path != "array":
            assert grads_of(xa) == grads_of(xb)
    assert graph_snapshot(loss) == graph_snapshot(hand)
    assert repr(loss) == repr(hand)


def test_weights_made_nan_between_evaluation_and_backward_take_the_chain_s_bits():
    # The evaluation saw finite weights; a step on NaN gradients then moves them to NaN
    # before the pass, which must see that its products of two NaNs need the rule.
    m = MLP(3, [4, 2])
    params = m.parameters()
    xa = [Node(0.5), Node(-1.25), Node(2.0)]
    xb = [Node(v.data()) for v in xa]
    outs = m(xa)
    hand = chain_by_hand(params, xb, [(3, 4, True), (4, 2, True)])
    for root in (sum_of(outs), sum_of(hand)):  # the inputs' gradients NaN already
        (root * Node(NAN_C)).backward()
    m.zero_grad()
    (sum_of(m([Node(1.0)] * 3)) * Node(NAN_A)).backward()
    m.step(0.5)
    assert all(exact(p.data()) == exact(NAN_A) for p in params)
    grads = []
    for root in (sum_of(outs), sum_of(hand)):
        m.zero_grad()
        (root * Node(NAN_B)).backward()
        grads.append(grads_of(params))
    assert grads[0] == grads[1]
    assert grads_of(xa) == grads_of(xb) and exact(xa[0].grad()) == exact(NAN_C)


# A network's hidden layers keep their outputs in their evaluations and the reverse pass
# steps their sums from there, as blocks and runs; array inputs stay packed until shown.
# Those paths too must give the chain's NaN bits: for NaN and infinite inputs of either
# sign, NaN weights here and there, passes whose gradients differ in NaN, and prev()
# shown before, between or after the passes.

def poison(m, picks):
    """Makes parameter k of m the NaN picks[k] (one step on NaN gradients), the others kept."""
    params = m.parameters()
    before = [p.data() for p in params]
    m.zero_grad()
    sum_of([params[k] * Node(nan) for k, nan in picks.items()]).backward()
    m.step(0.5)
    assert [exact(p.data()) for p in params] == [exact(picks.get(k, v)) for k, v in enumerate(before)]


def layer_picks(nin, sizes, layer):
    """NaNs in one layer: its first two neurons' first weights, so that their products'
    steps into the first input's gradient meet with two NaNs, and its last neuron's bias."""
    fans = [nin, *sizes]
    at = sum((fans[i] + 1) * sizes[i] for i in range(layer))
    stride = fans[layer] + 1
    last = sizes[layer] - 1
    return {at: NAN_C, at + min(1, last) * stride: NAN_A, at + last * stride + stride - 1: NAN_B}


def walk_both(a, b, path):
    """Compares the nodes on one path down from a and b."""
    for i in path:
        look(a, b)
        if not a.prev():
            return
        a, b = a.prev()[i % len(a.prev())], b.prev()[i % len(b.prev())]
    look(a, b)


@pytest.mark.parametrize("form", ["nodes", "array"])
@pytest.mark.parametrize("sizes", [[4, 3, 2], [3, 5, 4, 1]])
@pytest.mark.parametrize("values", [(NAN_A, 0.5, -1.25), (NAN_B, NAN_A, INF), (-INF, INF, 0.0), (0.5, -1.25, 2.0)])
@pytest.mark.parametrize("poisoned", [None, 0, 1])
@pytest.mark.parametrize("scales", [(NAN_C, 1.0), (NAN_A, NAN_B)])
@pytest.mark.parametrize("shown", ["never", "before", "between", "one path"])
def test_kept_layers_take_the_chain_s_nan_bits(form, sizes, values, poisoned, scales, shown):
    m = MLP(3, sizes)
    if poisoned is not None:
        poison(m, layer_picks(3, sizes, poisoned))
    params = m.parameters()
    copies = [Node(p.data()) for p in params]
    xa, xb = [Node(v) for v in values], [Node(v) for v in values]
    outs = m(np.array(values, dtype=np.float32) if form == "array" else xa)
    ref = chain_by_hand(copies, xb, layers_of("mlp", 3, sizes))
    assert [exact(o.data()) for o in outs] == [exact(o.data()) for o in ref]
    # One root per pass: the second pass adds gradients whose NaNs differ from the first's.
    roots = [(sum_of(outs) * Node(s), sum_of(ref) * Node(s)) for s in scales]
    if shown == "before":
        assert graph_snapshot(roots[0][0]) == graph_snapshot(roots[0][1])
    for k, (loss, hand) in enumerate(roots):
        loss.backward()
        hand.backward()
        assert grads_of(params) == grads_of(copies), k
        if form == "nodes":
            assert grads_of(xa) == grads_of(xb), k
        if shown == "between" and k == 0:
            assert graph_snapshot(loss) == graph_snapshot(hand)
        if shown == "one path" and k == 0:
            # Down the first output to a first-layer sum, its leaves made there and then.
            walk_both(loss, hand, [0, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1])
    for loss, hand in roots:
        assert graph_snapshot(loss) == graph_snapshot(hand)
    assert repr(roots[-1][0]) == repr(roots[-1][1])


@pytest.mark.parametrize("form", ["nodes", "array"])
@pytest.mark.parametrize("sizes", [[4, 3, 2], [3, 5, 4, 1]])
@pytest.mark.parametrize("before", [None, 1.0, NAN_C])
@pytest.mark.parametrize("scale", [1.0, NAN_B])
@pytest.mark.parametrize("poisoned", [0, 1, -1])
def test_kept_layers_see_weights_made_nan_after_their_evaluation(form, sizes, before, scale, poisoned):
    # The evaluation saw finite weights and inputs; after a first pass (or none), a step
    # makes some weights NaN before the last pass, whose steps must see that a product may
    # now be NaN where the evaluation's were not, whether its terms are fresh or not.
    m = MLP(3, sizes)
    params = m.parameters()
    values = (0.5, -1.25, 2.0)
    xa, xb = [Node(v) for v in values], [Node(v) for v in values]
    outs = m(np.array(values, dtype=np.float32) if form == "array" else xa)
    hand = chain_by_hand(params, xb, layers_of("mlp", 3, sizes))
    if before is not None:
        for root in (sum_of(outs), sum_of(hand)):
            (root * Node(before)).backward()
    poison(m, layer_picks(3, sizes, poisoned % len(sizes)))
    grads = []
    for root in (sum_of(outs), sum_of(hand)):
        m.zero_grad()
        (root * Node(scale)).backward()
        grads.append(grads_of(params))
    assert grads[0] == grads[1]
    if form == "nodes":
        assert grads_of(xa) == grads_of(xb)


@pytest.mark.parametrize("form", ["nodes", "array"])
@pytest.mark.parametrize("sizes", [[4, 3, 2], [3, 5, 4, 1]])
@pytest.mark.parametrize("samples", [[(NAN_A, 0.5, -1.25), (NAN_B, 2.0, 0.75)],
                                     [(0.5, -INF, NAN_C), (1.5, INF, NAN_A), (-0.5, 0.25, NAN_B)]])
def test_samples_with_different_nans_in_one_loss_take_the_chain_s_bits(form, sizes, samples):
    # The chain's gradients stay finite where an output is NaN (the rectifier's slope), so
    # the weights' steps of one sample's evaluation add a NaN product of its input to the
    # NaN another sample's gave: the second operand's, over two passes.
    m = MLP(3, sizes)
    params = m.parameters()
    copies = [Node(p.data()) for p in params]
    xa = [[Node(v) for v in x] for x in samples]
    xb = [[Node(v) for v in x] for x in samples]
    outs = [m(np.array(x, dtype=np.float32) if form == "array" else xs) for x, xs in zip(samples, xa)]
    loss = sum_of([sum_of(o) for o in outs])
    hand = sum_of([sum_of(chain_by_hand(copies, xs, layers_of("mlp", 3, sizes))) for xs in xb])
    for k in range(2):
        loss.backward()
        hand.backward()
        assert grads_of(params) == grads_of(copies), k
        if form == "nodes":
            assert [grads_of(x) for x in xa] == [grads_of(x) for x in xb], k
    assert graph_snapshot(loss) == graph_snapshot(hand)


@pytest.mark.parametrize("form", ["nodes", "array"])
def test_a_kept_sum_keeps_its_own_nan_when_its_output_s_gradient_becomes_another(form):
    # Passes whose gradients overflow: a hidden sum's gradient becomes the NaN of inf - inf
    # while its output's is -inf, then the output's takes the loss's NaN; the sum's
    # rectifier step must keep the sum's own NaN (the second operand's), on the block path too.
    import quillon.weights as qw

    sizes = [4, 3, 2]
    m = MLP(3, sizes)
    qw.set(m, [(np.full((o, i), 0.5, np.float32), np.full(o, 0.125, np.float32))
               for i, o in zip([3, *sizes], sizes)])
    params = m.parameters()
    copies = [Node(p.data()) for p in params]
    values = (0.5, 1.25, 2.0)
    outs = m(np.array(values, dtype=np.float32) if form == "array" else [Node(v) for v in values])
    ref = chain_by_hand(copies, [Node(v) for v in values], layers_of("mlp", 3, sizes))
    for scale in (7e37, 0.0, -INF, NAN_A):
        (sum_of(outs) * Node(scale)).backward()
        (sum_of(ref) * Node(scale)).backward()
    assert grads_of(params) == grads_of(copies)
    top = ref[0].prev()[0]
    kept = top.prev()[1].prev()[1].prev()[0]  # the last hidden neuron's sum
    assert (exact(kept.grad()), exact(top.prev()[1].prev()[1].grad())) == (exact(INF + -INF), exact(NAN_A))
    assert graph_snapshot(outs[0]) == graph_snapshot(ref[0])
