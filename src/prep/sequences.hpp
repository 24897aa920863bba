// Alignments in the common text formats (FASTA, relaxed or sequential
// PHYLIP, NEXUS, Clustal, Stockholm, and the strict format that lnlprof
// reads) as plain names and sequences, and the writers of the strict format
// and of FASTA.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl::prep {

enum class SeqFormat { automatic, fasta, phylip, strict, nexus, clustal, stockholm };

// "auto", "fasta", "phylip", "strict", "nexus", "clustal", "stockholm".
const char* format_name(SeqFormat format);

// The sequences of an alignment in file order, each with its name as the
// file gives it.  Every sequence character is one printable ASCII byte:
// letters in uppercase, gaps as '-', and every other symbol as it stands.
struct SeqSet {
  std::vector<std::string> names;
  std::vector<std::string> seqs;
};

// The format of a text, from its first non-blank characters: ">" FASTA,
// "#NEXUS" NEXUS, "CLUSTAL" (or "MUSCLE", "PROBCONS") Clustal,
// "# STOCKHOLM" Stockholm, two integers PHYLIP.  Throws lnl::Error(1, ...)
// when none of these fits.
SeqFormat detect_format(const std::string& text);

// Parses `text` in `format` (automatic: detect_format).  Symbols that
// stand for something else are resolved: '.' is a gap in FASTA, Clustal
// and Stockholm, the first sequence's character in PHYLIP and the strict
// format, and in NEXUS whatever its FORMAT command declares (GAP, MISSING
// and MATCHCHAR; an undeclared '.' is a gap).  Throws lnl::Error(1, ...)
// with the taxon named when the sequences differ in length, and for text
// that is not an alignment of its format.
SeqSet parse_alignment(const std::string& text, SeqFormat format);

// The whole content of a file ("-": standard input).  Throws
// lnl::Error(1, "<program>: <path> cannot be read\n").
std::string read_text_file(const char* program, const std::string& path);

// Writes the strict format that lnlprof reads: the header "ntaxa nsite",
// then blocks of 60 sites in groups of 10, the first block starting every
// line with its 10-character name.  names are at most 10 characters, not
// starting with a blank.
void write_strict(std::FILE* out, const std::vector<std::string>& names, const std::vector<std::string>& seqs);

// Writes FASTA: a ">name" line, then the sequence in lines of 60.
void write_fasta(std::FILE* out, const std::vector<std::string>& names, const std::vector<std::string>& seqs);

}  // namespace lnl::prep
