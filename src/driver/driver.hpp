// The lnlprof run: command line, input files, one evaluation, output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "likelihood/mixture.hpp"

namespace lnl {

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
// describes them, viewing the driver's arrays; nodefreqs may be normalised in
// place): writes ln L_i into pattern_lnl[0 .. npatt) and returns S as
// fmix_garp_lnld does, bit for bit, throwing lnl::Error as it does.
using MixtureEvaluation = std::function<double(const MixtureInputs& inputs, double* pattern_lnl)>;

// The same run with the evaluation supplied by the caller (the other
// overload passes the fast or the plain fmix_garp_lnld).
int run_lnlprof(const std::vector<std::string>& args, std::FILE* out, const MixtureEvaluation& evaluation);

}  // namespace lnl
