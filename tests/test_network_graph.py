"""A network evaluation builds exactly the graph its neurons describe: the same values and,
after a reverse pass, the same gradients, bit for bit, as the graph built by hand from the
network's own parameters with Node operators."""

import pytest

from _quillon import MLP, Node


def by_hand(params, x, sizes):
    k = 0
    for nin, nout in zip(sizes, sizes[1:]):
        out = []
        for _ in range(nout):
            s = params[k + nin]  # bias
            for i in range(nin):
                s = s + params[k + i] * x[i]
            out.append(s.relu())
            k += nin + 1
        x = out
    return x


@pytest.mark.parametrize("sizes", [[2, 16, 16, 1], [3, 5, 4, 2], [1, 1]])
def test_evaluation_matches_graph_built_by_hand(sizes):
    m = MLP(sizes[0], sizes[1:])
    params = m.parameters()
    x = [Node(0.25 * i - 0.7) for i in range(sizes[0])]
    net = m(x)
    loss = net[0]
    for o in net[1:]:
        loss = loss + o
    loss.backward()
    grads = [p.grad() for p in params] + [n.grad() for n in x]
    m.zero_grad()
    x2 = [Node(n.data()) for n in x]
    ref = by_hand(params, x2, sizes)
    ref_loss = ref[0]
    for o in ref[1:]:
        ref_loss = ref_loss + o
    ref_loss.backward()
    assert [o.data() for o in net] == [o.data() for o in ref]
    assert grads == [p.grad() for p in params] + [n.grad() for n in x2]
