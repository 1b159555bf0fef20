"""JAX with a jit-compiled per-sample step: the training step of MLP(2, [16, 16, 1]) and
the forward + backward of MLP(64, [64, 64, 10]). Runs in the peers' interpreter; prints one
JSON object of medians (seconds)."""

import json
import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common as C  # noqa: E402


def init(nin, nouts, seed=0):
    rng = np.random.default_rng(seed)
    params = []
    for nout in nouts:
        b = np.sqrt(6.0 / (nin + 1))
        params.append((jnp.asarray(rng.uniform(-b, b, (nout, nin)), jnp.float32),
                       jnp.zeros((nout,), jnp.float32)))
        nin = nout
    return params


def forward(params, x):
    for w, b in params:
        x = jax.nn.leaky_relu(w @ x + b, 0.2)
    return x


@jax.jit
def train_step(params, x, y):
    def loss(p):
        return jnp.sum((forward(p, x) - y) ** 2)

    grads = jax.grad(loss)(params)
    return jax.tree_util.tree_map(lambda p, g: p - C.LR * g, params, grads)


@jax.jit
def wide_grads(params, x):
    return jax.grad(lambda p: jnp.sum(forward(p, x)))(params)


def sgd_epoch(nin, nouts, X, Y, repeats):
    """Median time per sample of one per-sample SGD epoch over the rows of X against Y."""
    xs = [jnp.asarray(X[i]) for i in range(len(X))]
    ys = [jnp.asarray(Y[i]).reshape(-1) for i in range(len(Y))]
    state = {"p": init(nin, nouts)}

    def run():
        p = state["p"]
        for x, y in zip(xs, ys):
            p = train_step(p, x, y)
        jax.block_until_ready(p)
        state["p"] = p

    run()
    return C.timed(run, repeats) / len(X)


def main():
    res = {"version": jax.__version__}
    X, Y = C.two_class()
    res["train_sample"] = sgd_epoch(2, [16, 16, 1], X, Y, 5)

    Xw = C.wide_inputs()
    xw = [jnp.asarray(Xw[i]) for i in range(len(Xw))]
    pw = init(64, [64, 64, 10])

    def run_wide():
        for x in xw:
            g = wide_grads(pw, x)
        jax.block_until_ready(g)

    run_wide()
    res["wide_sample"] = C.timed(run_wide, 3) / len(Xw)

    data = C.digits()
    if data is not None:
        res["digits_sample"] = sgd_epoch(*C.DIGITS_NET, *data, 3)
    print(json.dumps(res))


if __name__ == "__main__":
    main()
