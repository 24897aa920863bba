"""Evaluations release the GIL; calls from several Python threads give the
bits of single calls."""
import threading
import time

import numpy as np

from conftest import random_problem


def test_other_python_threads_run_during_an_evaluation(lnlprof, tmp_path):
    ev = lnlprof.Evaluator(**random_problem(lnlprof, tmp_path, 40, 1500, 4), threads=1)
    span = {}

    def work():
        span["start"] = time.perf_counter()
        ev.evaluate(gradient=True)
        span["end"] = time.perf_counter()

    stamps = []
    worker = threading.Thread(target=work)
    worker.start()
    while worker.is_alive():
        stamps.append(time.perf_counter())
    worker.join()
    inside = [s for s in stamps if span["start"] < s < span["end"]]
    # Holding the GIL, the call would leave one gap as long as itself.
    gaps = np.diff([span["start"], *inside, span["end"]])
    assert len(inside) > 0 and gaps.max() < 0.5 * (span["end"] - span["start"]), gaps.max()


def test_concurrent_calls_give_the_bits_of_single_calls(lnlprof, tmp_path):
    problems = [random_problem(lnlprof, tmp_path, 12, 400, 2, seed=s) for s in (1, 2)]
    evaluators = [lnlprof.Evaluator(**pb, threads=2) for pb in problems]
    expected = [ev.evaluate(gradient=True) for ev in evaluators]
    results, errors = [], []

    def work(k):
        try:
            for _ in range(5):
                # Two threads share each evaluator: their calls run one after the other.
                results.append((k % 2, evaluators[k % 2].evaluate(gradient=True)))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 20
    for k, r in results:
        assert r.lnl == expected[k].lnl
        assert (r.pattern_lnl == expected[k].pattern_lnl).all() and (r.gradient == expected[k].gradient).all()
