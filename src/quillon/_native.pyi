# The functions of quillon._native (private): see src/quillon/_native.py and docs/design.md.
from typing import Any

import numpy as np
import numpy.typing as npt

from _quillon import MLP

def parameter_count(model: MLP, /) -> int: ...
def sgd_step(
    model: MLP,
    buf: npt.NDArray[np.float32] | None,
    lr: float,
    momentum: float,
    dampening_factor: float,
    weight_decay: float,
    nesterov: bool,
    first: bool,
    /,
) -> bool: ...
def adam_step(
    model: MLP,
    m: npt.NDArray[np.float32],
    v: npt.NDArray[np.float32],
    step_size: float,
    bc2_sqrt: float,
    eps: float,
    c1: float,
    beta2: float,
    c2: float,
    weight_decay: float,
    decay: float,
    /,
) -> bool: ...
def shape(model: MLP, /) -> list[tuple[int, int]]: ...
def values(model: MLP, /) -> npt.NDArray[np.float32]: ...
def grads(model: MLP, /) -> npt.NDArray[np.float32]: ...
def write(model: MLP, values: npt.NDArray[np.float32], /) -> None: ...
def seed(model: MLP, seeds: npt.NDArray[np.unsignedinteger[Any]], /) -> None: ...
def evaluate(model: MLP, x: npt.NDArray[np.float32], /) -> npt.NDArray[np.float32]: ...
