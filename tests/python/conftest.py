"""Shared fixtures: the module, the built programs, the bundled example."""
import os
import shutil
import subprocess

import numpy as np
import pytest

SOURCE_DIR = os.environ.get("LNL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")


def program(name):
    return os.environ.get("LNL_" + name.upper(), os.path.join(os.environ.get("LNL_BINARY_DIR", "build"), name))


def run(name, *args, stdin=None, cwd=None):
    """Runs a built program; returns (status, stdout bytes)."""
    r = subprocess.run([program(name), *map(str, args)], input=stdin, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout


@pytest.fixture(scope="session")
def lnlprof():
    import lnlprof as module
    return module


@pytest.fixture
def example(tmp_path):
    """A scratch directory holding a copy of the bundled LuxC example."""
    for f in ("luxc.phy", "luxc.tree", "luxc.freqs", "luxc.weights"):
        shutil.copy(os.path.join(EXAMPLES, f), tmp_path / f)
    return tmp_path


@pytest.fixture
def luxc(lnlprof):
    """The LuxC example read through the module: everything an Evaluator needs."""
    a = lnlprof.read_alignment(os.path.join(EXAMPLES, "luxc.phy"))
    patterns, counts, sites = lnlprof.site_patterns(a.states)
    table, _, _ = lnlprof.newick_to_table(os.path.join(EXAMPLES, "luxc.tree"), a.names)
    return {
        "alignment": a,
        "patterns": patterns,
        "counts": counts,
        "sites": sites,
        "table": table,
        "freqs": lnlprof.read_node_freqs(os.path.join(EXAMPLES, "luxc.freqs"), 2, a.ntaxa),
        "weights": lnlprof.read_weights(os.path.join(EXAMPLES, "luxc.weights"), 2),
    }


def random_problem(lnlprof, directory, ntaxa, nsite, nclass, seed=1):
    """A random problem: states, a random rooted tree (through Newick, so that
    the table is one the programs make), drifting node frequencies."""
    rng = np.random.default_rng(seed)
    names = ["t%d" % i for i in range(ntaxa)]
    clades = list(names)
    while len(clades) > 2:
        i, j = sorted(rng.choice(len(clades), 2, replace=False))
        b = rng.uniform(0.01, 0.3, 2)
        joined = "(%s:%.6f,%s:%.6f)" % (clades[i], b[0], clades[j], b[1])
        clades = [c for k, c in enumerate(clades) if k not in (i, j)] + [joined]
    path = os.path.join(str(directory), "random.tree")
    with open(path, "w") as f:
        f.write("(%s:0.1,%s:0.2);\n" % tuple(clades))
    table, _, _ = lnlprof.newick_to_table(path, names)
    states = rng.integers(0, 20, (ntaxa, nsite), dtype=np.int32)
    states[rng.random((ntaxa, nsite)) < 0.05] = lnlprof.GAP
    patterns, counts, sites = lnlprof.site_patterns(states)
    freqs = rng.dirichlet(np.ones(20) * 5.0, (nclass, 2 * ntaxa - 1))
    weights = rng.dirichlet(np.ones(nclass))
    return dict(patterns=patterns, counts=counts, table=table, node_freqs=freqs, weights=weights,
                site_to_pattern=sites)
