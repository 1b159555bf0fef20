"""The package's native side, compiled into ``_quillon``'s own shared object.

The shared object holds a second extension module beside ``_quillon`` (PEP 489's
multiple modules in one library): its initialisation function is found by this module's
own name, so loading ``_quillon``'s file under the name ``quillon._native`` gives that
module, with the same node allocator and classes as ``_quillon`` (the file is mapped only
once per process). This module replaces itself with it in ``sys.modules``; the stub
beside it (``_native.pyi``) describes its functions.
"""

import sys
from importlib.machinery import ExtensionFileLoader, ModuleSpec
from importlib.util import module_from_spec

import _quillon


def _load() -> None:
    path = _quillon.__file__
    assert path is not None
    loader = ExtensionFileLoader(__name__, path)
    spec = ModuleSpec(__name__, loader, origin=path)
    module = module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[__name__] = module


_load()
