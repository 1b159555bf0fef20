"""Weights in and out: seeded networks, exact reads and writes, files, PyTorch, pickling.

An :class:`~quillon.MLP` has no setter and no seed of its own; everything here works on
its packed parameters directly, through the package's native side, and exactly:

- :func:`seeded` makes the network ``MLP(nin, nouts)`` would draw had every neuron's
  generator been given a seed from ``seed``;
- :func:`get` reads the weights and biases, layer by layer, as float32 arrays, and
  :func:`set` writes them back, bit for bit; :func:`grads` reads the gradients as
  :func:`get` reads the weights;
- :func:`save` and :func:`load` keep a network in a ``.npz`` file;
- :func:`to_torch` and :func:`from_torch` move a network to and from PyTorch (an optional
  dependency: ``pip install 'quillon[torch]'``);
- once ``quillon`` is imported, ``pickle``, ``copy.deepcopy`` and ``copy.copy`` copy an
  ``MLP`` exactly, into an independent network (a Python subclass of ``MLP`` is not
  covered: the registration is for the class itself).

:func:`get`, :func:`grads`, :func:`set` and :func:`seeded` each read or write the whole
network in one call that holds the interpreter lock throughout, so each is atomic with
respect to the others and to every optimiser step, in any thread: two threads setting one
network leave it holding one thread's weights, never a mix.
"""

from __future__ import annotations

import copyreg
import importlib
import math
import os
import secrets
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from _quillon import MLP

from . import _native

__all__ = ["seeded", "get", "grads", "set", "save", "load", "to_torch", "from_torch", "FORMAT"]

FORMAT = 1
"""The format version of the files :func:`save` writes and of an ``MLP``'s pickles."""

Layers = list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]]

def seeded(nin: int, nouts: Sequence[int], seed: int) -> MLP:
    """The network ``MLP(nin, nouts)`` draws when its neurons' generators get seeds from ``seed``.

    Neuron ``k``, counted layer by layer and neuron by neuron as :meth:`MLP.parameters`
    lists them, seeds its 32-bit Mersenne Twister with
    ``numpy.random.SeedSequence(seed).generate_state(neurons, numpy.uint32)[k]`` (``neurons``
    being the network's number of neurons) where ``MLP`` would read the random device, and
    draws its weights as ``MLP`` does (one 32-bit
    output per input, ``w = (float(u >> 8) * 2**-24) * (2 * b) - b`` in float32 with
    ``b = sqrt(6 / (inputs + 1))``); every bias is 0, and so is every gradient. The same
    arguments give the same network, bit for bit, in any process. ``seed`` is an int, 0
    or more.
    """
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int, 0 or more, not {type(seed).__name__}")
    if seed < 0:
        raise ValueError(f"seed must be an int, 0 or more, got {seed}")
    model = MLP(nin, nouts)
    neurons = sum(out for _, out in _native.shape(model))
    _native.seed(model, np.random.SeedSequence(int(seed)).generate_state(neurons, np.uint32))
    return model


def get(model: MLP) -> Layers:
    """The weights and biases of ``model``, one pair per layer, first layer first.

    Each pair is ``(weights, biases)``: float32 arrays of shape ``(outputs, inputs)`` and
    ``(outputs,)``, as ``torch.nn.Linear`` holds them, row ``j`` being neuron ``j``'s
    weights in input order. They are copies: changing them changes nothing in the network.
    """
    return _split(_shape(_mlp(model)), _native.values(model))


def grads(model: MLP) -> Layers:
    """The gradients of ``model``'s weights and biases, in :func:`get`'s layout: one
    ``(weights, biases)`` pair of float32 arrays per layer, the gradients the last reverse
    passes accumulated (0 after a step, ``zero_grad`` or :func:`set`). Copies, as
    :func:`get`'s are.
    """
    return _split(_shape(_mlp(model)), _native.grads(model))


def set(model: MLP, layers: Sequence[tuple[npt.ArrayLike, npt.ArrayLike]]) -> None:
    """Write ``layers`` (as :func:`get` returns them) into ``model``'s weights and biases.

    Every finite number is written exactly as its nearest float32 (a float64 is rounded
    as ``Node(x)`` rounds it), except -0.0, which becomes +0.0, as the network's own steps
    never make a -0.0 either. Afterwards every gradient of the model is 0, as after a step.
    A network that holds an infinite or NaN weight (one that diverged) is written like any
    other.

    All or nothing: everything is checked before the first change, and a refused call
    leaves the network as it was. Refused with ``TypeError``: ``layers`` or one of its
    pairs not a sequence, values that are no numbers. Refused with ``ValueError``: another
    number of layers than the network has, an array of another shape, an infinite or NaN
    value. Every message names the layer and what is wrong.
    """
    shape = _shape(_mlp(model))
    _native.write(model, _flatten(_checked_layers(shape, layers)))


def save(model: MLP, path: str | Path) -> None:
    """Write ``model`` to the file ``path`` (a ``.npz`` archive, the name taken as given).

    The file holds the format version (:data:`FORMAT`), the network's shape (``nin`` and
    the layer sizes) and every layer's weights and biases as float32 arrays, nothing
    pickled; NumPy reads it with ``numpy.load``. It is written to a temporary file in the
    same folder and then renamed, so the name never holds half a file, even if the process
    dies mid-write. A network holding an infinite or NaN weight is refused with
    ``ValueError``: it has diverged, and :func:`load` could not rebuild it.
    """
    shape = _shape(_mlp(model))
    values = _native.values(model)
    bad = np.flatnonzero(~np.isfinite(values))
    if len(bad):
        raise ValueError(f"the network holds a weight that is not finite ({values[bad[0]]} at "
                         f"{_where(shape, int(bad[0]))}): it has diverged, there is nothing to save")
    arrays: dict[str, npt.NDArray[Any]] = {
        "format": np.array(FORMAT, np.int64),
        "shape": np.array([shape[0][0], *(out for _, out in shape)], np.int64),
    }
    for k, (weights, biases) in enumerate(_split(shape, values)):
        arrays[f"weights_{k}"] = weights
        arrays[f"biases_{k}"] = biases
    target = Path(path)
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(6)}.tmp")
    # Made with os.open so that the file gets the umask's permissions, as a plain open would.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as file:
            np.savez(file, allow_pickle=False, **arrays)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def load(path: str | Path) -> MLP:
    """The network that :func:`save` wrote to ``path``: a new ``MLP`` whose weights and
    biases are the saved ones, bit for bit, with every gradient 0.

    Refused with ``ValueError``, saying why: a file that is not a ``.npz`` archive, an
    archive that :func:`save` did not write, one of a newer format than this quillon
    reads (upgrade quillon), and one whose contents do not fit together (a missing or
    unexpected entry, an array of the wrong shape or type, a value that is not finite).
    A missing file raises ``FileNotFoundError``.
    """
    name = os.fspath(path)
    with open(name, "rb") as file:
        if file.read(4) != b"PK\x03\x04":
            raise ValueError(f"{name} is not a weights file of quillon.weights.save: not a .npz archive")
        file.seek(0)
        try:
            with np.load(file, allow_pickle=False) as archive:
                entries = {key: archive[key] for key in archive.files}
        except ValueError as e:
            raise ValueError(f"{name} is not a weights file of quillon.weights.save: {e}") from None
        except Exception as e:  # a damaged archive: zipfile's and zlib's errors
            raise ValueError(f"{name} is a damaged .npz archive ({type(e).__name__}: {e})") from None
    if "format" not in entries:
        raise ValueError(f"{name} is a .npz archive, but not a weights file of quillon.weights.save "
                         f"(it has no 'format' entry; its entries: {', '.join(sorted(entries)) or 'none'})")
    version = _whole_number(entries.pop("format"))
    if version is None or version < 1:
        raise ValueError(f"{name}: its 'format' entry is not a format version of quillon.weights.save")
    if version > FORMAT:
        raise ValueError(f"{name} was written in format {version} by a newer quillon; this one reads "
                         f"format {FORMAT}: upgrade quillon to load it")
    try:
        nin, nouts, layers = _file_layers(entries)
        model = MLP(nin, nouts)
        set(model, layers)
    except ValueError as e:
        raise ValueError(f"{name} does not hold a network that fits together: {e}") from None
    return model


def to_torch(model: MLP) -> Any:
    """A ``torch.nn.Sequential`` that computes what ``model`` does: per layer a
    ``torch.nn.Linear`` holding its weights and biases (float32, on the CPU), followed by
    ``torch.nn.LeakyReLU(0.2)``, the last layer included, as every layer of an ``MLP`` is
    rectified.

    PyTorch sums a layer's products in another order than quillon, so the outputs agree to
    float32 rounding, not bit for bit. Needs PyTorch (``pip install 'quillon[torch]'``).
    The new layers' weights are written without drawing random ones first, so PyTorch's
    random state is left as it was.
    """
    shape = _shape(_mlp(model))
    torch = _torch("to_torch")
    modules: list[Any] = []
    for (inputs, outputs), (weights, biases) in zip(shape, _split(shape, _native.values(model))):
        linear = torch.nn.utils.skip_init(torch.nn.Linear, inputs, outputs)
        with torch.no_grad():
            linear.weight.copy_(torch.from_numpy(weights))
            linear.bias.copy_(torch.from_numpy(biases))
        modules += [linear, torch.nn.LeakyReLU(0.2)]
    return torch.nn.Sequential(*modules)


def from_torch(module: Any) -> MLP:
    """The ``MLP`` that computes what ``module`` does, for a ``torch.nn.Sequential`` of
    ``torch.nn.Linear`` layers each followed by ``torch.nn.LeakyReLU(0.2)`` (the shape
    :func:`to_torch` makes).

    The weights are written exactly as their nearest float32 (a float64 or half-precision
    layer is converted); a ``Linear`` without a bias gets biases of 0. Any other module,
    layer or slope, or layers whose sizes do not chain, is refused with ``TypeError`` or
    ``ValueError`` saying which item is wrong; so are infinite or NaN weights. Needs
    PyTorch.
    """
    torch = _torch("from_torch")
    wanted = ("from_torch reads a torch.nn.Sequential of Linear layers, each followed by LeakyReLU(0.2), "
              "the shape of an MLP")
    if not isinstance(module, torch.nn.Sequential):
        raise TypeError(f"{wanted}; got {type(module).__name__}")
    items = list(module)
    if not items:
        raise ValueError(f"{wanted}; got an empty Sequential")
    layers: Layers = []
    for k, item in enumerate(items):
        if k % 2 == 0:
            if not isinstance(item, torch.nn.Linear):
                raise ValueError(f"{wanted}; item {k} is {item!r}, not a Linear layer")
            if layers and item.in_features != layers[-1][0].shape[0]:
                raise ValueError(f"{wanted}; item {k}, {item!r}, reads {item.in_features} inputs, but the "
                                 f"layer before it has {layers[-1][0].shape[0]} outputs")
            weights = _numpy(torch, item.weight)
            biases = np.zeros(item.out_features, np.float32) if item.bias is None else _numpy(torch, item.bias)
            layers.append((weights, biases))
        elif not (isinstance(item, torch.nn.LeakyReLU) and item.negative_slope == 0.2):
            raise ValueError(f"{wanted}; item {k} is {item!r}, not LeakyReLU(negative_slope=0.2)")
    if len(items) % 2:
        raise ValueError(f"{wanted}; the last Linear layer, item {len(items) - 1}, has no LeakyReLU(0.2) after it")
    model = MLP(layers[0][0].shape[1], [w.shape[0] for w, _ in layers])
    set(model, layers)
    return model


# Pickling and deep copies: a reduction registered with copyreg, which leaves the class as
# it is. Pickles name _unpickle_mlp, so it keeps its name and arguments.

def _reduce_mlp(model: MLP) -> tuple[Any, tuple[int, int, list[int], bytes]]:
    shape = _shape(model)
    values = _native.values(model)
    bad = np.flatnonzero(~np.isfinite(values))
    if len(bad):
        raise ValueError(f"cannot pickle or copy this MLP: it holds a weight that is not finite "
                         f"({values[bad[0]]} at {_where(shape, int(bad[0]))}), which no new network can be given")
    return _unpickle_mlp, (FORMAT, shape[0][0], [out for _, out in shape], values.astype("<f4").tobytes())


def _unpickle_mlp(version: int, nin: int, nouts: list[int], values: bytes) -> MLP:
    if version != FORMAT:
        raise ValueError(f"this pickle of an MLP is of format {version}; this quillon reads format {FORMAT}"
                         + (": upgrade quillon to read it" if version > FORMAT else ""))
    model = MLP(nin, nouts)
    _native.write(model, np.frombuffer(values, "<f4").astype(np.float32))
    return model


copyreg.pickle(MLP, _reduce_mlp)


# The machinery. The native side reads the network itself, so that a Python subclass
# overriding parameters, step or __repr__ cannot change what is read or written.

def _mlp(model: object) -> MLP:
    if not isinstance(model, MLP):
        raise TypeError(f"expected an MLP, got {type(model).__name__}")
    return model


def _shape(model: MLP) -> list[tuple[int, int]]:
    """(inputs, outputs) of every layer (a first layer without neurons reads no inputs: 0)."""
    return _native.shape(model)


def _split(shape: list[tuple[int, int]], values: npt.NDArray[np.float32]) -> Layers:
    layers: Layers = []
    start = 0
    for inputs, outputs in shape:
        block = values[start : start + outputs * (inputs + 1)].reshape(outputs, inputs + 1)
        layers.append((block[:, :inputs].copy(), block[:, inputs].copy()))
        start += outputs * (inputs + 1)
    return layers


def _flatten(layers: Layers) -> npt.NDArray[np.float32]:
    """The values in parameters() order: each neuron's weights, then its bias."""
    out = np.empty(sum(w.size + b.size for w, b in layers), np.float32)
    at = 0
    for w, b in layers:
        outputs, inputs = w.shape
        block = out[at : at + outputs * (inputs + 1)].reshape(outputs, inputs + 1)
        block[:, :inputs] = w
        block[:, inputs] = b
        at += outputs * (inputs + 1)
    return out


def _where(shape: list[tuple[int, int]], index: int) -> str:
    """Where the parameter at ``index`` of parameters() sits, in get()'s terms."""
    for k, (inputs, outputs) in enumerate(shape):
        if index < outputs * (inputs + 1):
            neuron, i = divmod(index, inputs + 1)
            return f"layers[{k}] biases[{neuron}]" if i == inputs else f"layers[{k}] weights[{neuron}, {i}]"
        index -= outputs * (inputs + 1)
    raise AssertionError("index beyond the network")  # pragma: no cover


def _checked_layers(shape: list[tuple[int, int]], layers: object) -> Layers:
    if isinstance(layers, (str, bytes)) or not isinstance(layers, Sequence):
        raise TypeError(f"layers must be a sequence of (weights, biases) pairs, one per layer, "
                        f"as get() returns, not {type(layers).__name__}")
    if len(layers) != len(shape):
        raise ValueError(f"the network has {len(shape)} layer{'s' if len(shape) != 1 else ''} "
                         f"but layers holds {len(layers)}")
    checked: Layers = []
    for k, ((inputs, outputs), pair) in enumerate(zip(shape, layers)):
        if isinstance(pair, (str, bytes)) or not isinstance(pair, Sequence):
            raise TypeError(f"layers[{k}] must be a (weights, biases) pair, not {type(pair).__name__}")
        if len(pair) != 2:
            raise ValueError(f"layers[{k}] must be a (weights, biases) pair, got {len(pair)} items")
        checked.append((_array(f"layers[{k}] weights", pair[0], (outputs, inputs), "(outputs, inputs)"),
                        _array(f"layers[{k}] biases", pair[1], (outputs,), "(outputs,)")))
    return checked


def _array(name: str, value: object, shape: tuple[int, ...], meaning: str) -> npt.NDArray[np.float32]:
    try:
        data = np.asarray(value)
    except (TypeError, ValueError) as e:  # ragged nesting, objects NumPy cannot take in
        raise TypeError(f"{name}: not an array of numbers ({e})") from None
    if data.dtype.kind == "O":
        flat = data.reshape(-1)
        for v in flat:
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, np.integer, np.floating)):
                raise TypeError(f"{name} must hold numbers; found {v!r}")
        with np.errstate(over="ignore"):
            data = np.array([_double(v) for v in flat], np.float64).reshape(data.shape)
    elif data.dtype.kind in "iu":
        data = data.astype(np.float64)  # an integer goes through a double, as Node(x) takes it
    elif data.dtype.kind != "f":
        raise TypeError(f"{name} must hold numbers, not values of type {data.dtype}")
    if data.shape != shape:
        hint = " (transposed?)" if data.shape == shape[::-1] and len(shape) == 2 else ""
        raise ValueError(f"{name} must have the shape {meaning}, {shape}, got {data.shape}{hint}")
    if data.dtype == np.float32:
        single = data
    else:
        with np.errstate(over="ignore"):  # beyond the float32 range: an infinity, refused below
            single = data.astype(np.float32)
    if not np.isfinite(single).all():
        bad = np.flatnonzero(~np.isfinite(single.reshape(-1)))
        at = ", ".join(str(int(i)) for i in np.unravel_index(int(bad[0]), shape))
        given = data.reshape(-1)[bad[0]]
        raise ValueError(f"{name}[{at}] is {given}, {'beyond the float32 range' if np.isfinite(given) else 'not finite'}: "
                         "a weight must be a finite float32")
    return single


def _double(value: Any) -> float:
    try:
        return float(value)
    except OverflowError:  # an int beyond the double range: refused as beyond float32's
        return math.inf if value > 0 else -math.inf


def _file_layers(entries: dict[str, npt.NDArray[Any]]) -> tuple[int, list[int], Layers]:
    shape = entries.pop("shape", None)
    if shape is None:
        raise ValueError("it has no 'shape' entry")
    if shape.dtype.kind not in "iu" or shape.ndim != 1 or len(shape) < 2 or np.any(shape < 0) \
            or np.any(shape >= 2**31):
        raise ValueError(f"its 'shape' entry is not nin and the layer sizes (0 or more): {shape!r}")
    nin, nouts = int(shape[0]), [int(s) for s in shape[1:]]
    layers: Layers = []
    for k, (inputs, outputs) in enumerate(zip([nin, *nouts[:-1]], nouts)):
        pair = []
        for kind, wanted in (("weights", (outputs, inputs)), ("biases", (outputs,))):
            array = entries.pop(f"{kind}_{k}", None)
            if array is None:
                raise ValueError(f"it has no '{kind}_{k}' entry, which a network of layer sizes {nouts} needs")
            if array.dtype != np.float32 or array.shape != wanted:
                raise ValueError(f"its '{kind}_{k}' entry is {array.dtype} of shape {array.shape}, "
                                 f"not float32 of shape {wanted}")
            pair.append(array)
        layers.append((pair[0], pair[1]))
    if entries:
        raise ValueError(f"it has entries that a network of layer sizes {nouts} does not: {', '.join(sorted(entries))}")
    return nin, nouts, layers


def _whole_number(array: npt.NDArray[Any]) -> int | None:
    return int(array) if array.shape == () and array.dtype.kind in "iu" else None


def _torch(caller: str) -> Any:
    """PyTorch, imported when first needed: the package's one place that looks for it."""
    try:
        return importlib.import_module("torch")
    except ImportError as e:
        raise ImportError(f"{caller} needs PyTorch, which is not installed: pip install 'quillon[torch]'") from e


def _numpy(torch: Any, tensor: Any) -> npt.NDArray[np.float32]:
    return np.asarray(tensor.detach().to(device="cpu", dtype=torch.float32).numpy())
