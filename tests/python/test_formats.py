"""Readers and writers against the programs: the same files give the same
arrays, the same bad files the same messages and statuses."""
import os

import numpy as np
import pytest

from conftest import EXAMPLES, run

# Four taxa, six sites (sites 0 and 3 share a pattern).
ALIGNMENT = "4 6\nA         ARNAAC\nB         ARNAEC\nC         AKNAAV\nD         -KQ-XV\n"
TREE = "((A:0.1,B:0.2):0.05,(C:0.3,D:0.4):0.06);\n"
TABLE = "2 3 0.3 0.4\n0 1 0.1 0.2\n4 5 0.06 0.05\n"
FREQS = ("0.05 " * 20 + "\n") * 14  # enough for two classes
WEIGHTS = "1 3\n"

GOOD = {"seqfile": ALIGNMENT, "treefile": TREE, "utreecfile": TABLE, "freqfile": FREQS, "wtfile": WEIGHTS}


def write_files(d, **replaced):
    paths = {}
    for role, content in {**GOOD, **replaced}.items():
        paths[role] = d / role
        paths[role].write_text(content)
    return paths


def cli_args(paths, tree="utreecfile", nclass=1):
    args = ["-n", "-i", paths["seqfile"], "-f", paths["freqfile"], "-c", nclass]
    args += ["-u", paths["utreecfile"]] if tree == "utreecfile" else ["-t", paths["treefile"]]
    if nclass == 2:
        args += ["-w", paths["wtfile"]]
    return args


# (file role, bad content, how lnlprof reads it, how the module reads it)
BAD_FILES = [
    ("seqfile", "x y\n", "utreecfile", 1, lambda m, p: m.read_alignment(p)),
    ("seqfile", "4 6\nA         ARNAAC\n", "utreecfile", 1, lambda m, p: m.read_alignment(p)),
    ("seqfile", "4 6\nA         ARNAAC\nB         ARNAE\nC         AKNAAV\nD         -KQ-XV\n", "utreecfile", 1,
     lambda m, p: m.read_alignment(p)),
    ("seqfile", "4 4\nA         ARNAAC\nB         ARNAEC\nC         AKNAAV\nD         -KQ-XV\n", "utreecfile", 1,
     lambda m, p: m.read_alignment(p)),
    ("seqfile", "4 -2\n", "utreecfile", 1, lambda m, p: m.read_alignment(p)),
    ("seqfile", "", "utreecfile", 1, lambda m, p: m.read_alignment(p)),
    ("freqfile", "0.05 " * 139, "utreecfile", 1, lambda m, p: m.read_node_freqs(p, 1, 4)),
    ("freqfile", "0.05 " * 100 + "x", "utreecfile", 1, lambda m, p: m.read_node_freqs(p, 1, 4)),
    ("wtfile", "1\n", "utreecfile", 2, lambda m, p: m.read_weights(p, 2)),
    ("wtfile", "-1 2\n", "utreecfile", 2, lambda m, p: m.read_weights(p, 2)),
    ("wtfile", "0 0\n", "utreecfile", 2, lambda m, p: m.read_weights(p, 2)),
    ("wtfile", "inf 1\n", "utreecfile", 2, lambda m, p: m.read_weights(p, 2)),
    ("utreecfile", "2 3 0.3 0.4\n0 1 0.1 0.2\n4 5 0.06\n", "utreecfile", 1, lambda m, p: m.read_table(p, 4)),
    ("utreecfile", "2 3 0.3 0.4\n0 9 0.1 0.2\n4 5 0.06 0.05\n", "utreecfile", 1, lambda m, p: m.read_table(p, 4)),
    ("utreecfile", "2 3 0.3 0.4\n0 3 0.1 0.2\n4 5 0.06 0.05\n", "utreecfile", 1, lambda m, p: m.read_table(p, 4)),
    ("utreecfile", "2 5 0.3 0.4\n0 1 0.1 0.2\n3 4 0.06 0.05\n", "utreecfile", 1, lambda m, p: m.read_table(p, 4)),
    ("treefile", "((A,B),(C,E));", "treefile", 1, lambda m, p: m.newick_to_table(p, ["A", "B", "C", "D"])),
    ("treefile", "((A,B),(C,D)", "treefile", 1, lambda m, p: m.newick_to_table(p, ["A", "B", "C", "D"])),
    ("treefile", "((A,B),(C,D),(A,B));", "treefile", 1, lambda m, p: m.newick_to_table(p, ["A", "B", "C", "D"])),
    ("treefile", "((A,B),C);", "treefile", 1, lambda m, p: m.newick_to_table(p, ["A", "B", "C", "D"])),
    ("treefile", "((A,B),(C,D)) [comment", "treefile", 1,
     lambda m, p: m.newick_to_table(p, ["A", "B", "C", "D"])),
]


@pytest.mark.parametrize("role,content,tree,nclass,read", BAD_FILES)
def test_bad_files_give_the_programs_messages(lnlprof, tmp_path, role, content, tree, nclass, read):
    paths = write_files(tmp_path, **{role: content})
    status, out = run("lnlprof", *cli_args(paths, tree, nclass))
    assert status != 0
    with pytest.raises(lnlprof.Error) as e:
        read(lnlprof, str(paths[role]))
    assert e.value.message == out.decode("latin-1")
    assert e.value.status == status
    assert str(e.value) == e.value.message.rstrip("\n")


@pytest.mark.parametrize("role,read", [
    ("seqfile", lambda m, p: m.read_alignment(p)),
    ("freqfile", lambda m, p: m.read_node_freqs(p, 1, 4)),
    ("wtfile", lambda m, p: m.read_weights(p, 1)),
    ("utreecfile", lambda m, p: m.read_table(p, 4)),
    ("treefile", lambda m, p: m.newick_to_table(p, ntaxa=4)),
])
def test_missing_files(lnlprof, tmp_path, role, read):
    paths = write_files(tmp_path)
    missing = tmp_path / "missing"
    args = cli_args(paths, "treefile" if role == "treefile" else "utreecfile", 2 if role == "wtfile" else 1)
    args[args.index(paths[role])] = missing
    status, out = run("lnlprof", *args)
    with pytest.raises(lnlprof.Error) as e:
        read(lnlprof, missing)
    assert (e.value.message, e.value.status) == (out.decode(), status)


def simple_read(path):
    """The seqfile as a plain reading gives it: names and sequences."""
    lines = [l for l in open(path).read().split("\n") if l.strip()]
    ntaxa, nsite = map(int, lines[0].split()[:2])
    names, seqs = [], [""] * ntaxa
    for i, line in enumerate(lines[1:]):
        if i < ntaxa:
            line = line.lstrip()
            names.append(line[:10].rstrip())
            line = line[10:]
        seqs[i % ntaxa] += "".join(line.split())
    return names, seqs


def test_alignment_as_a_plain_reading_gives_it(lnlprof):
    path = os.path.join(EXAMPLES, "luxc.phy")
    a = lnlprof.read_alignment(path)
    names, seqs = simple_read(path)
    assert (a.ntaxa, a.nsite) == (13, 445)
    assert a.names == names and a.sequences == seqs
    code = {c: i for i, c in enumerate(lnlprof.AMINO_ACIDS)}
    code.update({"-": lnlprof.GAP, "X": lnlprof.X, "?": lnlprof.QUERY})
    expected = [[code.get(c, lnlprof.UNKNOWN) for c in s] for s in seqs]
    assert a.states.dtype == np.int32 and a.states.shape == (13, 445)
    assert (a.states == np.array(expected)).all()


def test_dots_and_interleaved_blocks(lnlprof, tmp_path):
    p = tmp_path / "a.phy"
    p.write_text("3 5\nfirst     AR N\nsecond    .K-\nthird     ..?\n\nDE\n.*\nXy\n")
    a = lnlprof.read_alignment(p)
    assert a.names == ["first", "second", "third"]
    assert a.sequences == ["ARNDE", ".K-.*", "..?Xy"]
    assert a.states.tolist() == [[1 - 1, 1, 2, 3, 6], [0, 11, 21, 3, 100], [0, 1, 23, 22, 100]]


def test_alignment_writer_round_trip(lnlprof, example):
    a = lnlprof.read_alignment(example / "luxc.phy")
    lnlprof.write_alignment(example / "copy.phy", a.names, a.sequences)
    b = lnlprof.read_alignment(example / "copy.phy")
    assert (b.names, b.sequences) == (a.names, a.sequences) and (b.states == a.states).all()
    common = ["-n", "-t", example / "luxc.tree", "-f", example / "luxc.freqs", "-c", 2, "-w", example / "luxc.weights"]
    assert run("lnlprof", "-i", example / "copy.phy", *common) == run("lnlprof", "-i", example / "luxc.phy", *common)


@pytest.mark.parametrize("names,sequences,message", [
    (["A", "B"], ["AR", "A"], "alignment: sequence of taxon 1 has 1 characters, taxon 0 has 2\n"),
    (["ABCDEFGHIJK", "B"], ["AR", "AR"], "alignment: name of taxon 0 has 11 characters; at most 10 fit\n"),
    (["A", " B"], ["AR", "AR"], "alignment: name of taxon 1 starts with a blank\n"),
    (["A", "B"], ["ARN", "A R"], "alignment: sequence of taxon 1 has a blank, a line break or the byte 0xFF at site 1\n"),
    (["A", "B"], ["", ""], "alignment: the sequences are empty\n"),
    (["A"], ["AR", "AR"], "alignment: 1 names for 2 sequences\n"),
])
def test_alignment_writer_refuses_what_would_not_read_back(lnlprof, tmp_path, names, sequences, message):
    with pytest.raises(lnlprof.Error) as e:
        lnlprof.write_alignment(tmp_path / "a.phy", names, sequences)
    assert e.value.message == message and e.value.status == 1
    assert not (tmp_path / "a.phy").exists()


def test_site_patterns_first_occurrence_order(lnlprof):
    states = lnlprof.read_alignment(os.path.join(EXAMPLES, "luxc.phy")).states
    patterns, counts, sites = lnlprof.site_patterns(states)
    seen = {}
    for s in range(states.shape[1]):
        seen.setdefault(tuple(states[:, s]), len(seen))
    assert patterns.shape == (13, len(seen)) and counts.sum() == 445
    for column, i in seen.items():
        assert tuple(patterns[:, i]) == column
    assert [seen[tuple(states[:, s])] for s in range(445)] == sites.tolist()
    assert counts.tolist() == np.bincount(sites).tolist()
    assert (patterns[:, sites] == states).all()


def test_newick_to_table_is_treeconvs_table(lnlprof, example):
    status, out = run("treeconv", example / "luxc.tree", example / "luxc.utreec", 0,
                      stdin=(example / "luxc.phy").read_bytes())
    assert status == 0
    a = lnlprof.read_alignment(example / "luxc.phy")
    table, names, labels = lnlprof.newick_to_table(example / "luxc.tree", a.names)
    lnlprof.write_table(example / "mine.utreec", table, decimals=10)
    assert (example / "mine.utreec").read_bytes() == (example / "luxc.utreec").read_bytes()
    printed = [line.strip('"') for line in out.decode().splitlines()]
    assert names == a.names and labels == printed[26:]
    # Without names: the tips in the order the conversion meets them.
    status, out = run("treeconv", example / "luxc.tree", example / "order.utreec", 13)
    table2, names2, _ = lnlprof.newick_to_table(example / "luxc.tree", ntaxa=13)
    assert [n.rstrip() for n in (line.strip('"') for line in out.decode().splitlines()[13:26])] == names2
    lnlprof.write_table(example / "mine2.utreec", table2, decimals=10)
    assert (example / "mine2.utreec").read_bytes() == (example / "order.utreec").read_bytes()


def test_writers_read_back_exactly(lnlprof, tmp_path):
    rng = np.random.default_rng(7)
    freqs = rng.random((3, 7, 20)) * 10.0 ** rng.integers(-300, 300, (3, 7, 20))
    lnlprof.write_node_freqs(tmp_path / "f", freqs)
    assert len((tmp_path / "f").read_text().splitlines()) == 21
    assert (lnlprof.read_node_freqs(tmp_path / "f", 3, 4) == freqs).all()
    w = np.array([0.1, 0.7, 2.0 / 3.0])
    lnlprof.write_weights(tmp_path / "w", w)
    assert (lnlprof.read_weights(tmp_path / "w", 3) == w / (w[0] + w[1] + w[2])).all()
    table = np.array([[2, 3, 0.1 / 3, 1e-300], [0, 1, np.pi, 0.0], [4, 5, 1 / 7, 123456.789]])
    lnlprof.write_table(tmp_path / "t", table)
    assert (lnlprof.read_table(tmp_path / "t", 4) == table).all()
    lnlprof.write_table(tmp_path / "t6", table, decimals=6)
    assert (tmp_path / "t6").read_text().splitlines()[0] == "2 3 0.033333 0.000000"


def test_writers_refuse_bad_arrays(lnlprof, tmp_path):
    cases = [
        (lambda: lnlprof.write_node_freqs(tmp_path / "f", np.ones((2, 6, 20))), "node_freqs: shape (nclass, 2*ntaxa - 1, 20)"),
        (lambda: lnlprof.write_node_freqs(tmp_path / "f", np.ones((2, 7, 19))), "node_freqs: an array of shape (n, n, 20) is needed, not (2, 7, 19)"),
        (lambda: lnlprof.write_table(tmp_path / "f", [[3, 1, 0.1, 0.2], [0, 2, 0.1, 0.2]]),
         "table: row 0: internal child 3 is not described by an earlier row"),
        (lambda: lnlprof.write_table(tmp_path / "f", [[0, 1, 0.1, 0.2]], decimals=3), "decimals: 10"),
        (lambda: lnlprof.write_weights(tmp_path / "f", ["a", "b"]), "weights: an array of real numbers is needed, not of dtype <U1"),
        (lambda: lnlprof.write_weights(tmp_path / "f", [1 + 1j]), "weights: an array of real numbers is needed, not of dtype complex128"),
    ]
    for call, message in cases:
        with pytest.raises(lnlprof.Error) as e:
            call()
        assert e.value.message.startswith(message), e.value.message
        assert not (tmp_path / "f").exists()


def test_exchangeabilities_by_name(lnlprof):
    for name in ("LG", "JTT", "WAG"):
        m = lnlprof.exchangeability(name)
        assert m.shape == (20, 20) and (m == m.T).all() and (np.diag(m) == 0).all() and (m[~np.eye(20, dtype=bool)] > 0).all()
    assert not (lnlprof.exchangeability("LG") == lnlprof.exchangeability("WAG")).all()
    with pytest.raises(lnlprof.Error, match='"LG", "JTT" or "WAG" is needed, not "lg"'):
        lnlprof.exchangeability("lg")


def test_newick_writer_reads_back_as_the_same_table(lnlprof, example):
    a = lnlprof.read_alignment(example / "luxc.phy")
    table = lnlprof.newick_to_table(example / "luxc.tree", a.names)[0]
    table[:, 2:] *= np.pi  # lengths with every digit used
    lnlprof.write_newick(example / "copy.tree", table, a.names)
    assert (lnlprof.newick_to_table(example / "copy.tree", a.names)[0] == table).all()
    lnlprof.write_table(example / "copy.utreec", table)
    common = ["-n", "-i", example / "luxc.phy", "-f", example / "luxc.freqs", "-c", 2]
    assert run("lnlprof", *common, "-t", example / "copy.tree")[1].split(b"\n")[0] == \
        run("lnlprof", *common, "-u", example / "copy.utreec")[1].split(b"\n")[0]
    for names, message in [(a.names[:-1], "names: 12 names for a table of 13 taxa\n"),
                           (a.names[:-1] + ["a,b"], "names: name 12 is empty or holds a character of the Newick "
                            "syntax or a blank\n")]:
        with pytest.raises(lnlprof.Error) as e:
            lnlprof.write_newick(example / "bad.tree", table, names)
        assert e.value.message == message
