// The lnlprof run: command line, input files, one evaluation, output.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "likelihood/mixture.hpp"

namespace lnl {

// The input files of a run, opened by the caller (lnlprof's scanner, or
// another program's parser), and the class count they are read with.
struct RunFiles {
  std::FILE* freqfile = nullptr;
  std::FILE* seqfile = nullptr;
  std::FILE* utreecfile = nullptr;
  std::FILE* treefile = nullptr;
  std::FILE* wtfile = nullptr;  // none: every class weighs 1/nclass
  int nclass = 0;
  const char* program = "lnlprof";  // names the program in the warnings
};

// How read_run_inputs hands over the pattern matrix: as ints in
// alignment.states (for the library's interfaces), or as one-byte codes
// only, in `codes` (lnlprof's own path: no int copy of the alignment).
enum class PatternStates { ints, codes };

// What lnlprof reads before it evaluates: the alignment (its names and
// counts, and its states compressed into the ntaxa x npatt pattern matrix:
// in alignment.states as ints, or at the front of `codes` as bytes), the
// node frequencies as read, the normalised class weights and the tree
// table.
struct RunInputs {
  Alignment alignment;
  CodeMatrix codes;
  int npatt = 0;
  std::vector<int> pattern_count;    // nsite entries, the first npatt used
  std::vector<int> site_to_pattern;  // nsite
  std::vector<double> nodefreqs;     // nclass * (2 ntaxa - 1) * 20
  std::vector<double> weights;       // nclass, summing to 1
  std::vector<double> tree;          // 4 (ntaxa - 1)
  const char* tree_source = "";      // "utreecfile" or "treefile", for messages
};

// lnlprof's checks that the run is complete (missing files, nclass, smodel),
// with its messages, in its order.
void check_run_files(const RunFiles& files, int smodel);

// Reads the alignment, its site patterns, the node frequencies, the weights
// and the tree, with lnlprof's readers, checks, messages and warnings (on
// standard error).
// The alignment is read, coded and compressed on up to `threads` threads
// (the results do not depend on their number).
RunInputs read_run_inputs(const RunFiles& files, PatternStates states = PatternStates::ints, int threads = 1);

// The checks lnlprof makes before it evaluates: positive, finite node
// frequencies (the root's may be 0) and finite branch lengths that are not
// negative.
void check_run_inputs(const RunInputs& inputs, int nclass);

// The 20 x 20 exchangeabilities of smodel (9 LG, 5 JTT, 6 WAG; any other
// value gives LG: check_run_files refuses it first).
std::vector<double> exchangeability_matrix(int smodel);

// Scans the command line from right to left.  `cursor` is the index of the
// next argument to examine (start it at args.size() - 1; args[0] is the
// program name).  Clears `value`, fills it when the option has a value, and
// returns the option character, or 'z' at the end of the scan.
char get_param(int& cursor, const std::vector<std::string>& args, std::string& value);

// Reads the longest leading decimal floating-point number of `text`
// (leading white space skipped; no hexadecimal, infinity or NaN forms).
// Returns 0 when there is none.
double leading_decimal(const std::string& text);

// The evaluation behind -n: the fast engine, on every CPU of the process's
// affinity mask, or the plain one that follows the recursion literally.
// Both print the same bytes.
enum class Engine { fast, plain };

// Runs lnlprof with the given arguments (args[0] is the program name),
// printing the results on `out`.  Returns the exit status of a successful
// run (0); every detected fault is thrown as lnl::Error.
int run_lnlprof(const std::vector<std::string>& args, std::FILE* out, Engine engine = Engine::fast);

// The evaluation behind -n, in mode 0 (the inputs as likelihood/mixture.hpp
// describes them, viewing the driver's arrays; `nodefreqs` is the driver's
// writable array that inputs.nodefreqs views, which fmix_garp_lnld
// normalises in place): writes ln L_i into pattern_lnl[0 .. npatt) and
// returns S as fmix_garp_lnld does, bit for bit, throwing lnl::Error as it
// does.
using MixtureEvaluation =
    std::function<double(const MixtureInputs& inputs, std::span<double> nodefreqs, double* pattern_lnl)>;

// The same run with the evaluation supplied by the caller (the other
// overload passes the fast or the plain fmix_garp_lnld).
int run_lnlprof(const std::vector<std::string>& args, std::FILE* out, const MixtureEvaluation& evaluation);

}  // namespace lnl
