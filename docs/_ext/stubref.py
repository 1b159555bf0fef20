"""The reference of the extension's classes, read from its documented type stubs.

``{stub-classes}`` writes every class of the stub file with its docstring, and every
member with its signatures (one per overload) and docstrings, as Python-domain objects of
the package that re-exports them, so that other pages can link to them. The stubs list
members alphabetically; the reference lists those named in ``stubref_first`` first, then
calling the object, the other methods, and last the operators and other special methods.
References to the classes under the extension's own name, or by their bare name from the
package's modules, are sent to the same objects.
"""

from __future__ import annotations

import ast
import re
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective


def _signature(fn: ast.FunctionDef) -> str:
    text = ast.unparse(fn.args)
    text = re.sub(r"^self(, )?", "", text)
    returns = f" -> {ast.unparse(fn.returns)}" if fn.returns else ""
    return f"{fn.name}({text}){returns}"


def _reading_order(first: list[str]) -> Any:
    def key(name: str) -> tuple[int, int]:
        if name in first:
            return (0, first.index(name))
        if name == "__call__":
            return (1, 0)
        return (3 if name.startswith("__") else 2, 0)

    return key


def _indent(text: str, by: str) -> list[str]:
    return [by + line if line else "" for line in text.splitlines()]


def _docstring(node: ast.ClassDef | ast.FunctionDef, by: str) -> list[str]:
    """The docstring as reST, its `code` spans (written for editors, as in Markdown) as
    literals: reST would set them in italics."""
    text = re.sub(r"(?<![`:])`([^`]+)`(?!`)", r"``\1``", ast.get_docstring(node) or "")
    return _indent(text, by)


class StubClasses(SphinxDirective):
    has_content = False

    def run(self) -> list[nodes.Node]:
        config = self.env.config
        stub = Path(config.stubref_stub)
        self.env.note_dependency(str(stub))
        tree = ast.parse(stub.read_text(encoding="utf-8"))
        lines = [f".. py:currentmodule:: {config.stubref_module}", ""]
        for cls in (c for c in tree.body if isinstance(c, ast.ClassDef)):
            init = next((f for f in cls.body if isinstance(f, ast.FunctionDef) and f.name == "__init__"), None)
            args = _signature(init).split("(", 1)[1].split(")")[0] if init else ""
            bases = ", ".join(ast.unparse(b) for b in cls.bases)
            lines += [f".. py:class:: {cls.name}({args})", ""]
            if bases:
                lines += [f"   Based on :class:`{bases}`.", ""]
            lines += _docstring(cls, "   ") + [""]
            if init is not None:
                lines += _docstring(init, "   ") + [""]
            members: dict[str, list[ast.FunctionDef]] = {}
            for f in cls.body:
                if isinstance(f, ast.FunctionDef) and f.name != "__init__":
                    members.setdefault(f.name, []).append(f)
            for name in sorted(members, key=_reading_order(config.stubref_first)):
                overloads = members[name]
                signatures = [_signature(f) for f in overloads]
                lines.append(f"   .. py:method:: {signatures[0]}")
                lines += [f"                  {s}" for s in signatures[1:]]
                lines.append("")
                for f in overloads:
                    lines += _docstring(f, "      ") + [""]
        node = nodes.section()
        node.document = self.state.document
        self.state.nested_parse(StringList(lines, str(stub)), self.content_offset, node)
        return list(node.children)


def _resolve(app: Sphinx, env: Any, node: Any, contnode: Any) -> Any:
    if node.get("refdomain") != "py":
        return None
    target = node.get("reftarget", "")
    name = target.removeprefix("_quillon.").removeprefix("quillon.")
    if name.split(".")[0] not in ("Node", "Module", "Neuron", "Layer", "MLP") or target == f"quillon.{name}":
        return None
    domain = env.get_domain("py")
    return domain.resolve_xref(env, node["refdoc"], app.builder, node.get("reftype", "class"),
                               f"{app.config.stubref_module}.{name}", node, contnode)


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_config_value("stubref_stub", "", "env")
    app.add_config_value("stubref_module", "", "env")
    app.add_config_value("stubref_first", [], "env")
    app.add_directive("stub-classes", StubClasses)
    app.connect("missing-reference", _resolve)
    return {"parallel_read_safe": True, "version": "1"}
