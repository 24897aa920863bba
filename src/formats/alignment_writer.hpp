// Writing an alignment as a seqfile that read_seqc reads back unchanged: the
// header "ntaxa nsite", then one block of one line per taxon, each line the
// taxon's 10-character name (blank-padded) and, after one blank, its
// sequence.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lnl {

// Checks that names and sequences make a seqfile that reads back as given.
// Throws lnl::Error(1, ...) with one line that names the
// taxon (counted from 0) when they do not: no taxa, a number of names
// different from the number of sequences, sequences of different lengths or
// of length 0, a name that is empty, longer than 10 characters, starts with a
// blank or holds a line feed or a zero byte, a sequence character that the
// reader skips or stops at (blank, tab, carriage return, line feed, the byte
// 0xFF).
void check_seq(const std::vector<std::string>& names, const std::vector<std::string>& sequences);

// check_seq, then the file; nothing is written when a check fails.
void write_seq(std::FILE* stream, const std::vector<std::string>& names, const std::vector<std::string>& sequences);

}  // namespace lnl
