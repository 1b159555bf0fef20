"""Runs every benchmark process of `make bench` in one go and prints one table.

Each engine runs in a process of its own (our module, the pure-Python baseline and floor
(a) under CPython 3.13; PyTorch and JAX under the peers' interpreter; floor (b) and our
native node work as a C++ program), one after the other, so that no process disturbs
another's timings or memory figures. Every figure is a median over repeats; the ratios
divide the peer's time by ours (above 1: we are faster). The run ends with the regression
budget: the limits no change may push a figure past, each line within budget or over it.

usage: run.py --peers-python PATH --native-bench PATH --floor-dir DIR [--json OUT] [--strict]
       run.py --from-json RESULTS [--strict]    (prints a saved run again, runs nothing)
--strict: exit status 1 when any line of the budget is over.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import common as C  # noqa: E402
import numpy as np  # noqa: E402


def run_json(cmd, env=None, name=""):
    t0 = time.perf_counter()
    print(f"  {name} ...", end="", flush=True, file=sys.stderr)
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    print(f" {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    if proc.returncode != 0:
        print(proc.stderr, file=sys.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def ns(x):
    return "-" if x is None else f"{x * 1e9:,.0f} ns" if x >= 1e-8 else f"{x * 1e9:.1f} ns"


def us(x):
    return "-" if x is None else f"{x * 1e6:,.1f} us"


def ms(x):
    return "-" if x is None else f"{x * 1e3:,.1f} ms"


def ratio(peer, ours):
    if peer is None or ours is None:
        return "-"
    r = peer / ours
    return f"{r:.1f}x" if r >= 0.95 else f"{r:.2g}x"


def op_total(d, n):
    keys = [f"op_{phase}_{n}" for phase in ("forward", "backward", "release")]
    return sum(d[k] for k in keys) if all(k in d for k in keys) else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peers-python")
    ap.add_argument("--native-bench")
    ap.add_argument("--floor-dir")
    ap.add_argument("--json")
    ap.add_argument("--from-json", help="print a saved run's results instead of running")
    ap.add_argument("--strict", action="store_true", help="exit 1 when over budget")
    a = ap.parse_args()
    if a.from_json:
        r = json.loads(Path(a.from_json).read_text())
    else:
        if not (a.peers_python and a.native_bench and a.floor_dir):
            ap.error("--peers-python, --native-bench and --floor-dir are needed to run")
        r = run_all(a)
        if a.json:
            Path(a.json).write_text(json.dumps(r, indent=1))
    over = print_table(r)
    if a.strict and over:
        sys.exit(1)


def run_all(a):
    # Everything single-threaded: the work is scalar, and an idle BLAS thread pool spinning
    # on the second core (numpy loads one in every process) slowed our loop by a third.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    py = sys.executable
    script = str(HERE / "bench_python.py")
    # The digits once, from our environment's scikit-learn, for every process.
    digits = C.digits()
    if digits is None:
        print("  digits: scikit-learn is not installed here; those rows are skipped", file=sys.stderr)
    else:
        path = Path(a.floor_dir) / "digits.npz"
        np.savez(path, x=digits[0], y=digits[1])
        os.environ["BENCH_DIGITS"] = str(path)
    floor_env = dict(os.environ, PYTHONPATH=a.floor_dir)
    print("running (each figure a median over repeats):", file=sys.stderr)
    native = {}
    for kind in ("floor", "mixed", "chain"):
        native.update(run_json([a.native_bench, "memory", kind], name=f"native memory, {kind}") or {})
    native.update(run_json([a.native_bench], name="C++ floors (b), (c) and our native node work") or {})
    netmem = {}
    for net in C.NETS:
        netmem.update(run_json([py, script, "memory", net], name=f"network graph memory, {net}") or {})
    return {
        "native": native,
        "netmem": netmem,
        "quillon": run_json([py, script, "quillon"], name="quillon"),
        "calls": run_json([py, script, "calls"], name="single calls and floor (d)"),
        "floor": run_json([py, script, "floor"], env=floor_env, name="floor (a), pybind11 call"),
        "pure": run_json([py, script, "pure"], name="pure-Python engine"),
        "torch": run_json([a.peers_python, str(HERE / "bench_torch.py")], name="PyTorch eager"),
        "jax": run_json([a.peers_python, str(HERE / "bench_jax.py")], name="JAX jit"),
    }


def print_table(r):
    q = r["quillon"] or {}
    p = r["pure"] or {}
    t = r["torch"] or {}
    j = r["jax"] or {}
    f = r["floor"] or {}
    nb = r["native"] or {}
    nm = r.get("netmem") or {}
    rows = []

    def row(work, unit, ours, fmt, pure=None, torch=None, jax=None, floor=None):
        rows.append((work, unit, fmt(ours), ratio(pure, ours), ratio(torch, ours),
                     ratio(jax, ours), "-" if floor is None else f"{ours / floor:.2f}x"))

    for n in C.OP_SIZES:
        size = f"{n:.0e}".replace("+0", "")
        for phase in ("forward", "backward", "release"):
            k = f"op_{phase}_{n}"
            row(f"operator path {size}, {phase}", "per node", q.get(k), ns, p.get(k), t.get(k))
        k = f"op_call_{n}"
        row(f"operator path {size}, forward", "per operator", q.get(k), ns, p.get(k), t.get(k),
            floor=f.get(k))
        row(f"operator path {size}, all three", "per node", op_total(q, n), ns, op_total(p, n),
            op_total(t, n))
    row("deep chain 1e6, backward", "per node", q.get("chain_backward"), ns,
        p.get("chain_backward"), t.get("chain_backward"))
    row("deep chain 1e6, release", "per node", q.get("chain_release"), ns,
        p.get("chain_release"), t.get("chain_release"))
    row("train MLP(2,[16,16,1]) SGD", "per sample", q.get("train_sample"), us,
        p.get("train_sample"), t.get("train_sample"), j.get("train_sample"),
        floor=f.get("train_calls_sample"))
    row("digits epoch MLP(64,[32,10]), loss as operators", "per sample", q.get("digits_sample"), us,
        None, t.get("digits_sample"), j.get("digits_sample"))
    row("digits epoch, the loss from sample_loss", "per sample", q.get("digits_sample_loss_sample"), us,
        None, t.get("digits_sample"), j.get("digits_sample"))
    row("digits epoch, the package's training loop", "per sample", q.get("digits_package_sample"),
        us, None, t.get("digits_sample"), j.get("digits_sample"))
    for name, what in (("seeded", "made"), ("get", "read"), ("set", "written"), ("save", "saved"),
                       ("load", "loaded")):
        row(f"weights.{name}: MLP(64,[32,10]) {what}", "per call", q.get(f"weights_{name}"), us)
    for n in C.GRADCHECK_DEPTHS:
        size = f"{n:.0e}".replace("+0", "")
        check, plain = q.get(f"gradcheck_{n}"), q.get(f"gradcheck_plain_{n}")
        # The last column: the check's time over the evaluation and backward() it checks.
        rows.append((f"gradcheck, chain of depth {size}", "per check", ms(check), "-", "-", "-",
                     "-" if check is None or not plain else f"{check / plain:.2f}x"))
        row(f"chain of depth {size}, evaluation + backward", "per run", plain, ms)
    wn = C.wide_nodes()
    qs = q.get("wide_sample")
    fc = nb.get("wide_floor_sample")
    rows.append(("MLP(64,[64,64,10]) fwd+bwd", "nodes/s",
                 "-" if qs is None else f"{wn / qs / 1e6:.2f} M",
                 ratio(p.get("wide_sample"), qs), ratio(t.get("wide_sample"), qs),
                 ratio(j.get("wide_sample"), qs), "-"))
    calls = f.get("wide_calls_sample")
    row("MLP(64,[64,64,10]) fwd+bwd", "per sample", qs, us, p.get("wide_sample"),
        t.get("wide_sample"), j.get("wide_sample"),
        floor=None if fc is None or calls is None else fc + calls)
    for n in C.OP_SIZES:
        size = f"{n:.0e}".replace("+0", "")
        for g in ("mixed", "chain"):
            k = f"{g}_total_{n}"
            fl = nb.get(f"floor_{n}")
            rows.append((f"native {g} {size}: create+bwd+release", "per node", ns(nb.get(k)),
                         "-", "-", "-", "-" if fl is None or k not in nb else f"{nb[k] / fl:.2f}x"))

    qn = nb.get("wide_native_sample")
    rows.append(("native MLP(64,[64,64,10]) fwd+bwd", "per sample", us(qn), "-", "-", "-",
                 "-" if qn is None or fc is None else f"{qn / fc:.2f}x"))
    rows.append(("native floor (c), the same sums", "per sample", us(fc), "-", "-", "-", "1.00x"))
    fe = nb.get("wide_floor_e_sample")
    rows.append(("native floor (e), (c) with the first pass's chains", "per sample", us(fe), "-", "-",
                 "-", "1.00x"))
    rows.append(("native MLP(64,[64,64,10]) against floor (e)", "per sample", us(qn), "-", "-", "-",
                 "-" if qn is None or fe is None else f"{qn / fe:.2f}x"))
    single = r.get("calls") or {}
    floor_d = single.get("call_floor_d")
    for k, v in single.items():
        if k.startswith("call "):
            row(k, "per call", v, ns, floor=floor_d)
    rows.append(("floor (a): the training loop's Python calls", "per sample",
                 us(f.get("train_calls_sample")), "-", "-", "-", "1.00x"))
    rows.append(("floor (a): the wide loop's Python calls", "per sample", us(calls), "-", "-", "-",
                 "1.00x"))
    rows.append(("floor (d): CPython complex multiply, z * w", "per call", ns(floor_d), "-", "-", "-",
                 "1.00x"))

    head = ("workload", "unit", "quillon", "vs pure Py", "vs PyTorch", "vs JAX", "vs floor")
    widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print()
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for x in rows:
        print(line(x))
    print()
    print("vs pure Py / PyTorch / JAX: peer's time divided by ours (above 1x: quillon is faster).")
    print("vs floor: our time divided by the floor's (1x is the floor): floor (a) is a bare")
    print("pybind11 operator returning a trivial bound object, in the same Python loop (for the")
    print("training step: the loop's calls on objects that do no work); floor (b) is C++ creating,")
    print("linking and freeing as many objects of the node's size; floor (c) is the wide network's")
    print("float operations, in our order, as vector loops over plain arrays (for the wide row from")
    print("Python: floor (c) plus the wide loop's calls on objects that do no work); floor (e) is")
    print("floor (c) with each neuron's chain of term gradients taken as the engine takes it on a")
    print("first pass (one addition, its result written to every term); floor (d) is")
    print("CPython's complex multiply, which also makes a new object per call, timed alone as each")
    print("\"call\" row is (timeit, best of 7, in one process).")
    print()
    mem = []
    if "mixed_mimalloc_bytes" in nb:
        mem.append("native graph at 1e6, per node, held by the allocators (mimalloc committed + "
                   f"glibc heap in use): mixed graph {nb['mixed_bytes']:.0f} B, chain "
                   f"{nb['chain_bytes']:.0f} B; floor (b) object {nb['floor_bytes']:.0f} B; "
                   f"resident set growth: mixed {nb['mixed_rss_bytes']:.0f} B, chain "
                   f"{nb['chain_rss_bytes']:.0f} B, floor (b) {nb['floor_rss_bytes']:.0f} B")
    elif nb:
        # Runs saved before the native benchmark asked mimalloc: their figure was glibc's
        # heap alone, which never sees a node block.
        mem.append("native graph per node: not measured in this run (glibc's heap alone, blind "
                   "to mimalloc's node blocks)")
    rss = [f"{name} {d['op_memory']:.0f} B" for name, d in
           (("quillon", q), ("pure Python", p), ("PyTorch", t)) if d.get("op_memory") is not None]
    if rss:
        mem.append("operator path 1e6, resident set growth per node: " + ", ".join(rss))
    nets = [(net_name(k), nm.get(f"net_rss_{k}"), nm.get(f"net_glibc_{k}", nm.get(f"net_heap_{k}")))
            for k in C.NETS]
    nets = [f"{name} {x:.0f} B" + ("" if h is None else f" ({h:.0f} B)") for name, x, h in nets if x is not None]
    if nets:
        mem.append("evaluated network graph, resident set growth per weight (of it on the glibc "
                   "heap, a layer's long lists): " + ", ".join(nets))
    store = [f"{net_name(k)} {nm[f'net_store_{k}']:.0f} B" for k in C.NETS if f"net_store_{k}" in nm]
    if store:
        mem.append("the network itself, resident set growth per weight (a value, a gradient "
                   "and a node slot in its store, and each neuron's share): " + ", ".join(store))
    for m in mem:
        print("memory: " + m)
    lin = []
    if q.get(f"op_forward_{C.OP_SIZES[0]}"):
        for phase in ("forward", "backward", "release"):
            a, b = q[f"op_{phase}_{C.OP_SIZES[0]}"], q[f"op_{phase}_{C.OP_SIZES[-1]}"]
            lin.append(f"{phase} {b / a:.2f}")
    if f"mixed_total_{C.OP_SIZES[0]}" in nb:
        for g in ("mixed", "chain"):
            a, b = nb[f"{g}_total_{C.OP_SIZES[0]}"], nb[f"{g}_total_{C.OP_SIZES[-1]}"]
            lin.append(f"native {g} {b / a:.2f}")
    if lin:
        print("linearity, cost per node at 1e6 over cost per node at 1e4 (1.00 = linear): "
              + ", ".join(lin))
    over = print_budget(q, p, t, j, f, nb, nm)
    vers = [f"CPython {platform.python_version()}"]
    if t.get("version"):
        vers.append(f"torch {t['version']}")
    if j.get("version"):
        vers.append(f"jax {j['version']}")
    print("versions: " + ", ".join(vers) + f"; {os.cpu_count()} CPUs; {platform.machine()}")
    return over


def net_name(k):
    nin, nouts = C.NETS[k]
    return f"MLP({nin},{str(nouts).replace(' ', '')})"


def print_budget(q, p, t, j, f, nb, nm):
    """The regression budget: the limits a change must not push this run's figures past.
    Prints one line per limit and returns how many are over."""
    lines = []

    def limit(name, ok, detail):
        lines.append((ok, f"{name}: {detail}"))

    def get_ratio(a, b):
        return None if a is None or b is None else a / b

    tr_t = get_ratio(t.get("train_sample"), q.get("train_sample"))
    tr_p = get_ratio(p.get("train_sample"), q.get("train_sample"))
    tr_j = get_ratio(j.get("train_sample"), q.get("train_sample"))
    if tr_j is not None:
        limit("training step >= 2x faster than JAX jit", tr_j >= 2, f"{tr_j:.2f}x")
    if tr_t is not None:
        limit("training step >= 10x faster than PyTorch eager", tr_t >= 10, f"{tr_t:.1f}x")
    if tr_p is not None:
        limit("training step >= 65x faster than pure Python", tr_p >= 65, f"{tr_p:.1f}x")
    wi_t = get_ratio(t.get("wide_sample"), q.get("wide_sample"))
    wi_j = get_ratio(j.get("wide_sample"), q.get("wide_sample"))
    if wi_t is not None:
        limit("wide network >= 1.8x faster than PyTorch eager", wi_t >= 1.8, f"{wi_t:.1f}x")
    if wi_j is not None:
        limit("wide network within 2x of JAX jit's time", wi_j >= 1 / 2, f"{1 / wi_j:.2f}x")
    fl = [get_ratio(q.get(f"op_call_{n}"), f.get(f"op_call_{n}")) for n in C.OP_SIZES]
    if all(x is not None for x in fl):
        limit("operator call within 1.5x of floor (a)", max(fl) <= 1.5,
              ", ".join(f"{x:.2f}x" for x in fl) + " at " + ", ".join(f"{n:.0e}" for n in C.OP_SIZES))
    for name, d, goal in (("pure Python", p, 3), ("PyTorch 0-d", t, 10)):
        tot = [get_ratio(op_total(d, n), op_total(q, n)) for n in C.OP_SIZES]
        fwd = [get_ratio(d.get(f"op_call_{n}"), q.get(f"op_call_{n}")) for n in C.OP_SIZES]
        if all(x is not None for x in tot + fwd):
            limit(f"operator path >= {goal}x faster than {name}", min(tot) >= goal,
                  "build+backward+release " + ", ".join(f"{x:.1f}x" for x in tot)
                  + "; forward alone " + ", ".join(f"{x:.1f}x" for x in fwd))
    n = C.OP_SIZES[-1]
    if f"mixed_total_{n}" in nb and f"floor_{n}" in nb:
        r = [nb[f"{g}_total_{n}"] / nb[f"floor_{n}"] for g in ("mixed", "chain")]
        limit("native node work at 1e6 within 8x of floor (b)", max(r) <= 8,
              f"mixed graph {r[0]:.2f}x, chain {r[1]:.2f}x")
    if "wide_floor_exact" in nb:
        limit("floor (c) does our float operations", nb["wide_floor_exact"] == 1,
              "its loss and every gradient equal ours bit for bit after two samples"
              if nb["wide_floor_exact"] == 1 else "its loss or a gradient differs from ours")
    if "wide_floor_e_exact" in nb:
        limit("floor (e) does our float operations", nb["wide_floor_e_exact"] == 1,
              "its loss and every gradient equal ours bit for bit after two samples"
              if nb["wide_floor_e_exact"] == 1 else "its loss or a gradient differs from ours")
    if "mixed_mimalloc_bytes" in nb:
        m = max(nb["mixed_bytes"], nb["chain_bytes"])
        limit("memory <= 100 bytes per node", m <= 100,
              f"{m:.0f} B (native graph at 1e6, mimalloc committed + glibc heap in use)")
    for name, goal in (("set", 20e-3), ("seeded", 50e-3)):
        took = q.get(f"weights_{name}")
        if took is not None:
            limit(f"weights.{name} on MLP(64,[32,10]) within {goal * 1e3:.0f} ms", took <= goal,
                  f"{took * 1e3:.1f} ms")
    per_weight = [(net_name(k), nm[f"net_rss_{k}"]) for k in C.NETS if f"net_rss_{k}" in nm]
    if per_weight:
        limit("evaluated network graph <= 28 bytes per weight", max(x for _, x in per_weight) <= 28,
              ", ".join(f"{name} {x:.0f} B" for name, x in per_weight) + " (resident set growth)")
    print("regression budget (limits no change may push these figures past; --strict fails the run "
          "when a line is over):")
    for ok, text in lines:
        print(f"  {'within budget' if ok else 'OVER BUDGET  '}  {text}")
    return sum(not ok for ok, _ in lines)


if __name__ == "__main__":
    main()
