"""python -m quillon guide: the guide page shipped with the package, shown by section."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from quillon import _guide

ROOT = Path(__file__).resolve().parent.parent
PAGE = (ROOT / "docs" / "pytorch.md").read_text(encoding="utf-8")


def run(capsys, *argv):
    try:
        status = _guide.main(list(argv))
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


def test_the_list_names_every_heading_of_the_page_and_nothing_else(capsys):
    status, out, _ = run(capsys)
    assert status == 0
    titles = [line.strip() for line in out.splitlines()[1:] if line.startswith("      ")]
    # The headings outside code blocks, as the site has them (a comment in a block is none).
    outside = re.sub(r"^```.*?^```$", "", PAGE, flags=re.S | re.M)
    assert titles == re.findall(r"^##+ (.*)$", outside, re.M)
    assert "Three classes at three corners of the plane, labelled 0, 1 and 2." not in out


@pytest.mark.parametrize("name", ["numbers", "Numbers in", "numbers-in-subtraction-division-and-powers"])
def test_a_section_is_shown_by_its_anchor_or_its_first_words(capsys, name):
    status, out, _ = run(capsys, name)
    assert status == 0
    title, body = out.split("\n\n", 1)
    assert title == "Coming from PyTorch: Numbers in subtraction, division and powers"
    # The section's text as written, up to the next heading.
    written = PAGE.split("## Numbers in subtraction, division and powers\n", 1)[1].split("\n## ", 1)[0]
    assert body.strip() == written.strip()


@pytest.mark.parametrize("written, shown", [
    ("{py:mod}`quillon.functions`", "`quillon.functions`"),
    ("{py:func}`seeded(nin, nouts, seed) <quillon.weights.seeded>`", "`seeded(nin, nouts, seed)`"),
    ("[Numeric semantics](semantics.md#exceptions)", "Numeric semantics"),
])
def test_references_and_links_read_as_their_text(monkeypatch, written, shown):
    monkeypatch.setattr(_guide, "_text", lambda: f"# Page\n\n## A section\n\nSee {written} here.\n")
    assert _guide.sections() == {"a-section": ("A section", f"See {shown} here.")}


@pytest.mark.parametrize("name, which, listed", [
    ("no-such-thing", "names no section", "numbers-in-subtraction-division-and-powers"),
    ("s", "names several sections", "seeding-setting-saving-and-moving-weights"),
    ("", "names no section", "numbers-in-subtraction-division-and-powers"),
], ids=["unknown", "ambiguous", "empty"])
def test_a_name_that_is_not_one_section_is_a_usage_error_listing_the_candidates(capsys, name, which, listed):
    status, out, err = run(capsys, name)
    assert status == 2 and out == ""
    assert which in err and f"\n  {listed}\n" in err
    if which == "names several sections":
        assert "numbers-in" not in err


def test_python_m_quillon_guide_runs_from_the_installed_package(tmp_path):
    done = subprocess.run([sys.executable, "-m", "quillon", "guide", "numbers"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Coming from PyTorch: Numbers in subtraction, division and powers\n")
    done = subprocess.run([sys.executable, "-m", "quillon", "--help"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert "python -m quillon guide" in done.stdout


def test_a_copy_without_the_page_says_where_the_page_is(capsys, monkeypatch):
    def missing():
        raise FileNotFoundError("pytorch.md")

    monkeypatch.setattr(_guide, "_text", missing)
    status, out, err = run(capsys, "numbers")
    assert status == 1 and out == ""
    assert "read docs/pytorch.md of its sources" in err
