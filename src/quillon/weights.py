"""Weights in and out: seeded networks, exact reads and writes, files, PyTorch, pickling.

An :class:`~quillon.MLP` has no setter and no seed of its own; everything here is built on
its public operations, and exact:

- :func:`seeded` makes the network ``MLP(nin, nouts)`` would draw had every neuron's
  generator been given a seed from ``seed``;
- :func:`get` reads the weights and biases, layer by layer, as float32 arrays, and
  :func:`set` writes them back, bit for bit;
- :func:`save` and :func:`load` keep a network in a ``.npz`` file;
- :func:`to_torch` and :func:`from_torch` move a network to and from PyTorch (an optional
  dependency: ``pip install 'quillon[torch]'``);
- once ``quillon`` is imported, ``pickle``, ``copy.deepcopy`` and ``copy.copy`` copy an
  ``MLP`` exactly, into an independent network (a Python subclass of ``MLP`` is not
  covered: the registration is for the class itself). A pickle of another format, or one
  that does not hold a finite float32 for every weight and bias of its shape (a damaged
  one: pickling refuses a network holding an infinite or NaN weight), is refused with
  ``ValueError``.

How :func:`set` writes: ``MLP.step(lr)`` computes ``data - lr * grad`` in float32, so with
``lr = 1`` a gradient equal to a weight takes it to exactly 0, and then a gradient of
``-t`` takes it to exactly ``t``. The gradients come from one reverse pass over
``sum(p * Node(c))``, in which every parameter ``p`` receives exactly ``c``. Any finite
float32 can be reached so, except -0.0 (``0 - 0`` is +0.0): a -0.0 is written as +0.0,
which the network's own steps never turn negative either. A weight that is already
infinite or NaN cannot be moved (``inf - inf`` is NaN), so :func:`set` refuses a network
holding one.
"""

from __future__ import annotations

import copyreg
import functools
import importlib
import io
import math
import os
import secrets
import stat
import zipfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.lib.format as npy
import numpy.typing as npt

from _quillon import MLP, Module, Node

from . import _interrupts
from .training import _real

__all__ = ["seeded", "get", "set", "save", "load", "to_torch", "from_torch", "FORMAT"]

FORMAT = 1
"""The format version of the files :func:`save` writes and of an ``MLP``'s pickles."""

Layers = list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]]

_TWO_TO_MINUS_24 = np.float32(2.0**-24)


def seeded(nin: int, nouts: Sequence[int], seed: int) -> MLP:
    """The network ``MLP(nin, nouts)`` draws when its neurons' generators get seeds from ``seed``.

    Neuron ``k``, counted layer by layer and neuron by neuron as :meth:`MLP.parameters`
    lists them, seeds its 32-bit Mersenne Twister with
    ``numpy.random.SeedSequence(seed).generate_state(neurons, numpy.uint32)[k]`` (``neurons``
    being the network's number of neurons) where ``MLP`` would read the random device, and
    draws its weights as ``MLP`` does (one 32-bit
    output per input, ``w = (float(u >> 8) * 2**-24) * (2 * b) - b`` in float32 with
    ``b = sqrt(6 / (inputs + 1))``); every bias is 0. The same arguments give the same
    network, bit for bit, in any process. ``seed`` is an int, 0 or more.
    """
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int, 0 or more, not {type(seed).__name__}")
    if seed < 0:
        raise ValueError(f"seed must be an int, 0 or more, got {seed}")
    model = MLP(nin, nouts)
    shape = _shape(model)
    seeds = np.random.SeedSequence(int(seed)).generate_state(sum(out for _, out in shape), np.uint32)
    generator = np.random.RandomState()
    layers: Layers = []
    first = 0
    for inputs, outputs in shape:
        # The bound as the neuron computes it: the count as an int, the quotient in float32,
        # the root in double rounded to float32.
        bound = np.float32(math.sqrt(float(np.float32(6.0) / np.float32(inputs + 1))))
        low = -bound
        span = np.float32(bound - low)
        draws = np.empty((outputs, inputs), np.uint32)
        for j in range(outputs):
            # RandomState seeded with an int is the standard MT19937 initialisation, and a
            # full-range uint32 draw is the generator's raw output.
            generator.seed(int(seeds[first + j]))
            draws[j] = generator.randint(0, 2**32, size=inputs, dtype=np.uint32)
        first += outputs
        weights = ((draws >> 8).astype(np.float32) * _TWO_TO_MINUS_24) * span + low
        layers.append((weights, np.zeros(outputs, np.float32)))
    _write(model, _flatten(layers), _values(model))
    return model


def get(model: MLP) -> Layers:
    """The weights and biases of ``model``, one pair per layer, first layer first.

    Each pair is ``(weights, biases)``: float32 arrays of shape ``(outputs, inputs)`` and
    ``(outputs,)``, as ``torch.nn.Linear`` holds them, row ``j`` being neuron ``j``'s
    weights in input order. They are copies: changing them changes nothing in the network.

    :meth:`MLP.parameters` lists the same values neuron by neuron, each neuron's weights
    then its bias, first layer first:
    ``np.concatenate([np.column_stack((w, b)).ravel() for w, b in get(model)])`` is
    ``[p.data() for p in model.parameters()]`` as float32.
    """
    return _split(_shape(_mlp(model)), _values(model))


def set(model: MLP, layers: Sequence[tuple[npt.ArrayLike, npt.ArrayLike]]) -> None:
    """Write ``layers`` (as :func:`get` returns them) into ``model``'s weights and biases.

    Every finite number is written exactly as its nearest float32 (a float64 is rounded
    as ``Node(x)`` rounds it), except -0.0, which becomes +0.0. Arrays of objects may hold
    real numbers of any kind (``int``, ``float``, NumPy's, ``Fraction``, ``Decimal``; not
    booleans), each taken through its nearest double, as ``Node(x)`` takes it. Afterwards every gradient
    of the model is 0: the write runs two reverse passes and two ``step(1.0)`` calls,
    which drop gradients accumulated before.

    All or nothing: everything is checked before the first change, and a refused call
    leaves the network as it was. Refused with ``TypeError``: ``layers`` or one of its
    pairs not a sequence, values that are no numbers. Refused with ``ValueError``: another
    number of layers than the network has, an array of another shape, an infinite or NaN
    value, and a network that already holds an infinite or NaN weight (no step can move
    it: build a new network and set or load the weights into it). Every message names the
    layer and what is wrong.
    """
    shape = _shape(_mlp(model))
    targets = _flatten(_checked_layers(shape, layers))
    current = _values(model)
    bad = np.flatnonzero(~np.isfinite(current))
    if len(bad):
        raise ValueError(
            f"the network holds a weight that is not finite ({current[bad[0]]} at {_where(shape, int(bad[0]))}), "
            "which no step can move: build a new network, MLP(...), and set or load the weights into it"
        )
    _write(model, targets, current)


def save(model: MLP, path: str | Path) -> None:
    """Write ``model`` to the file ``path`` (a ``.npz`` archive, the name taken as given).

    The file holds the format version (:data:`FORMAT`), the network's shape (``nin`` and
    the layer sizes) and every layer's weights and biases as float32 arrays, nothing
    pickled; NumPy reads it with ``numpy.load``. It is written to a temporary file in the
    same folder and then renamed, so the name never holds half a file, even if the process
    dies mid-write. A new file gets the umask's permissions, as a plain open would; a file
    written over keeps its permissions, its group where the process belongs to it, and its
    owner where the process may set it (run as root). A folder the process cannot write
    into is refused with ``PermissionError`` (saying so when the file itself is writable).

    Interrupted (Ctrl-C), a save raises ``KeyboardInterrupt`` and leaves the old file as it
    was and no temporary file; a Ctrl-C that comes once the new file has taken the name
    is raised after a complete save. A network holding an infinite or NaN weight is refused
    with ``ValueError``: it has diverged, and :func:`load` could not rebuild it.
    """
    shape = _shape(_mlp(model))
    values = _values(model)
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
    try:
        existing: os.stat_result | None = os.stat(target)
    except OSError:  # no file there yet (or none that can be read: the write says why)
        existing = None
    # A new file gets the umask's permissions, as a plain open would. One written over
    # keeps its own: the temporary starts private and is given them before any data.
    opener = functools.partial(os.open, mode=0o600 if existing else 0o666)
    try:
        try:
            # open and its opener run no Python code: once a Ctrl-C can strike, the file
            # object owns the descriptor, and closes it as it goes.
            file = open(temporary, "xb", opener=opener)
        except PermissionError as e:
            raise _unwritable_folder(e, target, existing) from None
        with file:
            if existing is not None:
                _keep_owner_and_mode(file.fileno(), existing)
            # zipfile refuses to close an archive that an interrupt left in mid-entry, and
            # would raise that over the interrupt.
            with _interrupts.held():
                np.savez(file, allow_pickle=False, **arrays)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:  # not made, or renamed already
            pass
        raise


def _keep_owner_and_mode(fd: int, existing: os.stat_result) -> None:
    """Give the file ``fd`` the owner, group and permissions of ``existing``, as far as the
    process may: the owner only for a privileged process, the group among its own."""
    if hasattr(os, "fchown"):
        try:
            os.fchown(fd, existing.st_uid, existing.st_gid)
        except PermissionError:
            try:
                os.fchown(fd, -1, existing.st_gid)
            except PermissionError:
                pass
    os.fchmod(fd, stat.S_IMODE(existing.st_mode))  # after the owner: a change of owner clears set-id bits


def _unwritable_folder(e: PermissionError, target: Path, existing: os.stat_result | None) -> PermissionError:
    if existing is None or not os.access(target, os.W_OK):
        return e
    return PermissionError(
        e.errno,
        f"cannot write a new file in {target.parent or '.'}, as save does before renaming it over {target.name}, "
        f"so that the name never holds half a file ({e.strerror}); {target.name} itself is writable, and writing "
        f"it in place would work but could leave half a file: make the folder writable, or save to another "
        f"folder and copy the file over",
        str(target.parent),
    )


def load(path: str | Path) -> MLP:
    """The network that :func:`save` wrote to ``path``: a new ``MLP`` whose weights and
    biases are the saved ones, bit for bit, with every gradient 0.

    Refused with ``ValueError``, saying why: a file that is not a ``.npz`` archive, an
    archive that :func:`save` did not write (a member that is no ``.npy`` array among
    them), one of a newer format than this quillon reads (upgrade quillon), and one whose
    contents do not fit together (a missing or unexpected entry, an array of the wrong
    shape or type, a value that is not finite). A missing file raises ``FileNotFoundError``.

    Only the archive's directory and the arrays' headers are read before the file is
    judged: names, types, shapes and sizes are checked against the network the ``shape``
    entry declares, and no more data is read than that network holds, so a small hostile
    file (an entry that inflates to gigabytes) is refused without the memory it asks for.
    """
    name = os.fspath(path)
    with open(name, "rb") as file:
        if file.read(4) != b"PK\x03\x04":
            raise ValueError(f"{name} is not a weights file of quillon.weights.save: not a .npz archive")
        file.seek(0)
        try:
            with _Archive(name, file) as archive:
                return _network(name, archive)
        except _Unreadable as e:  # a plain ValueError, whatever was being read
            raise ValueError(str(e)) from None


def _network(name: str, archive: _Archive) -> MLP:
    """The network of a weights file, judged before its arrays are read."""
    if "format" not in archive.entries:
        raise ValueError(f"{name} is a .npz archive, but not a weights file of quillon.weights.save "
                         f"(it has no 'format' entry; its entries: {', '.join(sorted(archive.entries)) or 'none'})")
    version = _whole_number(archive, "format")
    if version is None or version < 1:
        raise ValueError(f"{name}: its 'format' entry is not a format version of quillon.weights.save")
    if version > FORMAT:
        raise ValueError(f"{name} was written in format {version} by a newer quillon; this one reads "
                         f"format {FORMAT}: upgrade quillon to load it")
    try:
        nin, nouts, layers = _file_layers(archive)
        model = MLP(nin, nouts)
        set(model, layers)
    except _Unreadable:
        raise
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
    for (inputs, outputs), (weights, biases) in zip(shape, _split(shape, _values(model))):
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
    values = _values(model)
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
    current = _values(model)
    # A pickle holds every weight, finite (pickling refuses others): anything else is damaged.
    if not isinstance(values, bytes) or len(values) != 4 * len(current):
        raise ValueError(f"this pickle of an MLP is damaged: a network of {nin} inputs and layer sizes {nouts} "
                         f"has {len(current)} weights and biases, {4 * len(current)} bytes, but it holds "
                         + (f"{len(values)} bytes" if isinstance(values, bytes) else type(values).__name__))
    targets = np.frombuffer(values, "<f4").astype(np.float32)
    bad = np.flatnonzero(~np.isfinite(targets))
    if len(bad):
        raise ValueError(f"this pickle of an MLP is damaged: it holds {targets[bad[0]]} at "
                         f"{_where(_shape(model), int(bad[0]))}, and a network pickles finite weights only")
    _write(model, targets, current)
    return model


copyreg.pickle(MLP, _reduce_mlp)


# The machinery. The network's own class operations are called directly, so that a Python
# subclass overriding parameters, step or __repr__ cannot change what is read or written.

def _mlp(model: object) -> MLP:
    if not isinstance(model, MLP):
        raise TypeError(f"expected an MLP, got {type(model).__name__}")
    return model


def _shape(model: MLP) -> list[tuple[int, int]]:
    """(inputs, outputs) of every layer, read from the text form: the network exposes no
    sizes, and its text has one line per layer and per neuron, a neuron's weights separated
    by ", " (a first layer without neurons reads no inputs: it is given 0)."""
    sizes: list[int] = []
    first_inputs = 0
    for line in MLP.__repr__(model).splitlines():
        if line == "Layer(":
            sizes.append(0)
        elif line.startswith("  Neuron("):
            if len(sizes) == 1 and sizes[0] == 0:
                first_inputs = line.count(", ")
            sizes[-1] += 1
    return list(zip([first_inputs, *sizes[:-1]], sizes))


def _values(model: MLP) -> npt.NDArray[np.float32]:
    """Every parameter's value, in parameters() order (data() is the float32 widened)."""
    params = MLP.parameters(model)
    return np.fromiter((p.data() for p in params), np.float32, count=len(params))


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
    if not layers:
        return np.empty(0, np.float32)
    return np.concatenate([np.column_stack([w, b]).reshape(-1) for w, b in layers]).astype(np.float32)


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
        # Real numbers of every kind (Fraction and Decimal too), each through its nearest
        # double, as Node(x) takes it.
        reals = [_real(v) for v in data.reshape(-1)]
        if None in reals:
            raise TypeError(f"{name} must hold numbers; found {data.reshape(-1)[reals.index(None)]!r}")
        data = np.array(reals, np.float64).reshape(data.shape)
    elif data.dtype.kind in "iu":
        data = data.astype(np.float64)  # an integer goes through a double, as Node(x) takes it
    elif data.dtype.kind != "f":
        raise TypeError(f"{name} must hold numbers, not values of type {data.dtype}")
    if data.shape != shape:
        hint = " (transposed?)" if data.shape == shape[::-1] and len(shape) == 2 else ""
        raise ValueError(f"{name} must have the shape {meaning}, {shape}, got {data.shape}{hint}")
    with np.errstate(over="ignore"):  # beyond the float32 range: an infinity, refused below
        single = data.astype(np.float32)
    bad = np.flatnonzero(~np.isfinite(single.reshape(-1)))
    if len(bad):
        at = ", ".join(str(int(i)) for i in np.unravel_index(int(bad[0]), shape))
        given = data.reshape(-1)[bad[0]]
        raise ValueError(f"{name}[{at}] is {given}, {'beyond the float32 range' if np.isfinite(given) else 'not finite'}: "
                         "a weight must be a finite float32")
    return single


def _write(model: MLP, targets: npt.NDArray[np.float32], current: npt.NDArray[np.float32]) -> None:
    """Move every parameter from its finite value in ``current`` to ``targets``, exactly."""
    params = MLP.parameters(model)
    try:
        _move(model, params, current, targets)
    except BaseException:
        # Interrupted between the passes (Ctrl-C): put the old values back before raising.
        _move(model, params, _values(model), current)
        raise


def _move(model: MLP, params: list[Node], current: npt.NDArray[np.float32],
          targets: npt.NDArray[np.float32]) -> None:
    # Pass 1: gradient = the value, so step(1.0) leaves exactly +0. Pass 2: gradient = -target,
    # so step(1.0) leaves exactly the target.
    for grads in (current.tolist(), (-targets).tolist()):
        Module.zero_grad(model)
        if params:
            total = params[0] * Node(grads[0])
            for p, g in zip(params[1:], grads[1:]):
                total = total + p * Node(g)
            total.backward()
            del total
        MLP.step(model, 1.0)


class _Unreadable(ValueError):
    """A file that is no archive of .npy arrays, or a damaged one: refused as such, whatever
    was being read."""


class _Header:
    """What a .npy entry declares, read from its first bytes, and where its data starts."""

    def __init__(self, info: zipfile.ZipInfo, shape: tuple[int, ...], fortran: bool, dtype: np.dtype[Any],
                 offset: int) -> None:
        self.info, self.shape, self.fortran, self.dtype, self.offset = info, shape, fortran, dtype, offset
        self.size = math.prod(shape) * dtype.itemsize

    def describe(self) -> str:
        return f"{self.dtype} of shape {self.shape}"


# A header save writes takes 128 bytes; one that claims more than this is refused unread
# (its length field can claim 4 GiB).
_HEADER_ROOM = 4096


class _Archive:
    """A .npz archive read on demand: its directory at once, an entry's .npy header when
    asked for, and an entry's data only as much as its header declares."""

    def __init__(self, name: str, file: Any) -> None:
        self.name = name
        try:
            self.zip = zipfile.ZipFile(file)
        except Exception as e:  # zipfile's and zlib's errors, whichever the damage gives
            raise self.damaged(e) from None
        self.entries: dict[str, zipfile.ZipInfo] = {}
        for info in self.zip.infolist():
            if not info.filename.endswith(".npy"):
                raise _Unreadable(f"{name} is not a weights file of quillon.weights.save: its member "
                                  f"{info.filename!r} is not a .npy array")
            key = info.filename[: -len(".npy")]
            if key in self.entries:
                raise _Unreadable(f"{name} is not a weights file of quillon.weights.save: it holds "
                                  f"{info.filename!r} twice")
            self.entries[key] = info

    def __enter__(self) -> _Archive:
        return self

    def __exit__(self, *exc: object) -> None:
        self.zip.close()

    def damaged(self, e: BaseException) -> _Unreadable:
        return _Unreadable(f"{self.name} is a damaged .npz archive ({type(e).__name__}: {e})")

    def header(self, key: str) -> _Header:
        info = self.entries[key]
        try:
            with self.zip.open(info) as stream:
                head = io.BytesIO(stream.read(_HEADER_ROOM))
        except Exception as e:
            raise self.damaged(e) from None
        try:
            version = npy.read_magic(head)
            if version == (1, 0):
                shape, fortran, dtype = npy.read_array_header_1_0(head)
            elif version == (2, 0):
                shape, fortran, dtype = npy.read_array_header_2_0(head)
            else:
                raise ValueError(f"its entry '{key}' is a .npy array of version {version[0]}.{version[1]}, "
                                 "which save does not write")
        except ValueError as e:
            raise _Unreadable(f"{self.name} is not a weights file of quillon.weights.save: {e}") from None
        if dtype.hasobject:
            raise _Unreadable(f"{self.name} is not a weights file of quillon.weights.save: its entry '{key}' "
                              "holds pickled Python objects, which load does not read")
        header = _Header(info, shape, fortran, dtype, head.tell())
        if info.file_size != header.offset + header.size:
            raise _Unreadable(f"{self.name} is not a weights file of quillon.weights.save: its entry '{key}' "
                              f"holds {info.file_size - header.offset} bytes after its header, not the "
                              f"{header.describe()} that the header declares")
        return header

    def read(self, header: _Header) -> npt.NDArray[Any]:
        """The array of ``header``, whose size the archive's directory has confirmed. The
        entry is opened anew: an open one holds a decompressor's state, tens of kilobytes."""
        try:
            with self.zip.open(header.info) as stream:
                stream.read(header.offset)
                data = stream.read(header.size)
                # Read to its end, so that zipfile checks the entry's CRC.
                if len(data) != header.size or stream.read(1):
                    raise EOFError(f"the entry does not hold the {header.size} bytes its size says")
        except Exception as e:
            raise self.damaged(e) from None
        flat = np.frombuffer(data, header.dtype)
        return flat.reshape(header.shape, order="F" if header.fortran else "C")


def _file_layers(archive: _Archive) -> tuple[int, list[int], Layers]:
    if "shape" not in archive.entries:
        raise ValueError("it has no 'shape' entry")
    head = archive.header("shape")
    # A network of n layers has 2n + 2 entries: a longer shape cannot fit, and is not read.
    if head.dtype.kind not in "iu" or len(head.shape) != 1 or not 2 <= head.shape[0] <= len(archive.entries):
        raise ValueError(f"its 'shape' entry is not nin and the layer sizes (0 or more): {head.describe()}")
    shape = archive.read(head)
    if np.any(shape < 0) or np.any(shape >= 2**31):
        raise ValueError(f"its 'shape' entry is not nin and the layer sizes (0 or more): {shape!r}")
    nin, nouts = int(shape[0]), [int(s) for s in shape[1:]]
    unread = {*archive.entries} - {"format", "shape"}
    headers = []
    for k, (inputs, outputs) in enumerate(zip([nin, *nouts[:-1]], nouts)):
        for kind, wanted in (("weights", (outputs, inputs)), ("biases", (outputs,))):
            key = f"{kind}_{k}"
            if key not in archive.entries:
                raise ValueError(f"it has no '{key}' entry, which a network of layer sizes {nouts} needs")
            head = archive.header(key)
            if head.dtype != np.float32 or head.shape != wanted:
                raise ValueError(f"its '{key}' entry is {head.describe()}, not float32 of shape {wanted}")
            headers.append(head)
            unread.discard(key)
    if unread:
        raise ValueError(f"it has entries that a network of layer sizes {nouts} does not: {', '.join(sorted(unread))}")
    arrays = [archive.read(head) for head in headers]
    return nin, nouts, list(zip(arrays[0::2], arrays[1::2]))


def _whole_number(archive: _Archive, key: str) -> int | None:
    """The entry ``key`` when it is one integer (its header says so before it is read)."""
    head = archive.header(key)
    if head.shape != () or head.dtype.kind not in "iu":
        return None
    return int(archive.read(head))


def _torch(caller: str) -> Any:
    """PyTorch, imported when first needed: the package's one place that looks for it."""
    try:
        return importlib.import_module("torch")
    except ImportError as e:
        raise ImportError(f"{caller} needs PyTorch, which is not installed: pip install 'quillon[torch]'") from e


def _numpy(torch: Any, tensor: Any) -> npt.NDArray[np.float32]:
    return np.asarray(tensor.detach().to(device="cpu", dtype=torch.float32).numpy())
