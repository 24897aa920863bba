#!/usr/bin/env python3
"""Node frequencies for lnlprof with one clade of its own composition.

usage: clade_freqs.py seqfile utreecfile node > freqfile

Writes two classes of 2*ntaxa - 1 lines, one line of 20 frequencies per
node (amino acids in the order ARNDCQEGHILKMFPSTWYV):
  class 0: every node has the composition of the whole alignment;
  class 1: the node and every node below it have the composition of the
           clade's sequences, every other node (the root included) that of
           the other sequences.
A composition counts the 20 amino acids, one added to every count so that
no frequency is 0; gaps, X, ? and other characters are not counted.
"""
import sys

AMINO_ACIDS = "ARNDCQEGHILKMFPSTWYV"


def read_alignment(path):
    """The sequences of a seqfile in taxon order (interleaved blocks, a
    10-character name at the start of each line of the first block)."""
    with open(path) as f:
        ntaxa, nsite = (int(x) for x in f.readline().split()[:2])
        lines = [line for line in f if line.strip()]
    seqs = [""] * ntaxa
    for i, line in enumerate(lines):
        if i < ntaxa:
            line = line.lstrip()[10:]
        seqs[i % ntaxa] += "".join(line.split())
    # A "." stands for the first taxon's character at the same site.
    first = seqs[0][:nsite]
    return [first] + ["".join(f if c == "." else c for c, f in zip(s[:nsite], first)) for s in seqs[1:]]


def read_children(path, ntaxa):
    """The two children of every internal node of a utreec table."""
    numbers = open(path).read().split()
    return [(int(float(numbers[4 * r])), int(float(numbers[4 * r + 1]))) for r in range(ntaxa - 1)]


def below(children, ntaxa, node):
    """The node and every node below it."""
    nodes = [node]
    for v in nodes:
        if v >= ntaxa:
            nodes.extend(children[v - ntaxa])
    return sorted(nodes)


def composition(seqs):
    counts = [1] * 20
    for s in seqs:
        for c in s:
            k = AMINO_ACIDS.find(c)
            if k >= 0:
                counts[k] += 1
    total = sum(counts)
    return " ".join("%.6f" % (n / total) for n in counts)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.split("\n\n")[1])
    seqs = read_alignment(sys.argv[1])
    ntaxa = len(seqs)
    clade = below(read_children(sys.argv[2], ntaxa), ntaxa, int(sys.argv[3]))
    tips = [v for v in clade if v < ntaxa]
    whole = composition(seqs)
    own = composition([seqs[t] for t in tips])
    rest = composition([s for t, s in enumerate(seqs) if t not in tips])
    for v in range(2 * ntaxa - 1):
        print(whole)
    for v in range(2 * ntaxa - 1):
        print(own if v in clade else rest)
    print("class 1: nodes", *clade, "use the composition of tips", *tips, file=sys.stderr)


main()
