"""The README and the pages of docs/ run as printed: a small doctest-style runner over their
code blocks and tables, and the site built from docs/ in strict mode.

- Every ``python`` block is executed, each in a fresh namespace; a ``print(...)`` line's
  trailing comment is the line it must print, and every print must have one.
- Every row of the exception table is executed: each call in its first column must raise
  the class (and, where given, exactly the message) of its second column.
- In ``sh`` blocks, every ``make`` target must exist, every extra named in a ``pip install``
  must be one the package declares, and the ``python`` commands are run.
- (The sample output of the demo is compared with a real run's in test_examples.py, which
  runs the demo anyway.)
- Sphinx builds the site with every warning an error: a broken link or reference, a page
  outside the table of contents, a block it cannot read.
- Headless Chromium (where installed) loads every page of the site at 1280 px: no error in
  the console, every image loaded, no code block that scrolls sideways or lacks its copy
  button.
"""

from __future__ import annotations

import builtins
import contextlib
import html
import inspect
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.support.wait import WebDriverWait

import quillon

ROOT = Path(__file__).resolve().parent.parent
PAGES = {path.relative_to(ROOT).as_posix(): path.read_text(encoding="utf-8")
         for path in [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]}
BLOCK = re.compile(r"^```(\S*)\n(.*?)^```$", re.S | re.M)
PRINT_WITH_OUTPUT = re.compile(r"^print\(.*\)\s+# (.*)$")


def section(page: str, title: str) -> str:
    return PAGES[page].split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def blocks(language: str, text: str) -> list[str]:
    return [body for lang, body in BLOCK.findall(text) if lang == language]


def all_blocks(language: str) -> list[tuple[str, str]]:
    return [(page, code) for page, text in PAGES.items() for code in blocks(language, text)]


def block_id(value: object) -> str:
    if isinstance(value, str) and "\n" in value:
        first = next(line for line in value.splitlines() if line and not line.startswith(("import", "from")))
        return first[:40]
    return str(value)


PYTHON_BLOCKS = all_blocks("python")


def test_the_pages_have_the_blocks_this_runner_knows():
    assert len(PYTHON_BLOCKS) >= 15
    assert {p for p, _ in PYTHON_BLOCKS} >= {"README.md", "docs/pytorch.md", "docs/semantics.md"}
    languages = {lang for text in PAGES.values() for lang, _ in BLOCK.findall(text)}
    assert languages <= {"python", "sh", "text", "", "{toctree}", "{eval-rst}"}


@pytest.mark.parametrize("page, code", PYTHON_BLOCKS, ids=block_id)
def test_python_block(page, code, tmp_path, monkeypatch):
    if re.search(r"^import torch$", code, re.M):
        pytest.importorskip("torch", reason="PyTorch is not installed here (.ci/run installs it: make torch)")
    monkeypatch.chdir(tmp_path)  # a block that writes a file writes it here
    expected = []
    for line in code.splitlines():
        stripped = line.strip()
        if stripped.startswith("print("):
            m = PRINT_WITH_OUTPUT.match(stripped)
            assert m, f"a print without its output as a trailing comment: {stripped}"
            expected.append(m[1].strip())
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, page, "exec"), {"__name__": "__docs__"})
    assert out.getvalue().splitlines() == expected


def test_the_teaching_pages_table_is_the_records_own_text():
    # The page prints the pass as a text block: it must be what print(record) prints.
    text = section("docs/teaching.md", "The pass, step by step")
    namespace: dict[str, object] = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(blocks("python", text)[0], namespace)
    assert blocks("text", text)[0] == f"{namespace['record']}\n"


# The exception table

def exception_rows() -> list[tuple[list[str], str, str | None]]:
    rows = []
    lines = section(EXCEPTIONS_PAGE, "Exceptions").splitlines()
    start = lines.index("| calls | raise | in general |")
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        calls_cell, raise_cell, _ = [c.strip() for c in line.strip("|").split(" | ")]
        calls = re.findall(r"`([^`]+)`", calls_cell)
        m = re.fullmatch(r"`(\w+)`(?:: `(.*)`)?", raise_cell)
        assert calls and m, line
        rows.append((calls, m[1], m[2]))
    return rows


EXCEPTIONS_PAGE = "docs/semantics.md"
EXCEPTION_ROWS = exception_rows()


def test_the_exception_table_is_found():
    assert len(EXCEPTION_ROWS) >= 25


@pytest.mark.parametrize("calls, error, message", EXCEPTION_ROWS, ids=lambda v: v[0] if isinstance(v, list) else None)
def test_exception_row(calls, error, message):
    (setup,) = blocks("python", section(EXCEPTIONS_PAGE, "Exceptions"))
    namespace: dict[str, object] = {}
    exec(setup, namespace)
    expected = getattr(builtins, error)
    for call in calls:
        with pytest.raises(expected) as caught:
            exec(compile(call, EXCEPTIONS_PAGE, "exec"), dict(namespace))
        assert type(caught.value) is expected, call
        if message is not None:
            assert str(caught.value) == message, call


# sh blocks

def make_targets() -> set[str]:
    makefile = (ROOT / "Makefile").read_text(encoding="utf-8")
    return set(re.findall(r"^([\w.-]+):", makefile, re.M))


def sh_commands() -> list[str]:
    commands = []
    for _, body in all_blocks("sh"):
        for line in body.splitlines():
            command = line.split("  #", 1)[0].strip()
            if command:
                commands.append(command)
    return commands


def test_sh_blocks(tmp_path):
    targets = make_targets()
    extras = set(metadata.metadata("quillon").get_all("Provides-Extra") or [])
    ran = 0
    for command in sh_commands():
        for part in (p.strip() for p in command.split("&&")):
            words = shlex.split(part)
            if words[0] == "make":
                assert words[1] in targets, part
            elif words[:2] == ["pip", "install"]:
                for target in words[2:]:
                    if target.startswith("-"):
                        continue
                    named = re.fullmatch(r"(?:\.|quillon)(?:\[([\w,]+)\])?", target.strip("'\""))
                    assert named, part
                    assert set(filter(None, (named[1] or "").split(","))) <= extras, part
            elif words[0] == "python" and words[1:3] == ["-m", "quillon"]:
                done = subprocess.run([sys.executable, *words[1:], "--no-progress"], cwd=tmp_path,
                                      capture_output=True, text=True, timeout=300)
                assert done.returncode == 0, done.stderr
                assert (tmp_path / "quillon-moons.png").is_file()
                ran += 1
            elif words[0] == "python" and words[1] == "-c":
                done = subprocess.run([sys.executable, *words[1:]], cwd=tmp_path, capture_output=True,
                                      text=True, timeout=60)
                assert done.returncode == 0, done.stderr
                if "__version__" in words[2]:
                    assert done.stdout.strip() == quillon.__version__
                ran += 1
            elif words[0].endswith("/python") and words[1:3] == ["-m", "pytest"]:
                assert (ROOT / words[3]).is_file(), part  # not run: it is this suite
            elif words[0] == "python3.13" and words[1:3] == ["-m", "venv"]:
                pass  # tests/test_dist.py makes such an environment
            elif words[0] == ".":
                assert words[1].endswith("/bin/activate"), part
            else:
                pytest.fail(f"the pages run a command this runner does not know: {part}")
    assert ran >= 2


# Links and the site

def test_the_readmes_links_lead_to_files():
    targets = re.findall(r"\]\(([^)\s#]+)(?:#[^)]*)?\)", PAGES["README.md"])
    local = [t for t in targets if not t.startswith(("http://", "https://"))]
    assert local and not [t for t in local if not (ROOT / t).exists()]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    out = tmp_path_factory.mktemp("site")
    done = subprocess.run([sys.executable, "-m", "sphinx", "-q", "-W", "--keep-going", "-n", "-b", "html",
                           str(ROOT / "docs"), str(out)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return out


def built_pages(site: Path) -> set[str]:
    return {p.relative_to(site).with_suffix("").as_posix() for p in site.rglob("*.html")
            if not p.relative_to(site).parts[0].startswith("_")}


def test_the_site_builds_strictly_with_every_page(site):
    assert {p.removeprefix("docs/").removesuffix(".md") for p in PAGES if p.startswith("docs/")} <= built_pages(site)


def test_the_reference_has_every_class_and_member_of_the_stubs(site):
    import ast

    page = (site / "api" / "classes.html").read_text(encoding="utf-8")
    tree = ast.parse((ROOT / "stubs" / "_quillon.pyi").read_text(encoding="utf-8"))
    wanted = [f"quillon.{c.name}" for c in tree.body if isinstance(c, ast.ClassDef)]
    wanted += [f"quillon.{c.name}.{f.name}" for c in tree.body if isinstance(c, ast.ClassDef)
               for f in c.body if isinstance(f, ast.FunctionDef) and f.name != "__init__"]
    assert len(wanted) > 30
    assert not [w for w in wanted if f'id="{w}"' not in page]


def test_the_reference_reads_in_order_and_in_short(site):
    # A Node's reads and its pass come before its operators; the data sets' arrays read as
    # annotated, not as NumPy's expansion of the alias.
    page = (site / "api" / "classes.html").read_text(encoding="utf-8")
    node_members = re.findall(r'id="quillon\.Node\.(\w+)"', page)
    assert node_members[:5] == ["data", "grad", "backward", "prev", "op"]
    assert node_members.index("relu") < node_members.index("__add__")
    # The stubs' `code` spans are set as code, not as reST's italic title references.
    assert "<cite>" not in page and "<em>n" not in page
    assert '<span class="pre">n.data()</span>' in page
    reference = " ".join(html.unescape(re.sub(r"<[^>]+>", "", (site / "api" / "datasets.html")
                                               .read_text(encoding="utf-8"))).split())
    assert "→ tuple[NDArray[np.float32], NDArray[np.float32]]" in reference
    assert "dtype[" not in reference


def test_the_reference_leads_with_the_package_functions_one_click_from_the_front_page(site):
    front = (site / "index.html").read_text(encoding="utf-8")
    assert 'href="api/index.html"' in front
    index = (site / "api" / "index.html").read_text(encoding="utf-8")
    links = re.findall(r'href="([\w.]+\.html)#quillon\.(\w+\.\w+)"', index)
    wanted = ["training.train", "training.predict", "training.accuracy", "checks.gradcheck"]
    assert [name for _, name in links][:4] == wanted
    for page, name in links:
        assert f'id="quillon.{name}"' in (site / "api" / page).read_text(encoding="utf-8"), name
    # Every module of the package has a page of its own.
    assert {f"api/{m}" for m in quillon.__all__ if m.islower() and not m.startswith("_")} <= built_pages(site)


@pytest.mark.parametrize("module", [m for m in quillon.__all__ if m.islower() and not m.startswith("_")])
def test_every_function_of_the_package_has_an_example_on_its_page(module):
    # The examples themselves run as every block does (test_python_block).
    namespace = getattr(quillon, module)
    functions = [name for name in namespace.__all__ if inspect.isfunction(getattr(namespace, name))]
    examples = section(f"docs/api/{module}.md", "Examples")
    missing = [name for name in functions if f"\n### `{name}`\n" not in f"\n{examples}"]
    assert not missing, f"docs/api/{module}.md has no example of {missing}"
    for name in functions:
        (code,) = blocks("python", f"\n{examples}".split(f"\n### `{name}`\n")[1].split("\n### ")[0])
        assert re.search(rf"\b{name}\(", code), name


def test_the_front_page_leads_with_install_and_a_quickstart():
    page = PAGES["docs/index.md"]
    order = [page.index(mark) for mark in ("\n## Install\n", "\n## Quickstart\n", "```{toctree}")]
    assert order == sorted(order)
    # The README's quickstart itself, included from its one source.
    include = re.search(r"^```\{include\} \.\./README\.md\n(.*?)^```$", section("docs/index.md", "Quickstart"),
                        re.S | re.M)
    assert include
    options = dict(re.findall(r"^:([\w-]+): (.*)$", include.group(1), re.M))
    readme = PAGES["README.md"]
    assert readme.count(options["start-after"]) == 1 and readme.count(options["end-before"]) == 1
    quickstart = readme.split(options["start-after"])[1].split(options["end-before"])[0]
    assert blocks("python", quickstart)
    assert quickstart in section("README.md", "Quickstart")


def test_the_operators_notes_name_a_command_that_shows_their_section(site, tmp_path):
    with pytest.raises(TypeError) as caught:
        quillon.Node(1.0) - 1.0
    command, title = re.search(r"See the guide: (python -m quillon guide \S+) \(\"(.*?)\" in",
                               caught.value.__notes__[0]).groups()
    done = subprocess.run([sys.executable, *shlex.split(command)[1:]], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == f"Coming from PyTorch: {title}"
    # Each section the command shows is the site's section of the same anchor.
    from quillon import _guide

    page = (site / "pytorch.html").read_text(encoding="utf-8")
    assert not [anchor for anchor in _guide.sections() if f'id="{anchor}"' not in page]


@pytest.mark.parametrize(
    "page, addition, symptom",
    [
        ("pytorch.md", "See [nowhere](no-such-page.md).", "no-such-page"),
        ("semantics.md", "See [a heading](pytorch.md#no-such-heading).", "no-such-heading"),
        ("examples.md", "See {py:func}`quillon.training.no_such_function`.", "no_such_function"),
    ],
    ids=["page", "heading", "reference"],
)
def test_a_broken_link_fails_the_build(page, addition, symptom, tmp_path):
    # The strict build is worth something only if it catches what it is for: break one
    # link in a copy of the pages, and the build must fail naming it.
    shutil.copytree(ROOT / "docs", tmp_path / "docs")
    (tmp_path / "stubs").symlink_to(ROOT / "stubs")
    target = tmp_path / "docs" / page
    target.write_text(target.read_text(encoding="utf-8") + f"\n\n{addition}\n", encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "sphinx", "-q", "-W", "--keep-going", "-n", "-b", "dummy",
                           str(tmp_path / "docs"), str(tmp_path / "out")], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode != 0 and symptom in done.stderr, done.stderr


# The site in a browser: headless Chromium at 1280 px, driven through chromedriver (the
# Debian packages chromium and chromium-driver, which .ci/run installs).

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
WIDTH = 1280


def page_faults(driver, url: str) -> list[str]:
    """What a reader of the page at url would meet: errors in the console, images that do
    not load, code blocks wider than their box, code blocks without a copy button."""
    driver.get(url)
    WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.readyState") == "complete")
    faults = [f"console: {entry['message']}" for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    faults += [f"image not loaded: {src}" for src in driver.execute_script(
        "return [...document.images].filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src)")]
    faults += [f"code block scrolls sideways ({scroll} px in {box} px): {line}" for scroll, box, line in
               driver.execute_script("""return [...document.querySelectorAll('pre')]
                   .filter(p => p.scrollWidth > p.clientWidth)
                   .map(p => [p.scrollWidth, p.clientWidth, p.textContent.split('\\n')[0]])""")]
    missing = driver.execute_script(
        "return [...document.querySelectorAll('div.highlight')].filter(b => !b.querySelector('button.copybtn')).length")
    if missing:
        faults.append(f"code blocks without a copy button: {missing}")
    return faults


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None or CHROMEDRIVER is None:
        pytest.skip("needs headless Chromium: the Debian packages chromium and chromium-driver (.ci/run installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", f"--window-size={WIDTH},1000"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is none of ours: under make check it runs without the sanitizers' preload.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    driver = webdriver.Chrome(options=options, service=ChromeService(CHROMEDRIVER, env=env))
    yield driver
    driver.quit()


def test_every_page_reads_in_the_browser_at_1280_px(site, browser):
    pages = sorted(site / f"{p}.html" for p in built_pages(site))
    assert built_pages(site) >= {"index", "pytorch", "api/index", "api/classes", "api/training", "examples",
                                 "teaching", "api/backprop"}
    faults = {}
    for page in pages:
        found = page_faults(browser, page.as_uri())
        assert browser.execute_script("return window.innerWidth") == WIDTH
        if found:
            faults[page.relative_to(site).as_posix()] = found
    assert not faults


@pytest.mark.parametrize("body, fault", [
    ("<pre>" + "x = 1  # " * 40 + "</pre>", "code block scrolls sideways"),
    ('<img src="no-such-picture.png" alt="">', "image not loaded"),
    ("<script>console.error('broken')</script>", "console: "),
    ("<script>no_such_function()</script>", "console: "),
    ('<div class="highlight"><pre>x = 1</pre></div>', "without a copy button"),
], ids=["wide code", "image", "console error", "script error", "copy button"])
def test_the_browser_check_finds_each_fault(browser, tmp_path, body, fault):
    page = tmp_path / "page.html"
    page.write_text(f"<!doctype html><html><body><div style='width: 600px'>{body}</div></body></html>",
                    encoding="utf-8")
    found = page_faults(browser, page.as_uri())
    assert any(fault in f for f in found), found


def test_the_site_has_a_dark_mode(site, browser):
    # The theme reads the reader's choice of the switch from the page's storage.
    def background(mode: str) -> int:
        browser.execute_script(f"localStorage.setItem('mode', '{mode}')")
        browser.refresh()
        rgb = browser.execute_script("return getComputedStyle(document.body).backgroundColor")
        return sum(int(c) for c in re.findall(r"\d+", rgb)[:3])

    browser.get((site / "pytorch.html").as_uri())
    try:
        assert background("dark") < 150 < 600 < background("light")
    finally:
        browser.execute_script("localStorage.clear()")


def test_a_saved_notebook_shows_every_graph_when_it_is_not_trusted(executed_notebook, browser, tmp_path):
    # A notebook handed out with its outputs is not trusted where it is opened: JupyterLab
    # then shows no SVG (nor HTML, nor scripts), so what shows of a graph is its PNG. The
    # saved notebook rendered so, in a window narrower than the widest graph.
    if not quillon.graph.can_render():
        pytest.skip("needs Graphviz's dot: without it a graph shows its DOT text")
    import nbformat
    from nbconvert import HTMLExporter
    from traitlets.config import Config

    nb = nbformat.read(executed_notebook, as_version=4)
    graphs = [o["data"] for c in nb.cells if c.cell_type == "code" for o in c.outputs
              if o.output_type in ("execute_result", "display_data")
              and "quillon.graph.Graph" in o["data"].get("text/plain", "")]
    assert graphs and all("image/png" in d for d in graphs)
    untrusted = ["text/markdown", "text/latex", "image/png", "image/jpeg", "text/plain"]
    exporter = HTMLExporter(template_name="lab", config=Config({"NbConvertBase": {"display_data_priority": untrusted}}))
    body, _ = exporter.from_notebook_node(nb)
    page = tmp_path / "notebook.html"
    page.write_text(body, encoding="utf-8")
    browser.set_window_size(520, 1000)
    try:
        browser.get(page.as_uri())
        WebDriverWait(browser, 10).until(lambda d: d.execute_script("return document.readyState") == "complete")
        shown = {src: (loaded, width, room, natural) for src, loaded, width, room, natural in browser.execute_script(
            """return [...document.images].map(i => [i.src, i.complete && i.naturalWidth > 0,
                   i.getBoundingClientRect().width, i.parentElement.getBoundingClientRect().width,
                   i.naturalWidth])""")}
    finally:
        browser.set_window_size(WIDTH, 1000)
    pictures = [shown.get(f"data:image/png;base64,{d['image/png']}") for d in graphs]
    assert all(p is not None and p[0] for p in pictures), "a graph without its picture"
    assert all(width <= room for _, width, room, _ in pictures), "a graph wider than the notebook"
    # The widest graph was shrunk to fit, not cut: its picture has more pixels than it shows.
    assert any(width < natural * 96 / 144 - 1 for _, width, _, natural in pictures)
