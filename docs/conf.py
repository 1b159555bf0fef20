"""Sphinx configuration of the documentation site (make docs; built strictly by the tests)."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent / "_ext"))

project = "quillon"
author = "The quillon developers"
copyright = "The quillon developers"
extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx_copybutton", "stubref"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_ext"]
html_theme = "pydata_sphinx_theme"
html_title = "quillon"
html_static_path: list[str] = []
html_sidebars = {"**": []}
# Light, dark or the reader's system setting (the switch in the top bar); without a mode
# stored yet, the theme reads this one.
html_context = {"default_mode": "auto"}
html_theme_options = {
    "navigation_with_keys": False,
    "navbar_persistent": ["search-button"],
}

# [text](page.md#a-heading) links are checked against the headings' anchors.
myst_heading_anchors = 3
suppress_warnings: list[str] = []

# The reference of the five classes comes from the documented stubs.
stubref_stub = str(ROOT / "stubs" / "_quillon.pyi")
stubref_module = "quillon"
# A Node's reads and its pass before its other methods and its operators.
stubref_first = ["data", "grad", "backward", "prev", "op"]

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


def _float_arrays(app, what, name, obj, options, signature, return_annotation):
    # The data sets' arrays read as they are annotated (FloatArray), not as NumPy's
    # expansion of the alias.
    expanded = "~numpy.ndarray[tuple[~typing.Any, ...], ~numpy.dtype[~numpy.float32]]"
    written = "~numpy.typing.NDArray[np.float32]"
    if signature is None:
        return None
    return signature.replace(expanded, written), (return_annotation or "").replace(expanded, written)


def setup(app):
    app.connect("autodoc-process-signature", _float_arrays)
