// The lnlfit run: command line, input files (lnlprof's readers and checks),
// the fit, output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fit/fit.hpp"

namespace lnl {

// Exit status of a run whose search ended without meeting the convergence
// test (iteration cap, or no further progress): the best point is printed.
inline constexpr int kNotConvergedStatus = 3;

// Runs lnlfit with the given arguments (args[0] is the program name): the
// results on `out`, progress and warnings on `err`.  Returns 0, or
// kNotConvergedStatus; every refusal is thrown as lnl::Error.
int run_lnlfit(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The same run with the objective made by `make_objective` from the model
// and options of the evaluator, once it has been built (a distributed run
// sends them to its other processes there).
using FitObjectiveMaker = std::function<FitObjective(const EvaluatorModel& model, const EvaluatorOptions& options)>;
int run_lnlfit(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
               const FitObjectiveMaker& make_objective);

}  // namespace lnl
