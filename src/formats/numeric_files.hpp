// The node-frequency file (freqfile) and the class-weight file (wtfile):
// readers with the checks and messages of lnlprof, and writers whose text
// reads back to the same doubles.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

namespace lnl {

// Reads nclass x (2 ntaxa - 1) x 20 numbers as by "%lf" (class, node, amino
// acid).  Throws lnl::Error(1, "freqfile does not have enough entries
// nclass=N\n") when one cannot be read.  The values are not checked.
std::vector<double> read_node_freq_file(std::FILE* stream, int nclass, int ntaxa);

// Reads nclass raw weights as by "%lf" and returns them divided by their sum
// (added in class order from 0.0).  Throws lnl::Error(1, ...): "Need N
// entries in weightfile\n", "wtfile: weight of class C is X; weights must be
// finite and not negative\n", "wtfile: the weights must have a positive,
// finite sum\n".
std::vector<double> read_weight_file(std::FILE* stream, int nclass);

// The numbers of the rest of a regular file, read on a fast path with the
// results of "%lf": the first `count` into `values` and, in `extra`, how
// many more follow.  Applies only when everything from the stream's
// position to the end of the file is white space and plain decimal numbers
// ([+-] digits [. digits] [e [+-] digits], the digits before or after the
// point may be left out but not both), each a finite double, and there are
// at least `count` of them; otherwise it returns false with the stream back
// where it was, for the caller to read with fscanf (which then finds the
// same numbers, or its errors).  On success the stream is at the end of the
// file.
bool read_plain_numbers(std::FILE* stream, std::size_t count, std::vector<double>& values, long long& extra);

// Writes rows x columns numbers, one row per line, each as "%.17g" (which
// "%lf" reads back to the same double) separated by blanks.
void write_number_rows(std::FILE* stream, const double* values, long long rows, int columns);

// The freqfile layout: one line of 20 numbers per class and node.
void write_node_freq_file(std::FILE* stream, const double* nodefreqs, int nclass, int ntaxa);

// The wtfile layout: the nclass weights on one line, as given.
void write_weight_file(std::FILE* stream, const double* weights, int nclass);

}  // namespace lnl
