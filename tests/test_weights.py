"""quillon.weights: seeded networks as MLP draws them, exact get and set, files, pickles,
PyTorch both ways, and a run that repeats bit for bit in another process."""

import copy
import io
import os
import pickle
import re
import stat
import subprocess
import sys
import threading
import warnings
import zipfile
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from quillon import MLP, Layer, Node
from quillon import weights as W
from quillon.training import train

from helpers import race

ROOT = Path(__file__).resolve().parent.parent
MAX = np.finfo(np.float32).max
TINY = np.float32(1e-45)  # the smallest subnormal


def values(model):
    return np.array([p.data() for p in model.parameters()], np.float32)


def gradients(model):
    return np.array([p.grad() for p in model.parameters()], np.float32)


def same_bits(a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def run_python(code, *args):
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---- seeded: MLP's own draw, from given seeds --------------------------------------------

def mt19937(seed, count):
    """The standard 32-bit Mersenne Twister, written out: its first `count` outputs."""
    state = [seed]
    for i in range(1, 624):
        state.append((1812433253 * (state[-1] ^ (state[-1] >> 30)) + i) & 0xFFFFFFFF)
    out, index = [], 624
    for _ in range(count):
        if index == 624:
            for i in range(624):
                y = (state[i] & 0x80000000) | (state[(i + 1) % 624] & 0x7FFFFFFF)
                state[i] = state[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            index = 0
        y = state[index]
        index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        out.append(y ^ (y >> 18))
    return out


def bound(inputs):
    """A neuron's weight bound b, low end -b and span 2b, in float32 as the neuron computes them."""
    b = np.float32(np.sqrt(np.float64(np.float32(6.0) / np.float32(inputs + 1))))
    return -b, np.float32(b - -b)


def weight(u, inputs):
    low, span = bound(inputs)
    return np.float32(np.float32(np.float32(u >> 8) * np.float32(2.0**-24)) * span) + low


def test_the_written_out_generator_is_the_standard_one():
    assert mt19937(5489, 10000)[-1] == 4123659995  # the C++ standard's check of mt19937


@pytest.mark.parametrize("nin, nouts, seed", [(3, [4, 2], 12345), (700, [1], 0), (1, [2, 0, 3], 2**40)],
                         ids=["two layers", "beyond one block of the generator", "an empty layer"])
def test_seeded_is_the_draw_of_the_written_out_generator(nin, nouts, seed):
    model = W.seeded(nin, nouts, seed)
    seeds = np.random.SeedSequence(seed).generate_state(sum(nouts), np.uint32)
    expected, k = [], 0
    for inputs, outputs in zip([nin, *nouts[:-1]], nouts):
        for _ in range(outputs):
            expected += [weight(u, inputs) for u in mt19937(int(seeds[k]), inputs)] + [np.float32(0.0)]
            k += 1
    assert same_bits(values(model), expected)
    assert gradients(model).tolist() == [0.0] * len(expected)


def own_weights(inputs):
    """The weights (no biases) of 40 neurons of `inputs` inputs, as MLP draws them."""
    params = MLP(inputs, [40]).parameters()
    return [p.data() for i, p in enumerate(params) if i % (inputs + 1) != inputs]


@pytest.mark.parametrize("inputs", [1, 2, 3, 7, 63, 64, 100, 999])
def test_the_networks_own_weights_lie_on_the_grid_seeded_draws_from(inputs):
    # MLP's weights come from the random device, so their seeds are unknown; but each must
    # be w(k) = (k * 2**-24) * span + low for an integer k, with the bound computed as above.
    low, span = bound(inputs)
    for w in own_weights(inputs):
        k = int(np.floor((np.float64(w) - np.float64(low)) / np.float64(span) * 2**24))
        assert any(weight(j << 8, inputs) == w for j in (k - 1, k, k + 1) if 0 <= j < 2**24), (inputs, w)


def test_seeded_repeats_and_other_seeds_differ():
    a, b, c = W.seeded(4, [5, 2], 1), W.seeded(4, [5, 2], 1), W.seeded(4, [5, 2], 2)
    assert same_bits(values(a), values(b))
    assert not np.array_equal(values(a), values(c))
    assert isinstance(a, MLP) and repr(a).splitlines()[-1] == "Total Parameters: 30"


@pytest.mark.parametrize("seed, error, message", [
    (-1, ValueError, "seed must be an int, 0 or more, got -1"),
    (1.0, TypeError, "seed must be an int, 0 or more, not float"),
    (True, TypeError, "not bool"),
    ("3", TypeError, "not str"),
    (None, TypeError, "not NoneType"),
])
def test_seeded_refuses_what_is_no_seed(seed, error, message):
    with pytest.raises(error, match=re.escape(message)):
        W.seeded(2, [3], seed)


def test_seeded_refuses_shapes_as_mlp_does():
    with pytest.raises(TypeError):
        W.seeded(2.0, [3], 0)
    with pytest.raises(ValueError, match="at least one layer size"):
        W.seeded(2, [], 0)


# ---- get and set -------------------------------------------------------------------------

def random_float32(rng, n):
    """Finite float32 values of every kind: random bit patterns (subnormals included), the
    largest and the smallest magnitudes of both signs, and zero."""
    t = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32).view(np.float32).copy()
    t[~np.isfinite(t)] = np.float32(1.5)
    t[:6] = [MAX, -MAX, TINY, -TINY, np.float32(1.1754942e-38), 0.0]
    return t


def test_set_moves_every_weight_to_any_finite_float32_bit_for_bit():
    rng = np.random.default_rng(29)
    model = MLP(64, [64, 64, 10])
    n = len(model.parameters())
    for _ in range(2):  # the second time from the extreme values the first one left
        target = random_float32(rng, n)
        assert np.sum((np.abs(target) < np.finfo(np.float32).tiny) & (target != 0)) > 10
        W.set(model, W._split(W._shape(model), target))
        assert same_bits(values(model), target)
        assert not gradients(model).any()


def test_get_gives_each_layer_as_outputs_by_inputs_copies():
    model = MLP(3, [2, 1])
    params = values(model)
    layers = W.get(model)
    assert [(w.shape, b.shape, w.dtype, b.dtype) for w, b in layers] == [
        ((2, 3), (2,), np.float32, np.float32), ((1, 2), (1,), np.float32, np.float32)]
    # Row j is neuron j: its weights in input order, then (in parameters()) its bias.
    flat = np.concatenate([np.column_stack([w, b]).ravel() for w, b in layers])
    assert same_bits(flat, params)
    layers[0][0][:] = 5.0
    assert same_bits(values(model), params)


def test_set_writes_what_get_reads_and_zeroes_the_gradients():
    source, target = W.seeded(3, [4, 2], 1), MLP(3, [4, 2])
    out = target([Node(1.0), Node(2.0), Node(3.0)])[0]
    out.backward()
    assert gradients(target).any()
    W.set(target, W.get(source))
    assert same_bits(values(target), values(source))
    assert not gradients(target).any()


def test_set_takes_any_numbers_rounding_them_to_float32():
    model = MLP(2, [1])
    W.set(model, [([[1, 0.1]], np.array([-2.5], np.float64))])  # ints, a list, float64
    assert same_bits(values(model), [1.0, np.float32(0.1), -2.5])


def test_set_takes_fractions_and_decimals_rounded_as_node_rounds_them():
    # Node(x) rounds through the nearest double: this one's is a float32 tie, rounded to even (1.0),
    # where the float32 nearest to the number itself is the next one up.
    near_tie = 1 + Fraction(1, 2**24) + Fraction(1, 2**80)
    numbers = [near_tie, Fraction(-1, 3), Decimal(near_tie.numerator) / Decimal(near_tie.denominator), Decimal("0.1")]
    model = MLP(3, [1])
    W.set(model, [(np.array([numbers[:3]], object), np.array(numbers[3:], object))])
    assert same_bits(values(model), [Node(v).data() for v in numbers])
    assert values(model)[0] == 1.0


def test_minus_zero_is_written_as_plus_zero():
    model = MLP(1, [1])
    W.set(model, [([[-0.0]], [-0.0])])
    assert [np.signbit(v) for v in values(model)] == [False, False]


@pytest.mark.parametrize("layers, error, message", [
    ([], ValueError, "the network has 2 layers but layers holds 0"),
    ({"w": 1}, TypeError, "layers must be a sequence of (weights, biases) pairs"),
    ("ab", TypeError, "layers must be a sequence"),
    ([np.zeros((2, 3)), np.zeros(2)], TypeError, "layers[0] must be a (weights, biases) pair, not ndarray"),
    ([(np.zeros((2, 3)),), None], ValueError, "layers[0] must be a (weights, biases) pair, got 1 items"),
    ([(np.zeros((2, 3)), np.zeros(2)), 5], TypeError, "layers[1] must be a (weights, biases) pair, not int"),
    ([(np.zeros((3, 2)), np.zeros(2)), None], ValueError,
     "layers[0] weights must have the shape (outputs, inputs), (2, 3), got (3, 2) (transposed?)"),
    ([(np.zeros((2, 3)), np.zeros(3)), None], ValueError, "layers[0] biases must have the shape (outputs,), (2,), got (3,)"),
    ([(np.zeros((2, 3)), np.zeros(2)), (np.zeros((1, 2)), np.zeros((1, 1)))], ValueError,
     "layers[1] biases must have the shape (outputs,), (1,), got (1, 1)"),
    ([(np.zeros((2, 3)), np.zeros(2)), (np.zeros((1, 2)), [np.nan])], ValueError,
     "layers[1] biases[0] is nan, not finite: a weight must be a finite float32"),
    ([(np.full((2, 3), np.inf), np.zeros(2)), None], ValueError, "layers[0] weights[0, 0] is inf, not finite"),
    ([(np.zeros((2, 3)), [0.0, 1e39]), None], ValueError, "layers[0] biases[1] is 1e+39, beyond the float32 range"),
    ([(np.zeros((2, 3)), [0, -10**400]), None], ValueError, "layers[0] biases[1] is -inf, not finite"),
    ([(np.zeros((2, 3), bool), np.zeros(2)), None], TypeError, "layers[0] weights must hold numbers, not values of type bool"),
    ([(np.zeros((2, 3)), ["a", "b"]), None], TypeError, "layers[0] biases must hold numbers, not values of type <U1"),
    ([(np.zeros((2, 3)), [None, 1.0]), None], TypeError, "layers[0] biases must hold numbers; found None"),
    ([(np.zeros((2, 3)), [[1.0], [1.0, 2.0]]), None], TypeError, "layers[0] biases: not an array of numbers"),
    ([(np.zeros((2, 3)), np.zeros(2, complex)), None], TypeError, "not values of type complex128"),
    ([(np.zeros((2, 3)), np.array([Fraction(1, 3), True], object)), None], TypeError,
     "layers[0] biases must hold numbers; found True"),
    ([(np.zeros((2, 3)), np.array([Fraction(1, 3), 1j], object)), None], TypeError, "found 1j"),
    ([(np.zeros((2, 3)), np.array([Decimal(1), Decimal("sNaN")], object)), None], ValueError,
     "layers[0] biases[1] is nan, not finite"),
    ([(np.zeros((2, 3)), np.array([Fraction(10**39), 0], object)), None], ValueError,
     "layers[0] biases[0] is 1e+39, beyond the float32 range"),
], ids=lambda v: None if isinstance(v, (list, dict, str)) else str(v))
def test_set_refuses_and_changes_nothing(layers, error, message):
    model = MLP(3, [2, 1])
    before = values(model)
    with pytest.raises(error, match=re.escape(message)):
        W.set(model, layers)
    assert same_bits(values(model), before)


def test_set_refuses_what_is_no_mlp():
    with pytest.raises(TypeError, match="expected an MLP, got Layer"):
        W.set(Layer(2, 3), [])
    with pytest.raises(TypeError, match="expected an MLP, got list"):
        W.get([])


def diverged(model):
    """`model` with its first weight at -inf, as a run-away step leaves it."""
    first = model.parameters()[0]
    (first * Node(np.inf)).backward()
    model.step(1.0)
    assert values(model)[0] == -np.inf
    return model


def test_a_diverged_network_is_written_like_any_other_but_not_kept(tmp_path):
    model = diverged(MLP(2, [3]))
    with pytest.raises(ValueError, match="it has diverged, there is nothing to save"):
        W.save(model, tmp_path / "m.npz")
    assert not list(tmp_path.iterdir())
    with pytest.raises(ValueError, match="cannot pickle or copy this MLP"):
        copy.deepcopy(model)
    assert W.get(model)[0][0][0, 0] == -np.inf  # reading is no problem
    # Writing neither: the weights are set directly, not moved by steps from the infinity.
    W.set(model, W.get(W.seeded(2, [3], 0)))
    assert same_bits(values(model), values(W.seeded(2, [3], 0)))


def test_an_interrupted_set_changes_nothing():
    model = MLP(3, [4, 2])
    (model(np.ones(3, np.float32))[0]).backward()
    before, grads = values(model), gradients(model)

    class Interrupting:
        def __array__(self, dtype=None, copy=None):
            raise KeyboardInterrupt

    layers = W.get(W.seeded(3, [4, 2], 0))
    with pytest.raises(KeyboardInterrupt):
        W.set(model, [layers[0], (layers[1][0], Interrupting())])
    assert same_bits(values(model), before) and same_bits(gradients(model), grads)


def test_two_threads_setting_one_network_leave_one_threads_weights():
    model = MLP(16, [16, 16, 4])
    initial = values(model)
    targets = [W.get(W.seeded(16, [16, 16, 4], seed)) for seed in (1, 2)]
    flat = [np.concatenate([np.column_stack([w, b]).ravel() for w, b in t]) for t in targets]
    seen = []
    start = threading.Barrier(3)

    def write(layers):
        start.wait()
        for _ in range(300):
            W.set(model, layers)

    def read():
        start.wait()
        for _ in range(300):
            seen.append(np.concatenate([np.column_stack([w, b]).ravel() for w, b in W.get(model)]))

    race(*(lambda t=t: write(t) for t in targets), read)
    assert any(same_bits(values(model), f) for f in flat)
    assert all(any(same_bits(v, f) for f in [initial, *flat]) for v in seen)


class Overriding(MLP):
    def parameters(self):
        return []

    def __repr__(self):
        return "nothing"


@pytest.mark.parametrize("nin, nouts", [(1, [1]), (3, [0, 2]), (2, [3, 0]), (0, [2]), (5, [4, 4, 3])])
def test_set_and_get_round_trip_on_every_shape(nin, nouts):
    source = W.seeded(nin, nouts, 3)
    target = MLP(nin, nouts)
    W.set(target, W.get(source))
    assert same_bits(values(target), values(source))
    assert [(w.shape, b.shape) for w, b in W.get(target)] == [(w.shape, b.shape) for w, b in W.get(source)]


def test_a_subclass_overriding_its_reads_is_still_read_and_written_as_an_mlp():
    model = Overriding(2, [3])
    W.set(model, W.get(W.seeded(2, [3], 4)))
    assert same_bits(values(W.seeded(2, [3], 4)), [p.data() for p in MLP.parameters(model)])


# ---- save and load -----------------------------------------------------------------------

OUTPUTS_AND_GRADIENTS = """
import sys
import numpy as np
from quillon import weights
model = weights.load(sys.argv[1])
out = model(np.linspace(-1, 1, 64, dtype=np.float32))
total = out[0]
for o in out[1:]:
    total = total + o * float(len(out))
total.backward()
print(" ".join(float(v).hex() for v in [o.data() for o in out] + [p.grad() for p in model.parameters()]))
"""


def outputs_and_gradients(model):
    out = model(np.linspace(-1, 1, 64, dtype=np.float32))
    total = out[0]
    for o in out[1:]:
        total = total + o * float(len(out))
    total.backward()
    found = " ".join(float(v).hex() for v in [o.data() for o in out] + [p.grad() for p in model.parameters()])
    model.zero_grad()
    return found


def test_save_and_load_in_another_process_give_the_same_outputs_and_gradients(tmp_path):
    model = MLP(64, [32, 10])
    train(model, np.random.default_rng(0).random((20, 64), np.float32), np.arange(20) % 10, epochs=2, lr=0.05)
    path = tmp_path / "digits.npz"
    W.save(model, path)
    assert run_python(OUTPUTS_AND_GRADIENTS, path).strip() == outputs_and_gradients(model)
    assert same_bits(values(W.load(path)), values(model))
    assert not gradients(W.load(path)).any()


def test_the_file_is_a_plain_npz_of_the_shape_and_the_layers(tmp_path):
    model = W.seeded(3, [2, 1], 0)
    W.save(model, tmp_path / "m.npz")
    with np.load(tmp_path / "m.npz", allow_pickle=False) as f:
        assert sorted(f.files) == ["biases_0", "biases_1", "format", "shape", "weights_0", "weights_1"]
        assert f["format"] == W.FORMAT == 1
        assert f["shape"].tolist() == [3, 2, 1]
        for k, (w, b) in enumerate(W.get(model)):
            assert same_bits(f[f"weights_{k}"], w) and same_bits(f[f"biases_{k}"], b)


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_save_writes_whole_files_with_the_umasks_permissions(tmp_path, umask):
    path = tmp_path / "m.npz"
    before = os.umask(umask)
    try:
        W.save(MLP(2, [3]), path)
        assert path.stat().st_mode & 0o777 == 0o666 & ~umask
        W.save(W.seeded(2, [3], 1), str(path))  # replaced, by a str path
    finally:
        os.umask(before)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.npz"]  # no temporary left
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask
    assert same_bits(values(W.load(path)), values(W.seeded(2, [3], 1)))


ROOT_USER = os.geteuid() == 0


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o2755], ids=oct)
def test_save_over_a_file_keeps_its_mode_and_owner(tmp_path, monkeypatch, mode):
    path = tmp_path / "m.npz"
    path.write_bytes(b"an older file")
    # Another owner only where the process may give files away; its own group otherwise.
    owner = (4321, 4322) if ROOT_USER else (os.getuid(), os.getgid())
    os.chown(path, *owner)
    path.chmod(mode)
    seen = []
    savez = np.savez

    def watched_savez(file, **arrays):  # the temporary is never more open than the file it replaces
        seen.append(os.fstat(file.fileno()))
        savez(file, **arrays)

    monkeypatch.setattr(W.np, "savez", watched_savez)
    W.save(W.seeded(2, [3], 1), path)
    after = path.stat()
    assert [(stat.S_IMODE(s.st_mode), s.st_uid, s.st_gid) for s in seen + [after]] == [(mode, *owner)] * 2
    assert same_bits(values(W.load(path)), values(W.seeded(2, [3], 1)))


def test_saving_into_a_folder_that_cannot_be_written_says_the_file_itself_could_be(tmp_path, monkeypatch):
    path = tmp_path / "m.npz"
    W.save(W.seeded(2, [3], 1), path)
    old = path.read_bytes()

    def refused(name, *args, **kwargs):  # what a folder without write permission gives
        raise PermissionError(13, "Permission denied", name)

    monkeypatch.setattr(W, "open", refused, raising=False)
    with pytest.raises(PermissionError, match=f"cannot write a new file in {re.escape(str(tmp_path))}, as save does "
                                              "before renaming it over m.npz.*m.npz itself is writable, and writing "
                                              "it in place would work"):
        W.save(W.seeded(2, [3], 2), path)
    path.chmod(0o444)
    if not ROOT_USER:  # the file cannot be written either: the error says nothing more
        with pytest.raises(PermissionError, match=r"^\[Errno 13\] Permission denied: '.*\.tmp'$"):
            W.save(W.seeded(2, [3], 2), path)
    assert path.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.npz"]


def test_a_save_that_fails_midway_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    path = tmp_path / "m.npz"
    W.save(W.seeded(2, [3], 1), path)
    old = path.read_bytes()

    def failing_savez(file, **arrays):
        file.write(b"PK\x03\x04half an archive")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(W.np, "savez", failing_savez)
    with pytest.raises(OSError, match="No space left"):
        W.save(W.seeded(2, [3], 2), path)
    assert path.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.npz"]


def entries_of_a_network():
    """The entries save() writes for MLP(2, [3, 1])."""
    return {"format": np.array(1), "shape": np.array([2, 3, 1]),
            "weights_0": np.ones((3, 2), np.float32), "biases_0": np.zeros(3, np.float32),
            "weights_1": np.ones((1, 3), np.float32), "biases_1": np.zeros(1, np.float32)}


def saved(tmp_path, **changes):
    """A file as save() writes it for MLP(2, [3, 1]), with entries replaced (None: removed)."""
    entries = entries_of_a_network()
    entries.update(changes)
    path = tmp_path / "m.npz"
    np.savez(path, **{k: v for k, v in entries.items() if v is not None})
    return path


def npy_bytes(array):
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


def archive(directory, *members):
    """An archive of the given (name, bytes) members, in order."""
    path = directory / "m.npz"
    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as z:
        warnings.simplefilter("ignore")  # zipfile's warning of a repeated name
        for member, data in members:
            z.writestr(member, data)
    return path


FORMAT_1 = ("format.npy", npy_bytes(np.array(1)))


def written(path, data):
    path.write_bytes(data)
    return path


def test_a_file_written_as_save_writes_loads(tmp_path):
    model = W.load(saved(tmp_path))
    assert values(model).tolist() == [1, 1, 0] * 3 + [1, 1, 1, 0]


@pytest.mark.parametrize("make, message", [
    (lambda d: written(d / "m.npz", b"hello"), "is not a weights file of quillon.weights.save: "
                                                                  "not a .npz archive"),
    (lambda d: np.save(d / "m.npy", np.zeros(3)) or d / "m.npy", "not a .npz archive"),
    (lambda d: np.savez(d / "m.npz", x=np.zeros(3)) or d / "m.npz",
     "is a .npz archive, but not a weights file of quillon.weights.save (it has no 'format' entry; its entries: x)"),
    (lambda d: saved(d, format=np.array(2)), "was written in format 2 by a newer quillon; this one reads format 1: "
                                             "upgrade quillon"),
    (lambda d: saved(d, format=np.array("one")), "its 'format' entry is not a format version"),
    (lambda d: saved(d, format=np.array([1, 1])), "its 'format' entry is not a format version"),
    (lambda d: saved(d, format=np.array(0)), "its 'format' entry is not a format version"),
    (lambda d: saved(d, shape=None), "does not hold a network that fits together: it has no 'shape' entry"),
    (lambda d: saved(d, shape=np.array([2])), "its 'shape' entry is not nin and the layer sizes"),
    (lambda d: saved(d, shape=np.array([2, -3, 1])), "its 'shape' entry is not nin and the layer sizes"),
    (lambda d: saved(d, shape=np.array([2.0, 3.0, 1.0])), "its 'shape' entry is not nin and the layer sizes"),
    (lambda d: saved(d, weights_1=None), "it has no 'weights_1' entry, which a network of layer sizes [3, 1] needs"),
    (lambda d: saved(d, biases_0=np.zeros(3)), "its 'biases_0' entry is float64 of shape (3,), not float32 of shape (3,)"),
    (lambda d: saved(d, weights_0=np.ones((2, 3), np.float32)), "its 'weights_0' entry is float32 of shape (2, 3), "
                                                                 "not float32 of shape (3, 2)"),
    (lambda d: saved(d, shape=np.array([2, 3])), "it has entries that a network of layer sizes [3] does not: "
                                                 "biases_1, weights_1"),
    (lambda d: saved(d, biases_1=np.array([np.nan], np.float32)), "layers[1] biases[0] is nan, not finite"),
    (lambda d: saved(d, biases_1=np.array([object()])), "is not a weights file of quillon.weights.save: its entry "
                                                         "'biases_1' holds pickled Python objects"),
    (lambda d: zipfile.ZipFile(d / "m.npz", "w").writestr("format.npy", b"\x93NUMPY garbage") or d / "m.npz",
     "is not a weights file of quillon.weights.save"),
    (lambda d: written(d / "m.npz", saved(d).read_bytes()[:200]), "is a damaged .npz archive"),
    (lambda d: archive(d, ("format", b"\x01")), "is not a weights file of quillon.weights.save: its member 'format' "
                                            "is not a .npy array"),
    (lambda d: archive(d, ("format.npy", FORMAT_1[1] + b"\x00" * 8)),
     "its entry 'format' holds 16 bytes after its header, not the int64 of shape () that the header declares"),
    (lambda d: archive(d, ("format.npy", FORMAT_1[1][:-4])), "its entry 'format' holds 4 bytes"),
    (lambda d: archive(d, ("format.npy", b"\x93NUMPY\x03\x00" + FORMAT_1[1][8:])),
     "its entry 'format' is a .npy array of version 3.0, which save does not write"),
    (lambda d: archive(d, FORMAT_1, FORMAT_1),
     "it holds 'format.npy' twice"),
    (lambda d: archive(d, FORMAT_1, ("shape.npy", npy_bytes(np.arange(8)))),
     "its 'shape' entry is not nin and the layer sizes (0 or more): int64 of shape (8,)"),
], ids=["text", "npy", "foreign npz", "newer format", "format text", "format array", "format 0", "no shape",
        "shape too short", "negative size", "float shape", "missing layer", "float64", "wrong shape",
        "extra entries", "nan", "pickled object", "bad npy", "truncated", "no npy header", "longer than declared",
        "shorter than declared", "npy version 3", "twice", "more layers than entries"])
def test_load_refuses_what_save_did_not_write(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(ValueError, match=re.escape(message)):
        W.load(path)


def test_load_of_a_missing_file():
    with pytest.raises(FileNotFoundError):
        W.load("/nonexistent/m.npz")


ZEROS = 2**28  # bytes of one hostile entry: deflated, about 1 MB


def npy_header(dtype, shape):
    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(out, {"descr": dtype, "fortran_order": False, "shape": shape})
    return out.getvalue()


# Each file is a network's entries with one changed (None: removed) or added, given as the
# bytes it starts with, followed by ZEROS zero bytes.
HOSTILE = {
    "an entry no network has": {"junk.npy": npy_header("<f4", (ZEROS // 4,))},
    "weights of another shape": {"weights_0.npy": npy_header("<f4", (ZEROS // 4,))},
    "more data than its header declares": {"weights_0.npy": npy_header("<f4", (3, 2))},
    "a member without a .npy header": {"format.npy": None, "format": b""},
    "a header claiming its own 256 MiB": {"format.npy": b"\x93NUMPY\x02\x00" + ZEROS.to_bytes(4, "little")},
    "a shape of 2^25 layers": {"shape.npy": npy_header("<i8", (ZEROS // 8,))},
}

LOAD_AND_MEASURE = """
import resource, sys
from quillon import weights
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux
start = peak()
for path in sys.argv[1:]:
    try:
        weights.load(path)
        outcome = "loaded"
    except ValueError as e:
        outcome = f"{type(e).__name__}: {e}"
    print(peak() - start, outcome.replace(chr(10), " "))
"""


def test_a_small_hostile_file_is_refused_without_the_memory_it_asks_for(tmp_path):
    paths = []
    for k, changes in enumerate(HOSTILE.values()):
        members = {f"{key}.npy": (npy_bytes(array), 0) for key, array in entries_of_a_network().items()}
        members.update({name: None if start is None else (start, ZEROS) for name, start in changes.items()})
        path = tmp_path / f"hostile{k}.npz"
        chunk = bytes(1 << 22)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            for name, member in members.items():
                if member is not None:
                    with z.open(name, "w", force_zip64=True) as f:
                        f.write(member[0])
                        for _ in range(member[1] // len(chunk)):
                            f.write(chunk)
        assert path.stat().st_size < 2 << 20
        paths.append(path)
    lines = run_python(LOAD_AND_MEASURE, *paths).splitlines()
    for case, line in zip(HOSTILE, lines, strict=True):
        grown, outcome = line.split(" ", 1)
        assert outcome.startswith("ValueError: "), (case, outcome)
        assert int(grown) < 64 << 20, (case, int(grown), outcome)


# ---- pickle and deepcopy -----------------------------------------------------------------

def test_pickles_and_deep_copies_are_exact_and_independent():
    model = W.seeded(3, [4, 1], 5)
    for other in (copy.deepcopy(model), copy.copy(model), pickle.loads(pickle.dumps(model))):
        assert type(other) is MLP and other is not model
        assert same_bits(values(other), values(model))
        before = values(model)
        train(other, np.eye(3, dtype=np.float32), [0.0, 1.0, 0.0], epochs=3, lr=0.1)
        assert not np.array_equal(values(other), before)
        assert same_bits(values(model), before)


def test_a_pickle_loads_in_a_process_that_never_imported_quillon():
    model = W.seeded(3, [4, 1], 5)
    data = pickle.dumps(model)
    code = "import pickle, sys; m = pickle.loads(bytes.fromhex(sys.argv[1])); " \
           "print(' '.join(p.data().hex() for p in m.parameters()))"
    assert run_python(code, data.hex()).split() == [float(v).hex() for v in values(model)]


class Pickled:
    """Pickles as an MLP whose reduction gave these arguments."""

    def __init__(self, *arguments):
        self.arguments = arguments

    def __reduce__(self):
        return W._unpickle_mlp, self.arguments


@pytest.mark.parametrize("arguments, message", [
    ((2, 1, [1], b"\x00" * 8), "this pickle of an MLP is of format 2; this quillon reads format 1: upgrade"),
    ((0, 1, [1], b"\x00" * 8), "this pickle of an MLP is of format 0; this quillon reads format 1$"),
    ((1, 1, [1], b"\x00" * 4), "damaged: a network of 1 inputs and layer sizes [1] has 2 weights and biases, "
                               "8 bytes, but it holds 4 bytes"),
    ((1, 1, [1], b"\x00" * 12), "but it holds 12 bytes"),
    ((1, 1, [1], "\x00" * 8), "but it holds str"),
    ((1, 1, [1], np.array([np.nan, 0], "<f4").tobytes()), "damaged: it holds nan at layers[0] weights[0, 0], "
                                                          "and a network pickles finite weights only"),
    ((1, 1, [1], np.array([0, -np.inf], "<f4").tobytes()), "it holds -inf at layers[0] biases[0]"),
], ids=["newer", "older", "short", "long", "text", "nan", "infinite"])
def test_a_pickle_of_another_format_or_damaged_is_refused(arguments, message):
    data = pickle.dumps(Pickled(*arguments))
    with pytest.raises(ValueError, match=re.escape(message).replace(r"\$", "$")):
        pickle.loads(data)


def test_a_pickle_written_before_loads():
    # pickle.dumps(weights.seeded(2, [2, 1], 7), 4) as this format has always written it
    data = bytes.fromhex("8004955d000000000000008c0f7175696c6c6f6e2e77656967687473948c0d5f756e7069636b6c655f6d6c70"
                         "949394284b014b025d94284b024b01654324884aac3e20c54f3d00000000fd5db0bf1686643f00000000df3b"
                         "86bf0b7b833f0000000094749452942e")
    assert same_bits(values(pickle.loads(data)), values(W.seeded(2, [2, 1], 7)))


# ---- the repeatable run ------------------------------------------------------------------

def published_run():
    """The guide's seeded run and the digest it prints."""
    page = (ROOT / "docs" / "pytorch.md").read_text(encoding="utf-8")
    block = next(b for b in re.findall(r"^```python\n(.*?)^```$", page, re.S | re.M) if "sha256" in b)
    return block, re.search(r"print\(digest\)\s+# ([0-9a-f]{64})$", block, re.M)[1]


def test_the_published_run_repeats_bit_for_bit_in_another_process():
    code, digest = published_run()
    assert run_python(code).split() == [digest]


def test_the_digest_is_of_the_weights_a_seeded_run_ends_with():
    # The published figure depends on every weight: one bit of one weight changes it.
    code, digest = published_run()
    space = {}
    exec(compile(code.replace("print(digest)", "pass"), "run", "exec"), space)
    model = space["model"]
    first = values(model)
    first[7] = np.nextafter(first[7], np.float32(np.inf))
    W.set(model, W._split(W._shape(model), first))
    assert space["hashlib"].sha256(values(model).astype("<f4").tobytes()).hexdigest() != digest


# ---- PyTorch -----------------------------------------------------------------------------

def test_without_pytorch_the_error_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    for call in (lambda: W.to_torch(MLP(1, [1])), lambda: W.from_torch(None)):
        with pytest.raises(ImportError, match=re.escape("needs PyTorch, which is not installed: "
                                                        "pip install 'quillon[torch]'")):
            call()


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch", reason="PyTorch is not installed here (.ci/run installs it: make torch)")


def test_to_torch_computes_what_the_network_does_to_float32_rounding(torch):
    model = W.seeded(64, [32, 10], 1)
    train(model, np.random.default_rng(1).random((30, 64), np.float32), np.arange(30) % 10, epochs=3, lr=0.05)
    net = W.to_torch(model)
    assert [type(m).__name__ for m in net] == ["Linear", "LeakyReLU"] * 2
    assert net[1].negative_slope == 0.2 and net[0].weight.dtype == torch.float32
    x = np.random.default_rng(2).random((50, 64), np.float32)
    theirs = net(torch.from_numpy(x)).detach().numpy()
    ours = np.array([[o.data() for o in model(row)] for row in x], np.float32)
    # Another order of the sums: not bit for bit, but within float32 rounding of them.
    assert np.abs(ours).max() > 0.1
    np.testing.assert_allclose(theirs, ours, rtol=0, atol=2e-6 * np.abs(ours).max())


def test_to_torch_and_back_is_exact_and_draws_nothing(torch):
    model = W.seeded(5, [4, 3], 2)
    state = torch.random.get_rng_state()
    back = W.from_torch(W.to_torch(model))
    assert torch.equal(torch.random.get_rng_state(), state)
    assert same_bits(values(back), values(model))


def test_from_torch_reads_a_network_made_in_pytorch(torch):
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.LeakyReLU(0.2), torch.nn.Linear(4, 2, bias=False),
                              torch.nn.LeakyReLU(negative_slope=0.2)).double()
    model = W.from_torch(net)
    (w0, b0), (w1, b1) = W.get(model)
    assert same_bits(w0, net[0].weight.detach().numpy().astype(np.float32))
    assert same_bits(b0, net[0].bias.detach().numpy().astype(np.float32))
    assert same_bits(w1, net[2].weight.detach().numpy().astype(np.float32)) and not b1.any()


@pytest.mark.parametrize("make, error, message", [
    (lambda t: t.nn.Linear(2, 3), TypeError, "got Linear"),
    (lambda t: t.nn.Sequential(), ValueError, "got an empty Sequential"),
    (lambda t: t.nn.Sequential(t.nn.Linear(2, 3), t.nn.ReLU()), ValueError, "item 1 is ReLU(), not LeakyReLU(negative_slope=0.2)"),
    (lambda t: t.nn.Sequential(t.nn.Linear(2, 3), t.nn.LeakyReLU(0.01)), ValueError, "item 1 is LeakyReLU(negative_slope=0.01)"),
    (lambda t: t.nn.Sequential(t.nn.Linear(2, 3), t.nn.LeakyReLU(0.2), t.nn.Linear(3, 1)), ValueError,
     "the last Linear layer, item 2, has no LeakyReLU(0.2) after it"),
    (lambda t: t.nn.Sequential(t.nn.Linear(2, 3), t.nn.LeakyReLU(0.2), t.nn.Linear(4, 1), t.nn.LeakyReLU(0.2)),
     ValueError, "item 2, Linear(in_features=4, out_features=1, bias=True), reads 4 inputs, but the layer before it has 3 outputs"),
    (lambda t: t.nn.Sequential(t.nn.Dropout(), t.nn.LeakyReLU(0.2)), ValueError, "item 0 is Dropout(p=0.5, inplace=False), not a Linear layer"),
    (lambda t: t.nn.Sequential(t.nn.Linear(2, 3), t.nn.LeakyReLU(0.2)).requires_grad_(False).apply(
        lambda m: m.weight.fill_(float("nan")) if isinstance(m, t.nn.Linear) else None), ValueError,
     "layers[0] weights[0, 0] is nan, not finite"),
], ids=["not a Sequential", "empty", "ReLU", "another slope", "no last activation", "sizes do not chain",
        "dropout", "nan"])
def test_from_torch_refuses_other_architectures(torch, make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        W.from_torch(make(torch))
