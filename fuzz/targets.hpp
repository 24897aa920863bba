// The fuzz targets.  Each takes one input of arbitrary bytes, runs a part of
// the system on it and checks the outcome: a result that passes the target's
// checks, or an lnl::Error that passes check_error.  Anything else is a
// finding, thrown as Finding (or a crash, a sanitizer report, an escaping
// exception).
#pragma once

#include <string_view>

namespace lnl::fuzz {

// The whole input is a seqfile: read_seq, compared with a plain byte-by-byte
// reading of the file (for up to 65536 cells), then patt_freq_locs, with the
// patterns checked against the alignment.
void alignment_target(std::string_view input);

// First line "c N" (collecting mode, N taxa; the rest is the tree file) or
// "m" (matching mode: section 0 holds one name a line, section 1 the tree
// file).  read_treecs, then the table's invariants and, for up to 2048 taxa,
// the same conversion done step by step (get_dlist, provisional numbers).
void newick_target(std::string_view input);

// First line ntaxa, the rest a utreec text: read_utreec and check_utreec,
// then the structure of every table accepted and its printed form.
void utreec_target(std::string_view input);

// First line: lnlprof arguments (an "-n" is dropped from inputs of more
// than 2 KiB, so that only small runs are evaluated), sections are the files
// 0, 1, ...; file names may also be /dev/null.  run_lnlprof, then the
// printed results and the site log likelihood file; an evaluated run is
// repeated with the plain engine, which must give the same bytes.
void driver_target(std::string_view input);

// First line: treeconv arguments, section 0 standard input, sections the
// files 0, 1, ...; file names may also be /dev/null.  run_treeconv, then the
// table file, the printed lines and the size of the output.
void treeconv_target(std::string_view input);

// First line: reroot arguments, section 0 standard input.  run_reroot, then
// the new table's invariants and that it describes the same unrooted tree.
void reroot_target(std::string_view input);

struct Target {
  const char* name;
  void (*run)(std::string_view input);
};

// The whole input is an alignment in any of the formats alnconv reads:
// parse_alignment, then the short names, and the strict file written from
// it read back by lnlprof's reader and by parse_alignment as it was written.
void seqformats_target(std::string_view input);

inline constexpr Target kTargets[] = {
    {"alignment", alignment_target}, {"newick", newick_target},     {"utreec", utreec_target},
    {"driver", driver_target},       {"treeconv", treeconv_target}, {"reroot", reroot_target},
    {"seqformats", seqformats_target},
};

}  // namespace lnl::fuzz
