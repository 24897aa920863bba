#!/usr/bin/python3
"""High-precision reference for the site log-likelihoods of edge_accuracy_test.

Reads the cases written by the test (inputs exactly as the engines saw them,
the category rates they used and their pattern log-likelihoods), computes
every site likelihood again with mpmath: each rate matrix symmetrised and
diagonalised with enough digits that the smallest frequencies keep theirs
(40 digits beyond the smallest entry's magnitude), P(t) = exp(Q t) from the
eigen-decomposition, the pruning recursion without any rescaling.  Prints one
line per case and exits with status 1 when a pattern is off by more than the
tolerance, or when an impossible pattern (likelihood exactly 0) is not -inf.

Usage: edge_reference.py CASEFILE TOLERANCE
"""
import math
import sys

import mpmath as mp

N = 20


def tokens(path):
    with open(path) as f:
        for line in f:
            for word in line.split():
                yield word


class Reader:
    def __init__(self, path):
        self.it = tokens(path)

    def word(self):
        return next(self.it, None)

    def floats(self, count):
        return [float(self.word()) for _ in range(count)]

    def ints(self, count):
        return [int(self.word()) for _ in range(count)]


def decompose(exchange, freqs):
    smallest = min(freqs)
    mp.mp.dps = 40 + int(math.ceil(-math.log10(smallest / max(freqs))))
    total = mp.fsum(mp.mpf(x) for x in freqs)
    pi = [mp.mpf(x) / total for x in freqs]
    s = [[mp.mpf(exchange[i * N + j]) for j in range(N)] for i in range(N)]
    out = [mp.fsum(s[k][c] * pi[k] for k in range(N) if k != c) for c in range(N)]
    mu = mp.fsum(pi[c] * out[c] for c in range(N))
    root = [mp.sqrt(p) for p in pi]
    A = mp.matrix(N, N)
    for k in range(N):
        for c in range(N):
            A[k, c] = (-out[c] if k == c else s[k][c] * root[k] * root[c]) / mu
    E, U = mp.eigsy(A)
    return mp.mp.dps, root, E, U


def transition(system, t):
    dps, root, E, U = system
    mp.mp.dps = dps
    if t == 0:
        return [[mp.mpf(i == j) for j in range(N)] for i in range(N)]
    t = mp.mpf(t)
    e = [mp.exp(E[m] * t) for m in range(N)]
    # P[i][j] = Prob(child i | parent j) = sqrt(pi_i / pi_j) sum_m U_im U_jm e_m
    return [[root[i] / root[j] * mp.fsum(U[i, m] * U[j, m] * e[m] for m in range(N)) for j in range(N)]
            for i in range(N)]


def site_likelihoods(case, exchange):
    ntaxa, nclass, npatt, ncat = case["ntaxa"], case["nclass"], case["npatt"], case["ncat"]
    tree, rates, probs, weights = case["tree"], case["rates"], case["probs"], case["weights"]
    freqs, patterns = case["freqs"], case["patterns"]
    nnode = 2 * ntaxa - 1
    systems = {}
    total = [mp.mpf(0)] * npatt
    dps_max = 40
    for c in range(nclass):
        if weights[c] == 0.0:
            continue
        mats = {}
        for r in range(ntaxa - 1):
            for side in range(2):
                v = int(tree[4 * r + side])
                b = tree[4 * r + 2 + side]
                f = tuple(freqs[(c * nnode + v) * N:(c * nnode + v + 1) * N])
                if f not in systems:
                    systems[f] = decompose(exchange, list(f))
                dps_max = max(dps_max, systems[f][0])
                for g in range(ncat):
                    mats[(g, v)] = transition(systems[f], rates[g] * b)  # the product in doubles, as the engine
        mp.mp.dps = dps_max
        rootfreq = [mp.mpf(x) for x in freqs[(c * nnode + nnode - 1) * N:(c * nnode + nnode) * N]]
        for i in range(npatt):
            states = [patterns[j * npatt + i] for j in range(ntaxa)]
            class_lik = mp.mpf(0)
            for g in range(ncat):
                node = {}
                for r in range(ntaxa - 1):
                    vec = [mp.mpf(1)] * N
                    for side in range(2):
                        v = int(tree[4 * r + side])
                        P = mats[(g, v)]
                        for j in range(N):
                            if v >= ntaxa:
                                x = mp.fsum(P[k][j] * node[v][k] for k in range(N))
                            else:
                                x = P[states[v]][j] if states[v] < N else mp.mpf(1)
                            vec[j] *= x
                    node[ntaxa + r] = vec
                rootvec = node[nnode - 1]
                class_lik += mp.mpf(probs[g]) * mp.fsum(rootfreq[k] * rootvec[k] for k in range(N))
            total[i] += mp.mpf(weights[c]) * class_lik
    return total


def main():
    path, tolerance = sys.argv[1], float(sys.argv[2])
    rd = Reader(path)
    assert rd.word() == "exchange"
    exchange = rd.floats(N * N)
    failures = 0
    while True:
        w = rd.word()
        if w is None:
            break
        assert w == "case", w
        case = {"name": rd.word()}
        case["ntaxa"], case["nclass"], case["npatt"], case["ncat"] = rd.ints(4)
        nt, nc, npatt, ncat = case["ntaxa"], case["nclass"], case["npatt"], case["ncat"]
        case["tree"] = rd.floats(4 * (nt - 1))
        case["rates"] = rd.floats(ncat)
        case["probs"] = rd.floats(ncat)
        case["weights"] = rd.floats(nc)
        case["freqs"] = rd.floats(nc * (2 * nt - 1) * N)
        case["patterns"] = rd.ints(nt * npatt)
        lnl = rd.floats(npatt)
        ref = site_likelihoods(case, exchange)
        worst, impossible, bad = 0.0, 0, 0
        for i in range(npatt):
            if ref[i] == 0:
                impossible += 1
                if lnl[i] != -math.inf:
                    bad += 1
                    print("  pattern %d: likelihood 0, engine %r" % (i, lnl[i]))
                continue
            want = mp.log(ref[i])
            err = float(abs(mp.mpf(lnl[i]) - want)) if math.isfinite(lnl[i]) else math.inf
            worst = max(worst, err)
            if not err <= tolerance:
                bad += 1
                print("  pattern %d: engine %.17g, reference %s, error %.3g" % (i, lnl[i], mp.nstr(want, 20), err))
        print("%-24s patterns %3d  impossible %2d  largest error %.2e%s" %
              (case["name"], npatt, impossible, worst, "  FAILED" if bad else ""))
        failures += bad
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
