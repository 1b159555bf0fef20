import pytest

import _quillon


@pytest.fixture
def ab():
    """The two leaves most examples start from: a = 2, b = 3."""
    return _quillon.Node(2.0), _quillon.Node(3.0)


@pytest.fixture(scope="session")
def executed_notebook(tmp_path_factory):
    """examples/notebook.ipynb run headless from top to bottom and saved with its outputs,
    as a student is handed it: the path of the saved copy."""
    from pathlib import Path

    from helpers import SANITIZED

    if SANITIZED:
        pytest.skip("a Jupyter kernel under the sanitizers is slow and tests nothing more")
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    source = Path(__file__).resolve().parent.parent / "examples" / "notebook.ipynb"
    folder = tmp_path_factory.mktemp("notebook")
    nb = nbformat.read(source, as_version=4)
    # Raises CellExecutionError, with the cell and its traceback, if any cell fails.
    nbclient.NotebookClient(nb, timeout=300, kernel_name="python3",
                            resources={"metadata": {"path": str(folder)}}).execute()
    saved = folder / "notebook.ipynb"
    nbformat.write(nb, saved)
    return saved
