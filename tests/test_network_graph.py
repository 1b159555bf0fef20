"""A network evaluation builds exactly the graph its neurons describe: the same values and,
after a reverse pass, the same gradients, bit for bit, as the graph built by hand from the
network's own parameters with Node operators (the exactness harness of helpers.py), in
scenarios of every order of observation."""

import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

from _quillon import MLP, Layer, Neuron, Node
from helpers import chain_by_hand, exact, grads_of, layers_of, search, sum_of


@pytest.mark.parametrize("sizes", [[2, 16, 16, 1], [3, 5, 4, 2], [1, 1]])
def test_evaluation_matches_graph_built_by_hand(sizes):
    m = MLP(sizes[0], sizes[1:])
    params = m.parameters()
    layers = layers_of("mlp", sizes[0], sizes[1:])
    x = [Node(0.25 * i - 0.7) for i in range(sizes[0])]
    net = m(x)
    sum_of(net).backward()
    grads = grads_of(params + x)
    m.zero_grad()
    x2 = [Node(n.data()) for n in x]
    ref = chain_by_hand(params, x2, layers)
    sum_of(ref).backward()
    assert [exact(o.data()) for o in net] == [exact(o.data()) for o in ref]
    assert grads == grads_of(params + x2)


# ---- every order of observation ----------------------------------------------------------
#
# A scenario runs twice on the same network objects: once evaluating them, once building
# the same graph by hand from their parameters() with Node operators. Both runs log what a
# caller can see (values, gradients, labels, operand lists, which Python object is which,
# text forms) after every action; the logs must be equal, bit for bit. Identity is logged
# as the index of the object in the order the run first held it, and every object handed
# out stays held, so a node that comes back as a new object shows up as a new index.

def dbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


class Net:
    """A network object and the shape the hand-built graph follows."""

    # How the hand-built graph starts each sum and makes each product.
    bias = staticmethod(lambda b: b)
    product = staticmethod(lambda w, x: w * x)

    def __init__(self, kind, nin, sizes, nonlin=True):
        self.kind, self.nin, self.sizes = kind, nin, sizes
        if kind == "mlp":
            self.obj = MLP(nin, sizes)
        elif kind == "layer":
            self.obj = Layer(nin, sizes[0])
        else:
            self.obj = Neuron(nin, nonlin)
        self.nonlin = nonlin
        self.initial = [p.data() for p in self.obj.parameters()]

    def fresh(self):
        """The object with the weights it was made with, as leaves with zero gradients.
        A run may step a network's weights anywhere, so each run of an MLP gets a copy;
        neurons and layers keep their values and start again from clear_weights()."""
        if self.kind == "mlp":
            obj = MLP(self.nin, self.sizes)
            set_parameters(obj, self.initial)
        elif self.kind == "layer":
            obj = self.obj
            obj.clear_neurons()
        else:
            obj = self.obj
            obj.clear_weights()
        assert [dbits(p.data()) for p in obj.parameters()] == [dbits(v) for v in self.initial]
        assert all(p.grad() == 0.0 and p.prev() == [] for p in obj.parameters())
        return obj

    def evaluate(self, obj, x, hand):
        if not hand:
            out = obj(x)
            return [out] if self.kind == "neuron" else out
        if len(x) and not isinstance(x[0], Node):  # numbers: each becomes a new float32 leaf
            x = [Node(float(np.float32(v))) for v in x]
        layers = layers_of(self.kind, self.nin, self.sizes, self.nonlin)
        return chain_by_hand(obj.parameters(), x, layers, bias=self.bias, product=self.product)


def set_parameters(m, values):
    """Sets every parameter of an MLP to exactly the given values: steps are the only way."""
    params = m.parameters()
    if not params:
        return
    m.zero_grad()
    for targets in ([p.data() for p in params], [-v for v in values]):
        # The sum hands each product gradient 1, so each parameter's gradient is its target.
        total = params[0] * Node(targets[0])
        for p, t in zip(params[1:], targets[1:]):
            total = total + p * Node(t)
        total.backward()
        m.step(1.0)  # first p - p = 0, then 0 - (-v) = v


class Run:
    """One run of a scenario, logging what it sees."""

    def __init__(self, nets, setup, hand):
        self.nets, self.setup, self.hand = nets, setup, hand
        self.objs = [net.fresh() for net in nets]
        self.held, self.index, self.log = [], {}, []
        self.roots = []
        self.results = []  # every list an evaluation returned, as returned
        self.inputs = None
        if setup["form"] == "nodes":
            self.inputs = [Node(v) for v in setup["values"]]
        elif setup["form"] == "repeated":
            # Inputs listed twice: their sums take the steps one term at a time.
            first = [Node(v) for v in setup["values"][:2]]
            self.inputs = [first[k % 2] for k in range(len(setup["values"]))]
        elif setup["form"] == "parameters":
            # The first network's last layer's parameters (then new leaves, if too few): the
            # first layer's steps add to the gradients of weights the last layer's own
            # steps add to.
            net = nets[0]
            fans = [net.nin, *net.sizes]
            last = (fans[-2] + 1) * fans[-1] if net.kind == "mlp" else None
            params = self.objs[0].parameters()
            params = params[len(params) - last :] if last else params
            self.inputs = (params + [Node(v) for v in setup["values"]])[: len(setup["values"])]
        for n in self.inputs or []:
            self.ref(n)

    def ref(self, node):
        k = self.index.get(id(node))
        if k is None:
            k = self.index[id(node)] = len(self.held)
            self.held.append(node)
        return k

    def describe(self, node):
        return (self.ref(node), node.op(), dbits(node.data()), dbits(node.grad()), repr(node))

    def walk(self, root):
        seen, stack = set(), [root]
        while stack:
            node = stack.pop()
            k = self.ref(node)
            if k in seen:
                continue
            seen.add(k)
            prev = node.prev()
            self.log.append(("node", self.describe(node), [self.ref(p) for p in prev]))
            stack.extend(reversed(prev))

    def at(self, root, path):
        node = self.roots[root % len(self.roots)]
        for i in path:
            prev = node.prev()
            for p in prev:
                self.ref(p)
            if not prev:
                break
            node = prev[i % len(prev)]
        return node

    def evaluate(self):
        outs = []
        for net, obj, feed in zip(self.nets, self.objs, self.setup["feed"]):
            if feed == "chain" and len(outs) >= net.nin:
                x = outs[len(outs) - net.nin :]
            elif self.inputs is None and net.kind == "mlp" and net.nin > 0 and net.sizes[0] > 0:
                x = self.setup["values"][: net.nin]
                if self.setup["container"] != "list":
                    x = np.array(x, dtype=self.setup["container"])
            elif self.inputs is None:
                x = [Node(v) for v in self.setup["values"][: net.nin]]
            else:
                x = self.inputs
            y = net.evaluate(obj, x, self.hand)
            self.results.append(y)
            self.log.append(("outputs", [self.describe(o) for o in y]))
            outs += y
        terms = list(outs)
        for kind, i, pos, c in self.setup["extras"]:
            if kind == "input" and self.inputs:
                term = self.inputs[i % len(self.inputs)] * c
            elif kind == "weight" and (params := self.objs[i % len(self.objs)].parameters()):
                term = params[pos % len(params)] * c
            elif kind == "square" and outs:
                term = (outs[i % len(outs)] + -c) ** 2
            else:
                continue
            terms.insert(pos % (len(terms) + 1), term)
        loss = terms[0] if terms else Node(0.0)
        for t in terms[1:]:
            loss = loss + t
        self.roots += outs + [loss]
        self.log.append(("loss", self.describe(loss)))

    def act(self, action):
        name, *args = action
        if name == "backward":
            node = self.at(*args)
            node.backward()
            self.log.append(("backward", self.ref(node)))
        elif name == "walk":
            self.walk(self.roots[args[0] % len(self.roots)])
        elif name == "peek":
            self.log.append(("peek", self.describe(self.at(*args))))
        elif name == "clear_prev":
            node = self.at(*args)
            node.clear_prev()
            self.log.append(("clear_prev", self.ref(node)))
        elif name == "step":
            mlps = [obj for net, obj in zip(self.nets, self.objs) if net.kind == "mlp"]
            if mlps:
                mlps[0].step(args[0])
        elif name == "zero_grad":
            self.objs[args[0] % len(self.objs)].zero_grad()
        elif name == "clear":
            k = args[0] % len(self.objs)
            if self.nets[k].kind == "layer":
                self.objs[k].clear_neurons()
            elif self.nets[k].kind == "neuron":
                self.objs[k].clear_weights()
        elif name == "evaluate":
            self.evaluate()
        elif name == "params":
            self.observe_parameters()
        elif name == "forget":
            # Let go of every node object handed out so far, except the roots and inputs.
            self.held, self.index = [], {}
        else:
            raise ValueError(name)

    def observe_parameters(self):
        for obj in self.objs:
            self.log.append(("module", repr(obj), [self.describe(p) for p in obj.parameters()]))

    def finish(self):
        # A list returned earlier is never changed by later evaluations.
        self.log.append(("results", [[self.ref(o) for o in y] for y in self.results]))
        for root in list(self.roots):
            self.walk(root)
        self.observe_parameters()
        return self.log


def run_scenario(nets, setup, actions, hand):
    run = Run(nets, setup, hand)
    run.evaluate()
    for action in actions:
        run.act(action)
    return run.finish()


def assert_same_logs(nets, setup, actions):
    by_net = run_scenario(nets, setup, actions, hand=False)
    by_hand = run_scenario(nets, setup, actions, hand=True)
    for k, (a, b) in enumerate(zip(by_net, by_hand)):
        assert a == b, f"entry {k} differs:\n  network: {a}\n  by hand: {b}"
    assert len(by_net) == len(by_hand)


def make_setup(values=(0.5, -1.25, 2.0, 0.75), form="nodes", feed=None, extras=(), container="float32", nets=1):
    return {
        "values": list(values),
        "form": form,
        "container": container,
        "feed": list(feed or ["inputs"] * nets),
        "extras": list(extras),
    }


DEEPEST = [0] * 12  # down the first operands to the bias of the first neuron

# (networks, setup options, actions). Root -1 is the loss of the latest evaluation; paths
# are indices into prev(), taken modulo its length, stopping at a leaf.
SCENARIOS = {
    "repeated backward": (
        [("mlp", 2, [3, 2])], {},
        [("backward", -1, []), ("backward", -1, []), ("backward", -1, [])],
    ),
    "repeated backward, walked between passes": (
        [("mlp", 2, [3, 2])], {},
        [("backward", -1, []), ("walk", -1), ("backward", -1, []), ("walk", -1), ("backward", -1, [])],
    ),
    "step between forward and backward": (
        [("mlp", 2, [3, 2])], {},
        [("backward", -1, []), ("step", 0.1), ("backward", -1, []), ("params", 0), ("backward", -1, [])],
    ),
    "step between forward and backward, walked first": (
        [("mlp", 2, [3, 2])], {},
        [("walk", -1), ("backward", -1, []), ("step", 0.5), ("walk", -1), ("backward", -1, [])],
    ),
    "step, evaluate again, backward through the first graph": (
        [("mlp", 2, [2, 2])], {},
        [("backward", -1, []), ("step", 0.1), ("evaluate",), ("backward", 2, []), ("backward", -1, [])],
    ),
    "zero_grad between passes": (
        [("mlp", 3, [2, 1])], {},
        [("backward", -1, []), ("zero_grad", 0), ("backward", -1, [])],
    ),
    "clear_weights after an evaluation": (
        [("neuron", 3, [1])], {},
        [("clear", 0), ("backward", -1, []), ("params", 0), ("evaluate",), ("backward", -1, [])],
    ),
    "clear_weights after a backward pass": (
        [("neuron", 2, [1])], {},
        [("backward", -1, []), ("clear", 0), ("evaluate",), ("backward", -1, []), ("backward", 0, [])],
    ),
    "clear_neurons after an evaluation": (
        [("layer", 2, [3])], {},
        [("clear", 0), ("backward", -1, []), ("evaluate",), ("backward", -1, []), ("backward", 1, [])],
    ),
    "clear_prev on the output": (
        [("mlp", 2, [2, 1])], {},
        [("clear_prev", 0, []), ("backward", -1, []), ("backward", 0, [])],
    ),
    "clear_prev on the rectifier's sum": (
        [("mlp", 2, [2, 1])], {},
        [("clear_prev", 0, [0]), ("backward", -1, []), ("backward", 0, [0, 0])],
    ),
    "clear_prev on a product": (
        [("mlp", 2, [2, 2])], {},
        [("clear_prev", 0, [0, 1]), ("backward", -1, []), ("backward", 1, [])],
    ),
    "clear_prev on the innermost sum, then backward from above and below": (
        [("mlp", 3, [3, 1])], {},
        [("clear_prev", 0, [0, 0, 0]), ("backward", -1, []), ("backward", 0, [0, 0, 0]),
         ("backward", 0, [0, 0]), ("backward", -1, [])],
    ),
    "clear_prev deep in the first layer": (
        [("mlp", 2, [2, 2])], {},
        [("clear_prev", 0, [0, 0, 1, 1, 0]), ("backward", -1, []), ("backward", 1, [0, 1, 1])],
    ),
    "clear_prev after backward": (
        [("mlp", 2, [3, 1])], {},
        [("backward", -1, []), ("clear_prev", 0, [0, 1]), ("backward", -1, []), ("walk", -1)],
    ),
    "backward from an inner node before the outer one": (
        [("mlp", 2, [2, 1])], {},
        [("backward", 0, [0, 0]), ("backward", -1, []), ("backward", 0, [0, 0])],
    ),
    "backward from an inner node after the outer one": (
        [("mlp", 2, [2, 1])], {},
        [("backward", -1, []), ("backward", 0, [0, 1]), ("backward", 0, [0, 1, 1, 0, 1])],
    ),
    "backward from the deepest sum and product": (
        [("mlp", 2, [2, 2])], {},
        [("backward", 1, DEEPEST), ("backward", 1, [0, 0, 1]), ("backward", -1, [])],
    ),
    "prev held before backward, read after": (
        [("mlp", 2, [3, 1])], {},
        [("peek", 0, [0, 0, 1]), ("peek", 0, [0, 1, 1, 0, 0]), ("backward", -1, []),
         ("peek", 0, [0, 0, 1]), ("walk", -1)],
    ),
    "prev first read after backward": (
        [("mlp", 2, [3, 1])], {},
        [("backward", -1, []), ("peek", 0, [0, 0, 1]), ("backward", -1, []), ("walk", -1)],
    ),
    "inner nodes read, let go, read again": (
        [("mlp", 2, [2, 2])], {},
        [("walk", -1), ("forget",), ("backward", -1, []), ("walk", -1), ("forget",), ("backward", 1, [0, 1])],
    ),
    "inputs shared by a network, a layer and a neuron": (
        [("mlp", 2, [2, 1]), ("layer", 2, [2]), ("neuron", 3, [1])], {"nets": 3},
        [("backward", -1, []), ("walk", -1), ("backward", -1, [])],
    ),
    "network fed by another network's outputs": (
        [("mlp", 2, [3]), ("mlp", 3, [2, 1])], {"nets": 2, "feed": ["inputs", "chain"]},
        [("backward", -1, []), ("backward", 3, [0, 0]), ("backward", -1, [])],
    ),
    "inputs used elsewhere in the loss": (
        [("mlp", 2, [2, 1])],
        {"extras": [("input", 0, 0, 0.5), ("input", 1, 9, -2.0), ("input", 0, 1, 3.0)]},
        [("backward", -1, []), ("backward", -1, [])],
    ),
    "weights used elsewhere in the loss": (
        [("mlp", 2, [2, 1])],
        {"extras": [("weight", 0, 0, 0.5), ("weight", 0, 4, -2.0), ("weight", 0, 8, 3.0), ("weight", 0, 2, 1.5)]},
        [("backward", -1, []), ("step", 0.1), ("backward", -1, [])],
    ),
    "squared errors of the outputs": (
        [("mlp", 3, [3, 2])], {"extras": [("square", 0, 0, 0.5), ("square", 1, 5, -0.25)]},
        [("backward", -1, []), ("step", 0.05), ("evaluate",), ("backward", -1, [])],
    ),
    "Neuron(0)": (
        [("neuron", 0, [1])], {},
        [("backward", -1, []), ("backward", 0, []), ("clear", 0), ("evaluate",), ("backward", -1, [])],
    ),
    "Neuron(0, False): the output is the bias node": (
        [("neuron", 0, [1], False)], {"extras": [("weight", 0, 0, 2.0)]},
        [("backward", -1, []), ("zero_grad", 0), ("backward", 0, []), ("clear", 0), ("evaluate",),
         ("backward", -1, [])],
    ),
    "Neuron(2, False)": (
        [("neuron", 2, [1], False)], {},
        [("backward", 0, [1]), ("backward", -1, []), ("clear_prev", 0, [0]), ("backward", -1, [])],
    ),
    "empty layer": (
        [("layer", 2, [0]), ("neuron", 2, [1])], {"nets": 2},
        [("backward", -1, []), ("clear", 0), ("evaluate",)],
    ),
    "network with an empty layer": (
        [("mlp", 2, [0, 2])], {},
        [("backward", -1, []), ("step", 0.1), ("backward", 0, []), ("evaluate",)],
    ),
    "inputs listed twice, through steps and passes": (
        [("mlp", 4, [3, 2]), ("layer", 3, [2])], {"nets": 2, "form": "repeated"},
        [("backward", -1, []), ("step", 0.1), ("backward", -1, []), ("walk", -1), ("backward", 0, [0, 1])],
    ),
    "array form": (
        [("mlp", 3, [2, 2])], {"form": "numbers"},
        [("backward", -1, []), ("walk", -1), ("step", 0.1), ("evaluate",), ("backward", -1, [])],
    ),
    "array form, one first-layer sum shown between passes": (
        # Its leaves are made then, with their gradients so far; the other sums' steps then
        # add to them.
        [("mlp", 3, [2, 2])], {"form": "numbers"},
        [("backward", -1, []), ("peek", 0, [0, 1, 1, 0, 1, 1]), ("backward", -1, []), ("backward", 1, []),
         ("peek", 0, [0, 1, 1, 0, 1, 1])],
    ),
    "list of numbers": (
        [("mlp", 2, [3, 1])], {"form": "numbers", "container": "list"},
        [("backward", -1, []), ("evaluate",), ("backward", 0, [0, 1, 1])],
    ),
    "array form from float64": (
        [("mlp", 2, [2, 1])], {"form": "numbers", "container": "float64", "values": (0.1, -0.7)},
        [("peek", 0, [0, 1, 1]), ("backward", -1, []), ("backward", 0, [0, 0, 1])],
    ),
}


def make_nets(specs):
    return [Net(kind, nin, sizes, *more) for kind, nin, sizes, *more in specs]


@pytest.mark.parametrize("name", SCENARIOS)
def test_scenario_matches_graph_built_by_hand(name):
    specs, options, actions = SCENARIOS[name]
    assert_same_logs(make_nets(specs), make_setup(**options), actions)


def test_last_layers_parameters_as_inputs():
    # The first layer's steps add to the gradients of the weights the last layer's own
    # steps add to, so the order of the two shows in the bits of the second pass; whether
    # a given rounding differs depends on the weights, so over twenty networks.
    actions = [("backward", -1, []), ("backward", -1, []), ("step", 0.1), ("backward", -1, []), ("walk", -1)]
    for _ in range(20):
        assert_same_logs(make_nets([("mlp", 3, [2, 2])]), make_setup(form="parameters"), actions)


@pytest.mark.parametrize(
    "hook, wrong",
    [
        ("product", lambda w, x: x * w),  # same values, operands in the other order
        ("bias", lambda b: Node(b.data())),  # same values and shape, a copy of the bias
    ],
)
def test_comparison_notices_a_different_graph(monkeypatch, hook, wrong):
    nets = make_nets([("mlp", 2, [2, 1])])
    setup = make_setup()
    by_net = run_scenario(nets, setup, [("backward", -1, [])], hand=False)
    monkeypatch.setattr(Net, hook, staticmethod(wrong))
    by_hand = run_scenario(nets, setup, [("backward", -1, [])], hand=True)
    assert by_net != by_hand


# Random scenarios: networks, how they are fed, what the loss adds, and a sequence of
# actions, all drawn together.

net_specs = st.one_of(
    st.tuples(st.just("mlp"), st.integers(0, 3), st.lists(st.integers(0, 3), min_size=1, max_size=3)),
    st.tuples(st.just("layer"), st.integers(0, 3), st.lists(st.integers(0, 3), min_size=1, max_size=1)),
    st.tuples(st.just("neuron"), st.integers(0, 3), st.just([1]), st.booleans()),
)
paths = st.lists(st.integers(0, 3), max_size=8)
roots = st.integers(-3, 8)
actions = st.one_of(
    st.tuples(st.just("backward"), roots, paths),
    st.tuples(st.just("walk"), roots),
    st.tuples(st.just("peek"), roots, paths),
    st.tuples(st.just("clear_prev"), roots, paths),
    st.tuples(st.just("step"), st.sampled_from([0.0, 0.01, 0.1, -0.05, 0.5])),
    st.tuples(st.just("zero_grad"), st.integers(0, 2)),
    st.tuples(st.just("clear"), st.integers(0, 2)),
    st.tuples(st.just("params"), st.just(0)),
    st.tuples(st.just("evaluate")),
    st.tuples(st.just("forget")),
)
extras = st.tuples(
    st.sampled_from(["input", "weight", "square"]),
    st.integers(0, 7),
    st.integers(0, 15),
    st.sampled_from([0.5, -2.0, 1.5, 0.1, 3.0]),
)
input_values = st.lists(
    st.one_of(st.sampled_from([0.0, -0.0, 1.0, -1.0]), st.floats(-3.0, 3.0, width=32)), min_size=4, max_size=4
)


@st.composite
def scenarios(draw):
    specs = draw(st.lists(net_specs, min_size=1, max_size=3))
    form = draw(st.sampled_from(["nodes", "nodes", "repeated", "numbers", "parameters"]))
    if form == "numbers":
        # Numbers are for a network whose first layer reads at least one input.
        specs[0] = ("mlp", draw(st.integers(1, 3)), [draw(st.integers(1, 3))] + draw(st.lists(st.integers(0, 3), max_size=2)))
    setup = make_setup(
        values=draw(input_values),
        form=form,
        feed=["inputs"] + draw(st.lists(st.sampled_from(["inputs", "chain"]), min_size=len(specs) - 1, max_size=len(specs) - 1)),
        extras=draw(st.lists(extras, max_size=4)),
        container=draw(st.sampled_from(["float32", "float64", "list"])),
    )
    return specs, setup, draw(st.lists(actions, max_size=8))


@search(120, 40, HealthCheck.data_too_large)
@given(scenarios())
def test_random_scenarios_match_graph_built_by_hand(scenario):
    specs, setup, steps = scenario
    assert_same_logs(make_nets(specs), setup, steps)
