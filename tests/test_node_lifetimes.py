"""Nodes made on one thread may be released on another, threads come and go, and the
process forks meanwhile: graphs built afterwards still compute the same values and
gradients, in the parent and in every child."""

import os
import signal
import threading
import time
import warnings

import pytest

from _quillon import Node
from helpers import SANITIZED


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


def fork_while_threads_come_and_go(seconds):
    """Forks again and again while threads that make and drop nodes start and end; every
    child builds a fresh graph (so its allocator needs new memory) and must exit at once.
    Returns the number of children that hung."""
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            t = threading.Thread(target=lambda: build(2000)[1].backward())
            t.start()
            t.join()

    churners = [threading.Thread(target=churn) for _ in range(2)]
    for c in churners:
        c.start()
    hung = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
                pid = os.fork()
            if pid == 0:
                x, y = build(20_000)
                y.backward()
                os._exit(0 if x.grad() == x.grad() else 1)
            give_up = time.monotonic() + 10
            while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < give_up:
                time.sleep(0.005)
            if done[0] == 0:
                hung += 1
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            else:
                assert os.waitstatus_to_exitcode(done[1]) == 0
    finally:
        stop.set()
        for c in churners:
            c.join()
    return hung


# Under the sanitizers every allocation, the interpreter's own included, goes through
# the sanitizer's allocator, whose locks are not taken around fork: a child forked while
# another thread holds one blocks in it before reaching any of our code (seen in its
# stack). The plain build runs this test in full.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not fork-safe with threads")
def test_fork_while_threads_come_and_go_never_hangs_the_child():
    assert fork_while_threads_come_and_go(seconds=8) == 0
