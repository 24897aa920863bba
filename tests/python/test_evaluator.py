"""The evaluator against lnlprof on the same files (bit for bit), against
finite differences, and its refusals."""
import os
import struct

import numpy as np
import pytest

from conftest import EXAMPLES, random_problem, run

MODELS = {"LG": 9, "JTT": 5, "WAG": 6}


def cli_lnl(out):
    """S as lnlprof prints it ("%.16e" reads back to the same double)."""
    return float(out.split()[0])


# (name, class count, first lines of luxc.freqs used, weights file, tree option, model, alpha)
CASES = [
    ("clade model, Newick tree", 2, 50, "luxc.weights", "-t", "LG", 2.236),
    ("stationary, tree table", 1, 25, None, "-u", "JTT", 0.7),
    ("two classes, equal weights", 2, 50, None, "-u", "WAG", 1.3),
]


@pytest.mark.parametrize("name,nclass,lines,wtfile,tree,model,alpha", CASES)
def test_same_bits_as_lnlprof(lnlprof, example, name, nclass, lines, wtfile, tree, model, alpha):
    freqfile = example / "f.freqs"
    freqfile.write_text("".join((example / "luxc.freqs").read_text().splitlines(True)[:lines]))
    status, _ = run("treeconv", example / "luxc.tree", example / "luxc.utreec", 0,
                    stdin=(example / "luxc.phy").read_bytes())
    assert status == 0
    args = ["-n", "-i", example / "luxc.phy", "-f", freqfile, "-c", nclass, "-a", alpha, "-s", MODELS[model],
            "-l", example / "sites"]
    args += ["-t", example / "luxc.tree"] if tree == "-t" else ["-u", example / "luxc.utreec"]
    if wtfile:
        args += ["-w", example / wtfile]
    status, out = run("lnlprof", *args)
    assert status == 0, out

    a = lnlprof.read_alignment(example / "luxc.phy")
    patterns, counts, sites = lnlprof.site_patterns(a.states)
    if tree == "-t":
        table = lnlprof.newick_to_table(example / "luxc.tree", a.names)[0]
    else:
        table = lnlprof.read_table(example / "luxc.utreec", a.ntaxa)
    freqs = lnlprof.read_node_freqs(freqfile, nclass, a.ntaxa)
    weights = lnlprof.read_weights(example / wtfile, nclass) if wtfile else None
    site_bytes = (example / "sites").read_bytes()
    for threads in (1, 3, 0):
        ev = lnlprof.Evaluator(patterns, counts, table, freqs, weights, alpha=alpha, exchange=model,
                               threads=threads, site_to_pattern=sites)
        for gradient in (False, True):
            r = ev.evaluate(gradient=gradient)
            assert r.lnl == cli_lnl(out), (threads, gradient)
            assert r.site_lnl.tobytes() == site_bytes
            assert (r.pattern_lnl[sites] == r.site_lnl).all()


def central_difference(ev, get, put, h):
    x = get()
    put(x + h)
    plus = ev.evaluate().lnl
    put(x - h)
    minus = ev.evaluate().lnl
    put(x)
    return (plus - minus) / (2 * h)


def test_gradient_is_the_central_difference(lnlprof, luxc):
    # Unnormalised weights: the weight derivative then includes the -N term.
    ev = lnlprof.Evaluator(luxc["patterns"], luxc["counts"], luxc["table"], luxc["freqs"], [0.5, 0.3], alpha=0.8)
    g = ev.evaluate(gradient=True)
    assert g.gradient.shape == (2 * 13 - 1 + 2,)
    assert (g.gradient[:24] == g.branch_gradient).all() and g.gradient[24] == g.alpha_gradient
    assert (g.gradient[25:] == g.weight_gradient).all()
    h = 1e-4
    for v in range(24):
        def put(x, v=v):
            ev.set_branch_length(v, x)
        fd = central_difference(ev, lambda v=v: ev.branch_lengths[v], put, h)
        assert abs(fd - g.branch_gradient[v]) < 1e-3 + 1e-5 * abs(fd), v

    def put_alpha(x):
        ev.alpha = x
    fd = central_difference(ev, lambda: ev.alpha, put_alpha, 1e-5)
    assert abs(fd - g.alpha_gradient) < 1e-4 * abs(fd) + 1e-3
    for c in range(2):
        def put_weight(x, c=c):
            w = ev.weights
            w[c] = x
            ev.weights = w
        fd = central_difference(ev, lambda c=c: ev.weights[c], put_weight, 1e-6)
        assert abs(fd - g.weight_gradient[c]) < 1e-5 * abs(fd), c
    assert ev.evaluate(gradient=True).lnl == g.lnl  # everything was put back


def test_gradient_modes(lnlprof, luxc):
    ev = lnlprof.Evaluator(luxc["patterns"], luxc["counts"], luxc["table"], luxc["freqs"], luxc["weights"])
    full = ev.evaluate(gradient="all")
    # (gradient argument, slots filled: branches, alpha, weights)
    for mode, filled in [(False, 0), ("none", 0), (0, 0), ("branches", 24), (1, 24), ("alpha", 25), (2, 25),
                         (True, 27), ("all", 27), (3, 27)]:
        ev.set_branch_length(0, ev.branch_lengths[0])  # the same value: S and the patterns do not change
        r = ev.evaluate(gradient=mode)
        assert r.lnl == full.lnl and (r.pattern_lnl == full.pattern_lnl).all()
        if filled == 0:
            assert r.gradient is None and r.branch_gradient is None
            continue
        assert np.allclose(r.gradient[:filled], full.gradient[:filled], rtol=1e-12, atol=0)
        assert (r.gradient[filled:] == 0).all()
        assert (r.alpha_gradient is None) == (filled < 25) and (r.weight_gradient is None) == (filled < 27)


def test_setters_and_the_callers_arrays(lnlprof, luxc):
    freqs = luxc["freqs"].copy()
    table = luxc["table"].copy()
    ev = lnlprof.Evaluator(luxc["patterns"], luxc["counts"], table, freqs, luxc["weights"], alpha=2.236)
    first = ev.evaluate()
    assert (freqs == luxc["freqs"]).all() and (table == luxc["table"]).all()  # never changed
    assert (ev.node_freqs == freqs).all()  # kept as given, not normalised
    # branch_lengths[v] is the branch above node v, as the table lists it.
    for r in range(12):
        for side in range(2):
            assert ev.branch_lengths[int(table[r, side])] == table[r, 2 + side]
    # Change everything, then put it back: the same bits.
    ev.alpha = 0.5
    ev.weights = [0.2, 0.8]
    ev.branch_lengths = ev.branch_lengths * 2
    ev.set_node_freq(1, 17, np.full(20, 0.05))
    changed = ev.evaluate()
    assert changed.lnl != first.lnl
    assert ev.table[:, 2:].tolist() == (table[:, 2:] * 2).tolist()
    fresh = lnlprof.Evaluator(luxc["patterns"], luxc["counts"], ev.table, ev.node_freqs, [0.2, 0.8], alpha=0.5)
    assert fresh.evaluate().lnl == changed.lnl
    ev.alpha = 2.236
    ev.weights = luxc["weights"]
    ev.branch_lengths = ev.branch_lengths / 2
    ev.node_freqs = freqs
    again = ev.evaluate()
    assert again.lnl == first.lnl and (again.pattern_lnl == first.pattern_lnl).all()


def test_arrays_are_converted_when_they_can_be(lnlprof, luxc):
    reference = lnlprof.Evaluator(luxc["patterns"], luxc["counts"], luxc["table"], luxc["freqs"]).evaluate().lnl
    # Non-contiguous views, Fortran order, other dtypes, lists.
    wide = np.zeros((13, 2 * luxc["patterns"].shape[1]), dtype=np.int64)
    wide[:, ::2] = luxc["patterns"]
    reversed_freqs = np.ascontiguousarray(luxc["freqs"][:, :, ::-1])[:, :, ::-1]  # negative strides
    ev = lnlprof.Evaluator(wide[:, ::2], luxc["counts"].astype(np.uint16), np.asfortranarray(luxc["table"]),
                           reversed_freqs, weights=[0.5, 0.5])
    assert ev.evaluate().lnl == reference
    ev = lnlprof.Evaluator(luxc["patterns"].tolist(), luxc["counts"].tolist(), luxc["table"].tolist(),
                           luxc["freqs"].tolist())
    assert ev.evaluate().lnl == reference


def bad_arrays(luxc):
    p, c, t, f = luxc["patterns"], luxc["counts"], luxc["table"], luxc["freqs"]
    npatt = p.shape[1]
    bad_tree = t.copy()
    bad_tree[11, :2] = bad_tree[11, 1::-1]  # the root's children swapped
    return [
        (dict(patterns=p[:, :, None]), "patterns: an array of shape (n, n) is needed, not (13, %d, 1)\n" % npatt),
        (dict(patterns=p.astype(float)), "patterns: an array of integers is needed, not of dtype float64\n"),
        (dict(patterns=p[:1]), "patterns: between 2 and 16777216 taxa are needed\n"),
        (dict(patterns=np.where(p == 0, -1, p)), "Evaluator: state code -1 is negative\n"),
        (dict(patterns=p.astype(np.int64) + 2 ** 40), "patterns: value %d at flat index 0 is outside the range of int\n"
         % (p[0, 0] + 2 ** 40)),
        (dict(counts=c[:-1]), "counts: an array of shape (%d,) is needed, not (%d,)\n" % (npatt, npatt - 1)),
        (dict(counts=-c), "counts: count -1 of pattern 0 is negative\n"),
        (dict(table=t[:-1]), "table: an array of shape (12, 4) is needed, not (11, 4)\n"),
        (dict(table=np.where(t == 3, 30, t)), "table: row %d: child 30 is not a node number between 0 and 23\n"
         % np.argwhere(t[:, :2] == 3)[0][0]),
        (dict(table=bad_tree), "utreec[1,p]=2p-3 needed for rooted routine\n"),
        (dict(table=np.where(t == t[0, 2], -0.5, t)), "table: branch length -0.5 in row 0 is negative or not finite\n"),
        (dict(node_freqs=f[:, :24]), "node_freqs: an array of shape (n, 25, 20) is needed, not (2, 24, 20)\n"),
        (dict(node_freqs=f.astype(complex)), "node_freqs: an array of real numbers is needed, not of dtype complex128\n"),
        (dict(weights=[1.0]), "weights: an array of shape (2,) is needed, not (1,)\n"),
        (dict(weights=[np.nan, 1.0]), "wtfile: weight of class 0 is nan; weights must be finite and not negative\n"),
        (dict(exchange="PAM"), "exchange: \"LG\", \"JTT\" or \"WAG\" is needed, not \"PAM\"\n"),
        (dict(exchange=np.ones((20, 19))), "exchange: an array of shape (20, 20) is needed, not (20, 19)\n"),
        (dict(site_to_pattern=np.array([0, npatt])), "site_to_pattern: site 1 maps to pattern %d, not one of 0 .. %d\n"
         % (npatt, npatt - 1)),
        (dict(threads=-1), "threads: 0 (every CPU) or a positive number is needed, not -1\n"),
        (dict(ncat=1), None),
    ]


def test_bad_arguments_are_refused(lnlprof, luxc):
    base = dict(patterns=luxc["patterns"], counts=luxc["counts"], table=luxc["table"], node_freqs=luxc["freqs"])
    for change, message in bad_arrays(luxc):
        with pytest.raises(lnlprof.Error) as e:
            lnlprof.Evaluator(**{**base, **change})
        assert e.value.status == 1
        if message is not None:
            assert e.value.message == message, change.keys()
    ev = lnlprof.Evaluator(**base)
    before = ev.evaluate().lnl
    calls = [
        (lambda: ev.set_branch_length(24, 0.1), "node 24 has no branch above it (nodes 0 .. 23)\n"),
        (lambda: ev.set_branch_length(3, -1.0), "branch_lengths: branch length -1 above node 3 is negative or not finite\n"),
        (lambda: setattr(ev, "branch_lengths", np.ones(25)), "branch_lengths: an array of shape (24,) is needed, not (25,)\n"),
        (lambda: setattr(ev, "branch_lengths", np.full(24, np.inf)),
         "branch_lengths: branch length inf above node 0 is negative or not finite\n"),
        (lambda: ev.set_node_freq(2, 0, np.ones(20)), "class 2 does not exist (classes 0 .. 1)\n"),
        (lambda: ev.set_node_freq(0, 25, np.ones(20)), "node 25 does not exist (nodes 0 .. 24)\n"),
        (lambda: ev.set_node_freq(0, 3, np.zeros(20)),
         "freqfile: frequency 0 of node 3 in class 0 is 0; must be positive and finite\n"),
        (lambda: ev.set_node_freq(1, 24, -np.ones(20)),
         "freqfile: root frequency 0 of class 1 is -1; must be finite and not negative\n"),
        (lambda: setattr(ev, "weights", [1.0, -2.0]),
         "wtfile: weight of class 1 is -2; weights must be finite and not negative\n"),
        (lambda: ev.evaluate(gradient="yes"),
         "gradient: False, True, \"none\", \"branches\", \"alpha\", \"all\" or 0 .. 3 is needed\n"),
    ]
    for call, message in calls:
        with pytest.raises(lnlprof.Error) as e:
            call()
        assert (e.value.message, e.value.status) == (message, 1)
    assert ev.evaluate().lnl == before  # a refused call changes nothing


@pytest.mark.parametrize("alpha", [0.0, -0.5, -3.0, 1e-300])
def test_bad_alpha_as_lnlprof(lnlprof, example, luxc, alpha):
    status, out = run("lnlprof", "-n", "-i", example / "luxc.phy", "-t", example / "luxc.tree", "-f",
                      example / "luxc.freqs", "-c", 2, "-a%r" % alpha)
    assert status != 0
    base = dict(patterns=luxc["patterns"], counts=luxc["counts"], table=luxc["table"], node_freqs=luxc["freqs"])
    with pytest.raises(lnlprof.Error) as e:
        lnlprof.Evaluator(**base, alpha=alpha)
    assert (e.value.message, e.value.status) == (out.decode(), status)
    ev = lnlprof.Evaluator(**base)
    with pytest.raises(lnlprof.Error) as e:
        ev.alpha = alpha
    assert (e.value.message, e.value.status) == (out.decode(), status)
    assert ev.alpha == 1.0
    with pytest.raises(lnlprof.Error) as e:
        ev.alpha = float("nan")
    assert e.value.status == 255 and ev.alpha == 1.0


def test_bad_frequencies_as_lnlprof(lnlprof, example, luxc):
    for c, v, a, x in [(0, 3, 7, -0.25), (1, 24, 0, np.inf), (1, 0, 19, 0.0), (0, 24, 5, np.nan)]:
        freqs = luxc["freqs"].copy()
        freqs[c, v, a] = x
        lnlprof.write_node_freqs(example / "bad.freqs", freqs)
        status, out = run("lnlprof", "-n", "-i", example / "luxc.phy", "-t", example / "luxc.tree", "-f",
                          example / "bad.freqs", "-c", 2)
        with pytest.raises(lnlprof.Error) as e:
            lnlprof.Evaluator(luxc["patterns"], luxc["counts"], luxc["table"], freqs)
        assert (e.value.message, e.value.status) == (out.decode(), status)


def test_random_problem_matches_lnlprof_through_the_writers(lnlprof, tmp_path):
    # Everything made in Python, written with the module's writers, read by lnlprof.
    pb = random_problem(lnlprof, tmp_path, 9, 300, 3, seed=5)
    rng = np.random.default_rng(3)
    states = rng.integers(0, 24, (9, 300))
    letters = np.array(list(lnlprof.AMINO_ACIDS + "?-X?"))
    sequences = ["".join(letters[row]) for row in states]
    names = ["t%d" % i for i in range(9)]
    lnlprof.write_alignment(tmp_path / "a.phy", names, sequences)
    lnlprof.write_table(tmp_path / "a.utreec", pb["table"])
    lnlprof.write_node_freqs(tmp_path / "a.freqs", pb["node_freqs"])
    lnlprof.write_weights(tmp_path / "a.weights", pb["weights"])
    status, out = run("lnlprof", "-n", "-i", tmp_path / "a.phy", "-u", tmp_path / "a.utreec", "-f",
                      tmp_path / "a.freqs", "-w", tmp_path / "a.weights", "-c", 3, "-a", 0.4, "-l", tmp_path / "s")
    assert status == 0, out
    a = lnlprof.read_alignment(tmp_path / "a.phy")
    patterns, counts, sites = lnlprof.site_patterns(a.states)
    weights = lnlprof.read_weights(tmp_path / "a.weights", 3)
    ev = lnlprof.Evaluator(patterns, counts, pb["table"], pb["node_freqs"], weights, alpha=0.4,
                           site_to_pattern=sites)
    r = ev.evaluate()
    assert r.lnl == cli_lnl(out)
    assert r.site_lnl.tobytes() == (tmp_path / "s").read_bytes()
