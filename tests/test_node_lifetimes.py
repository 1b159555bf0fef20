"""Nodes made on one thread may be released on another, and threads come and go: graphs
built afterwards still compute the same values and gradients."""

import threading

from _quillon import Node


def build(n):
    x = Node(0.5)
    y = x
    for i in range(n):
        y = y * 1.5 if i % 2 else (y + x).relu()
    return x, y


def test_graphs_cross_threads_and_survive_thread_exits():
    x_ref, y_ref = build(3000)
    y_ref.backward()
    expected = (y_ref.data(), x_ref.grad())

    made = []
    for _ in range(20):  # each thread leaves its freed nodes behind when it ends
        t = threading.Thread(target=lambda: made.append(build(3000)))
        t.start()
        t.join()
    for x, y in made:
        y.backward()
        assert (y.data(), x.grad()) == expected
    dropper = threading.Thread(target=made.clear)  # released on yet another thread
    dropper.start()
    dropper.join()

    x, y = build(3000)
    y.backward()
    assert (y.data(), x.grad()) == expected
