"""examples/notebook.ipynb is committed without outputs and runs headless from top to bottom."""

from __future__ import annotations

import base64
import json
from pathlib import Path

import pytest

from quillon.graph import can_render

NOTEBOOK = Path(__file__).resolve().parent.parent / "examples" / "notebook.ipynb"


def test_notebook_is_committed_without_outputs():
    cells = json.loads(NOTEBOOK.read_text(encoding="utf-8"))["cells"]
    code = [c for c in cells if c["cell_type"] == "code"]
    assert code
    assert all(c["outputs"] == [] and c["execution_count"] is None for c in code)


def test_notebook_runs_headless(executed_notebook):
    nbformat = pytest.importorskip("nbformat")
    nb = nbformat.read(executed_notebook, as_version=4)
    outputs = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    text = "".join(o.get("text", "") for o in outputs if o.output_type == "stream")
    assert "-3.0 2.0" in text and "training accuracy" in text and "gradcheck passed" in text
    assert "step 0: y (LeakyReLU), gradient 1" in text
    displayed = [o["data"] for o in outputs if o.output_type in ("execute_result", "display_data")]
    graphs = [d for d in displayed if "quillon.graph.Graph" in d.get("text/plain", "")]
    assert len(graphs) == 3
    if can_render():
        # SVG for a trusted notebook, PNG for one that is not (it shows no SVG).
        assert all(d["image/svg+xml"].lstrip().startswith("<?xml") for d in graphs)
        assert all(base64.b64decode(d["image/png"])[:8] == b"\x89PNG\r\n\x1a\n" for d in graphs)
    else:
        assert all("no picture" in d["text/plain"] and "digraph" in d["text/plain"] for d in graphs)
    assert any("image/png" in d for d in displayed if d not in graphs)  # the matplotlib figure
