"""Evaluator.fit against lnlfit on the same files (bit for bit: fitted
point, summary, site file), and against SciPy's L-BFGS-B."""
import os

import numpy as np
import pytest

from conftest import run

pytestmark = pytest.mark.skipif("LNL_LNLFIT" not in os.environ, reason="lnlfit is not built "
                                "(Debian packages libnlopt-cxx-dev and libcli11-dev)")


def summary(out):
    """lnlfit's summary lines as a dict of text."""
    return dict(line.split(": ", 1) for line in out.decode().splitlines() if ": " in line)


# (class count, first lines of luxc.freqs, weights file, tree option, model, alpha, lnlfit's --fix, threads)
CASES = [
    (2, 50, "luxc.weights", "-t", 9, 2.236, None, 0),
    (1, 25, None, "-u", 5, 0.7, None, 3),
    (2, 50, None, "-u", 6, 1.3, "alpha", 1),
    (2, 50, "luxc.weights", "-t", 9, 2.236, "branches,weights", 2),
]


@pytest.mark.parametrize("nclass,lines,wtfile,tree,model,alpha,fix,threads", CASES)
def test_same_fit_as_lnlfit(lnlprof, example, nclass, lines, wtfile, tree, model, alpha, fix, threads):
    freqfile = example / "f.freqs"
    freqfile.write_text("".join((example / "luxc.freqs").read_text().splitlines(True)[:lines]))
    run("treeconv", example / "luxc.tree", example / "luxc.utreec", 0, stdin=(example / "luxc.phy").read_bytes())
    args = ["-q", "-i", example / "luxc.phy", "-f", freqfile, "-c", nclass, "-a", alpha, "-s", model,
            "-l", example / "sites", "--table", example / "fitted.utreec", "--threads", threads]
    args += ["-t", example / "luxc.tree"] if tree == "-t" else ["-u", example / "luxc.utreec"]
    if wtfile:
        args += ["-w", example / wtfile]
    if fix:
        args += ["--fix", fix]
    status, out = run("lnlfit", *args)
    assert status == 0, out

    a = lnlprof.read_alignment(example / "luxc.phy")
    patterns, counts, sites = lnlprof.site_patterns(a.states)
    table = (lnlprof.newick_to_table(example / "luxc.tree", a.names)[0] if tree == "-t"
             else lnlprof.read_table(example / "luxc.utreec", a.ntaxa))
    weights = lnlprof.read_weights(example / wtfile, nclass) if wtfile else None
    ev = lnlprof.Evaluator(patterns, counts, table, lnlprof.read_node_freqs(freqfile, nclass, a.ntaxa), weights,
                           alpha=alpha, exchange={9: "LG", 5: "JTT", 6: "WAG"}[model], threads=1,
                           site_to_pattern=sites)
    start_weights = ev.weights
    r = ev.fit(fix=fix.split(",") if fix else ())
    lines_out = out.decode().splitlines()
    assert lines_out[0] == "%.16e %.16e" % (r.lnl, r.alpha)
    assert lines_out[1] == "".join("%.16e " % w for w in r.weights)
    assert (lnlprof.read_table(example / "fitted.utreec", a.ntaxa) == r.table).all()
    assert r.site_lnl.tobytes() == (example / "sites").read_bytes()
    s = summary(out)
    assert s["start log-likelihood"] == "%.6f" % r.start_lnl and s["final log-likelihood"] == "%.6f" % r.lnl
    assert (int(s["iterations"]), int(s["evaluations"]), int(s["free parameters"])) == (r.iterations, r.evaluations,
                                                                                         r.k)
    assert (s["AIC"], s["AICc"], s["BIC"]) == ("%.6f" % r.aic, "%.6f" % r.aicc, "%.6f" % r.bic)
    assert s["stop"] == r.stop == "converged" and r.converged
    # The evaluator is left at the fitted point; held groups are kept bit for bit.
    assert ev.evaluate().lnl == r.lnl and (ev.table == r.table).all()
    if fix and "alpha" in fix:
        assert r.alpha == alpha
    if fix and "branches" in fix:
        assert (r.table == table).all()
    if fix and "weights" in fix:
        assert (r.weights == start_weights / start_weights.sum()).all()


def test_scipy_reaches_the_same_optimum(lnlprof, luxc):
    optimize = pytest.importorskip("scipy.optimize", reason="needs scipy (Debian package python3-scipy)")
    # A start far from the optimum: every length 0.3, alpha 1, equal weights.
    start = luxc["table"].copy()
    start[:, 2:] = 0.3
    args = (luxc["patterns"], luxc["counts"], start, luxc["freqs"], [0.5, 0.5])
    built_in = lnlprof.Evaluator(*args).fit()
    ev = lnlprof.Evaluator(*args)
    nb = 2 * 13 - 2

    def minus_s(x):
        ev.branch_lengths, ev.alpha, ev.weights = x[:nb], x[nb], x[nb + 1:]
        e = ev.evaluate(gradient=True)
        return -e.lnl, -e.gradient

    x0 = np.concatenate([ev.branch_lengths, [ev.alpha], ev.weights])
    res = optimize.minimize(minus_s, x0, jac=True, method="L-BFGS-B",
                            bounds=[(1e-8, 100.0)] * nb + [(0.01, 1000.0)] + [(0.0, None)] * 2,
                            options=dict(maxiter=10000, ftol=1e-15, gtol=1e-7))
    minus_s(res.x)
    ev.weights = ev.weights / ev.weights.sum()
    assert built_in.converged and abs(ev.evaluate().lnl - built_in.lnl) < 1e-6
    assert np.allclose(ev.branch_lengths, built_in.branch_lengths, rtol=1e-2, atol=1e-3)
    assert abs(ev.alpha - built_in.alpha) < 1e-2 * built_in.alpha


def test_progress_iteration_cap_and_refusals(lnlprof, luxc):
    base = (luxc["patterns"], luxc["counts"], luxc["table"], luxc["freqs"], luxc["weights"])
    ev = lnlprof.Evaluator(*base, alpha=2.236)
    seen = []
    r = ev.fit(max_iterations=3, progress=seen.append)
    assert [p["iteration"] for p in seen] == [1, 2, 3] and seen[-1]["lnl"] == r.lnl or not r.converged
    assert not r.converged and r.stop == "iteration cap of 3 reached before convergence"
    assert r.lnl > r.start_lnl

    def stop(p):
        raise KeyError("stop here")

    ev = lnlprof.Evaluator(*base, alpha=2.236)
    with pytest.raises(KeyError, match="stop here"):
        ev.fit(progress=stop)
    assert np.isfinite(ev.evaluate().lnl)  # still usable
    for kwargs, message in [(dict(fix="alpha,lengths"), "fix: \"branches\", \"alpha\" or \"weights\" is needed, "
                             "not \"lengths\"\n"),
                            (dict(max_iterations=0), "max_iterations: at least 1 is needed, not 0\n")]:
        with pytest.raises(lnlprof.Error) as e:
            ev.fit(**kwargs)
        assert e.value.message == message
    r = ev.fit(fix="branches,alpha,weights")
    assert r.converged and r.iterations == 0 and r.k == 0
