"""Sphinx configuration of the documentation site (make docs; built strictly by the tests)."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent / "_ext"))

project = "quillon"
author = "The quillon developers"
copyright = "The quillon developers"
extensions = ["myst_parser", "sphinx.ext.autodoc", "stubref"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_ext"]
html_theme = "alabaster"
html_static_path: list[str] = []
html_theme_options = {"description": "scalar reverse-mode autodiff in C++, used from Python"}

# [text](page.md#a-heading) links are checked against the headings' anchors.
myst_heading_anchors = 3
suppress_warnings: list[str] = []

# The reference of the five classes comes from the documented stubs.
stubref_stub = str(ROOT / "stubs" / "_quillon.pyi")
stubref_module = "quillon"

autodoc_member_order = "bysource"
autodoc_typehints_format = "short"

# Every reference to our own objects must resolve. Names from the standard library and
# NumPy in type annotations have no target here (the site links nowhere outside itself).
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(typing|collections\.abc|pathlib|numpy|np|npt|numpy\.typing)\..*"),
    (r"py:.*", r"(float|int|str|bool|bytes|list|tuple|dict|set|object|None|Any|Callable|Iterable|Iterator"
               r"|Mapping|Sequence|Path|FloatArray|FloatingPointError|ValueError|RuntimeError|TypeError)"),
]
