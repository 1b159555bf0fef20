"""Running out of memory raises MemoryError, from every kind of call (or, where the list
of a list result cannot be made, its documented RuntimeError; or, for a call of the
wrong types, its TypeError), and leaves the process usable: objects made before keep
working and new graphs build.

Each group of calls runs in a child process (exhaustion.py) that caps its own address
space, maps away what is left, and repeats each call until memory runs out, from
several starting states and with ballast of several sizes in between, so that the
allocation that fails differs from round to round: the node's block, the Python
object, pybind11's record of it, a list, a number, a string.
"""

import os
import re
import signal

import pytest

from children import own_process, run_all, script

pytestmark = own_process(
    sanitized="the sanitizer reserves more address space than a cap would leave",
    proc="/proc/self/status",
)

GROUPS = {
    "node construction and operators": [
        "Node(1.0)", "a + 2.0", "3 * a", "a * b", "a - b", "a / b", "a ** 2.0", "a ** b",
        "-a", "a.relu()", "(Node(1.0) * 2.0).backward()",
        # The direct paths' other forms: a number on the left, an int, a node exponent.
        "0.75 * a", "a * 2", "2 + a", "a + b", "a ** 2", "Node(3)",
        "(Node(1.0) * 3.0 + Node(-4.0)).relu().backward()",
    ],
    "node reads": [
        "c.prev()", "(a * b).prev()", "a.data()", "c.grad()", "c.op()", "repr(c)",
        "a.grad()", "(a + b).op()", "(a * 2.0).prev()",
    ],
    "network construction and evaluation": [
        "Neuron(3)", "Layer(3, 2)", "MLP(2, [3, 1])",
        "neuron([a, b, a, b])", "layer((a, b, a, b))", "mlp([a, b, a, b])",
        "mlp(arr)", "mlp([0.5, 1.0, 2.0, 3.0])", "mlp(np.ones(4))",
        "neuron((a, b, a, b))", "layer([a, b, a, b])", "mlp((a, b, a, b))",
        "layer([a, b, a, b])[0].prev()[0].prev()",
    ],
    "network parameters and updates": [
        "neuron.parameters()", "layer.parameters()", "mlp.parameters()",
        "Module.parameters(mlp)", "mlp.zero_grad()", "mlp.step(0.0)", "mlp.step(1)",
        "neuron.zero_grad()", "layer.zero_grad()",
        "spare_neuron.clear_weights()", "spare_layer.clear_neurons()", "repr(mlp)",
        "layer.input_size(2)",
    ],
    # Allocations that keep failing while objects whose own allocation failed are held.
    "objects made while memory stays exhausted": [
        "hold(lambda: Node.__new__(Node))", "hold(lambda: Neuron.__new__(Neuron))",
        "hold(lambda: (Module.__new__(Module), Layer.__new__(Layer), MLP.__new__(MLP)))",
        "hold(lambda: Node(grabber))", "Node(grabber)",
    ],
    # Objects of Python subclasses, made before memory ran out (making one when it has
    # run out is the interpreter's allocation, which pybind11 does not check).
    "calls on objects of Python subclasses": [
        "sub_a * a", "a + sub_a", "sub_a.prev()", "sub_neuron([a, b, a, b])",
        "sub_layer([a, b, sub_a, b])", "sub_mlp(arr)", "sub_mlp([sub_a, b, a, b])",
        "sub_mlp.parameters()", "sub_layer.input_size(2)", "repr(sub_mlp)",
    ],
    # Each class, its constructor and its members called with arguments of the wrong
    # types, including numbers whose conversion runs out of memory itself.
    "calls of the wrong types": [
        "Node('x')", "Node(None)", "Node(greedy)", "a - 1.0", "2.0 / a", "a ** 'x'",
        "a * greedy", "a.backward(1)", "Node.data(neuron)",
        "Module()", "Module.parameters(a)", "Module.zero_grad(None)",
        "Neuron(3.0)", "Neuron('3')", "neuron(3)", "Neuron.parameters(a)",
        "Layer(2)", "layer.input_size(-1)", "layer(a)", "Layer.size(mlp)",
        "mlp('ab')", "MLP(2, 'x')", "MLP(2, [1.5])", "mlp.step('x')", "mlp.step(lr=None)",
        "sub_a - 1.0", "sub_neuron(3)", "sub_layer.input_size('x')", "sub_mlp('ab')",
        "mlp([1.0, None, 2.0, 3.0])",
    ],
}
REFUSED = {"calls of the wrong types"}  # run with --refused: a TypeError is a result too
# Each the first call of its kind in a process of its own: what such a call would do only
# once (look NumPy's C interface up, build the first refusal) meets exhaustion.
FIRST_CALLS = [
    "mlp(arr)", "mlp([0.5, 1.0, 2.0, 3.0])", "mlp(np.ones(4))", "mlp('ab')",
    "mlp([1.0, None, 2.0, 3.0])", "neuron(3)",
]
LIST_FAILED = "RuntimeError: Could not allocate list object!"
ROUNDS_PER_CALL = 6  # starting states x ballast sizes in exhaustion.py


@pytest.fixture(scope="module")
def outcomes():
    """Runs every group at once, each in its own child; {group: (returncode, lines, stderr)}."""
    commands = {
        group: [script("exhaustion.py"), *(["--refused"] if group in REFUSED else []), *calls]
        for group, calls in GROUPS.items()
    }
    first = [script("exhaustion.py"), "--refused", "--first"]
    commands.update({call: [*first, call] for call in FIRST_CALLS})
    done = run_all(commands)
    return {group: (rc, out.splitlines(), err) for group, (rc, out, err) in done.items()}


def finished(outcome):
    returncode, lines, err = outcome
    last = lines[-1] if lines else "(none)"
    if returncode < 0:
        pytest.fail(f"killed by {signal.Signals(-returncode).name} after round: {last}\n{err[-2000:]}")
    assert returncode == 0, err[-2000:]
    return lines


@pytest.mark.parametrize("group", GROUPS)
def test_every_call_raises_memory_error_and_the_process_carries_on(outcomes, group):
    lines = finished(outcomes[group])
    assert len(lines) == ROUNDS_PER_CALL * len(GROUPS[group]), lines
    for line in lines:
        call, _state, _ballast, _where, outcome, checks = line.split(" | ")
        assert call in GROUPS[group]
        # A list result that cannot be made has its own documented error.
        assert outcome in ("MemoryError", LIST_FAILED), line
        assert checks == "ok", line


def old_libcxxabi():
    """The LLVM major version of the libc++abi this process has loaded (with the module,
    where it was built with libc++), if older than 15; else None."""
    import _quillon  # noqa: F401 (loads the C++ runtime it was linked with)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        paths = {line.split()[-1] for line in maps if "libc++abi" in line}
    for path in paths:
        found = re.search(r"llvm-(\d+)", os.path.realpath(path))
        if found and int(found.group(1)) < 15:
            return int(found.group(1))
    return None


# libc++abi before LLVM 15 hands out an exception thrown with the heap used up from its
# emergency heap at 8-byte alignment, and the unwinder's aligned store into it crashes
# (SIGSEGV in _Unwind_RaiseException). Only these cases use up the heap that far.
@pytest.mark.skipif(old_libcxxabi() is not None,
                    reason=f"libc++abi of LLVM {old_libcxxabi()} misaligns exceptions thrown with the heap used up")
@pytest.mark.parametrize("call", FIRST_CALLS)
def test_a_first_call_at_exhaustion_raises_memory_error(outcomes, call):
    assert finished(outcomes[call]) == [f"{call} | first | - | call | MemoryError | ok"]


def test_calls_themselves_run_out(outcomes):
    # The rounds must reach failures inside the calls, not only in the loop around them;
    # where exactly memory runs out varies from machine to machine, so over all groups.
    places = {line.split(" | ")[3] for group in GROUPS for line in outcomes[group][1]}
    assert "call" in places, places
