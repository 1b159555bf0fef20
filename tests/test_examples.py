"""The examples run on their own and write what they promise."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(script, *args, env=None):
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def run_in_terminal(script, *args):
    """Run with stdout and stderr on a pseudo-terminal 100 columns wide; return all it wrote."""
    import fcntl
    import pty
    import struct
    import termios

    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    proc = subprocess.Popen(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal,
    )
    os.close(terminal)
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal is closed once the process has exited
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(controller)
    assert proc.wait(timeout=120) == 0
    return b"".join(chunks).decode()


def assert_png(path):
    assert path.read_bytes()[:8] == PNG_SIGNATURE


def demo_sample() -> list[str]:
    """The sample output of the demo shown in docs/examples.md."""
    page = (EXAMPLES.parent / "docs" / "examples.md").read_text(encoding="utf-8")
    demo = page.split("\n## The demo\n", 1)[1].split("\n## ", 1)[0]
    return next(b for b in re.findall(r"^```text\n(.*?)^```$", demo, re.S | re.M) if "epoch" in b).splitlines()


def sample_line_pattern(line: str) -> str:
    """A line of the documented sample as a pattern for the real one: the network and the
    data are seeded, so every figure is as documented but the time taken and the folder
    (the documented one absolute, as the script prints it)."""
    pattern = re.escape(re.sub(r"\S*/examples/output/", "\0", line)).replace("\0", ".*")
    return re.sub(r"\\\(\d+\\\.\d+\\ s\\\)$", lambda _: r"\(\d+\.\d+ s\)", pattern)


def test_moons_trains_and_draws(tmp_path):
    out = run("moons.py", "--out", tmp_path)
    assert "\r" not in out  # no progress bar when the output is not a terminal
    # The documented sample is this run's output, line for line in order ("..." leaves
    # lines out), with other measurements.
    real = iter(out.splitlines())
    skipping = False
    for line in demo_sample():
        if line == "...":
            skipping = True
            continue
        pattern = sample_line_pattern(line)
        found = next((r for r in real if re.fullmatch(pattern, r) or not skipping), None)
        assert found is not None and re.fullmatch(pattern, found), (line, found)
        skipping = False
    assert next(real, None) is None  # the run ends where the sample does
    epochs = re.findall(r"^epoch +\d+/40 +loss ([\d.]+) +accuracy +([\d.]+)%$", out, re.M)
    assert len(epochs) == 40
    assert_png(tmp_path / "moons.png")


def test_moons_shows_a_progress_bar_in_a_terminal(tmp_path):
    screen = run_in_terminal("moons.py", "--epochs", "3", "--out", tmp_path)
    assert re.search(r"\|\s*\d/3 \[", screen)  # tqdm's bar, e.g. "| 2/3 ["
    assert re.search(r"epoch +3/3 +loss [\d.]+ +accuracy", screen)


def test_regression_fits_and_plots(tmp_path):
    out = run("regression.py", "--out", tmp_path)
    mse = float(re.search(r"final mean squared error: ([\d.]+)", out.splitlines()[-1])[1])
    assert mse < 0.1  # sin(x) has variance 0.5 on the samples; the noise alone gives 0.0064
    assert_png(tmp_path / "regression.png")


def test_gradient_example_prints_the_chain_rule():
    out = run("gradient.py")
    grads = dict(re.findall(r"^(\w+): Node\(data=\S+, grad=(\S+), op=", out, re.M))
    # L = (a*b + c) * f with a=2, b=-3, c=10, f=-2
    assert grads == {"a": "6", "b": "-4", "c": "-2", "e": "-2", "d": "-2", "f": "4", "L": "1"}
    assert "gradcheck passed" in out


@pytest.mark.parametrize("with_dot", [True, False], ids=["graphviz", "no-graphviz"])
def test_neuron_graph(tmp_path, with_dot):
    if with_dot and shutil.which("dot") is None:
        pytest.skip("needs Graphviz's dot, a system package (.ci/run installs it; apt-get install graphviz)")
    env = dict(os.environ)
    if not with_dot:
        env["PATH"] = str(Path(sys.executable).parent)
    out = run("neuron_graph.py", "--out", tmp_path, env=env)
    dot = (tmp_path / "neuron.dot").read_text()
    # b + w1*x1 + w2*x2 through the rectifier: five leaves, two products, two sums, one output.
    labels = re.findall(r'label="([^\\"]+)\\n', dot)
    assert sorted(labels) == sorted(["x1", "x2", "w1", "w2", "b", "*", "*", "+", "+", "LeakyReLU"])
    assert len(re.findall(r"-> n\d+;", dot)) == 9
    pictures = [tmp_path / "neuron.svg", tmp_path / "neuron.png"]
    if with_dot:
        assert (tmp_path / "neuron.svg").read_text().lstrip().startswith("<?xml")
        assert_png(tmp_path / "neuron.png")
    else:
        assert "no picture drawn: Graphviz's `dot` program was not found on the PATH" in out
        assert not any(p.exists() for p in pictures)


def test_digits_are_recognised_on_held_out_pictures(tmp_path):
    out = run("digits.py", "--out", tmp_path)
    lines = out.splitlines()
    assert lines[0] == "1347 training and 450 held-out digits, 2410 parameters, 15 epochs of SGD at lr 0.05"
    losses = [float(v) for v in re.findall(r"^epoch +\d+/15 +loss ([\d.]+)$", out, re.M)]
    assert len(losses) == 15 and losses[-1] < losses[0]
    # Seed 0 (the default) seeds the split, the network and the order: the figure of docs/examples.md.
    assert re.fullmatch(r"held-out accuracy: 97\.8% \(10 of 450 wrong\); training took [\d.]+ s", lines[-1])
    assert_png(tmp_path / "digits.png")


def test_the_training_examples_save_the_network_they_trained(tmp_path):
    from quillon.weights import load

    out = run("moons.py", "--epochs", "2", "--seed", "3", "--out", tmp_path, "--save", tmp_path / "moons.npz")
    assert f"trained network written to {tmp_path / 'moons.npz'}" in out
    out = run("digits.py", "--epochs", "1", "--out", tmp_path, "--save", tmp_path / "digits.npz")
    assert f"trained network written to {tmp_path / 'digits.npz'}" in out
    assert len(load(tmp_path / "moons.npz").parameters()) == 337
    assert len(load(tmp_path / "digits.npz").parameters()) == 2410


@pytest.mark.parametrize("script", ["moons.py", "regression.py", "digits.py"])
def test_training_examples_take_a_seed(script):
    assert "--seed SEED" in run(script, "--help")
