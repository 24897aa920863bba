#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"
#include "likelihood/driver.hpp"

namespace lnl::fuzz {

namespace {

// Inputs up to this size keep their -n.
constexpr std::size_t kMaxEvaluatedInput = 2048;

// Whether the scan of `args` ends with a treefile chosen (get_param's view
// of the command line: the leftmost -t or -u occurrence is the one in
// force, and a successful run has exactly one of the two).
bool uses_treefile(const std::vector<std::string>& args) {
  int cursor = static_cast<int>(args.size()) - 1;
  std::string value;
  bool tree = false;
  for (char c; (c = get_param(cursor, args, value)) != 'z';)
    if (c == 't') tree = true;
  return tree;
}

}  // namespace

void driver_target(std::string_view input) {
  SplitInput split = split_input(input);
  if (!args_stay_local(split.args)) return;
  // Only small inputs are evaluated (-n), so that an input's evaluation
  // stays cheap: the freqfile then bounds nclass * (2 ntaxa - 1) and the
  // alignment ntaxa * nsite.
  const bool evaluate = input.size() <= kMaxEvaluatedInput;
  std::vector<std::string> args{"lnlprof"};
  for (const std::string& a : split.args)
    if (evaluate || a.rfind("-n", 0) != 0) args.push_back(a);

  ScratchDir dir;
  for (std::size_t i = 0; i < split.sections.size(); ++i) dir.write(std::to_string(i), split.sections[i]);
  OutputCapture out;
  int status = 0;
  try {
    status = run_lnlprof(args, out.get());
  } catch (const Error& e) {
    check_error(e);
    if (!out.text().empty()) finding("results printed before the message \"%s\"", e.message().c_str());
    return;
  }
  if (status != 0) finding("run_lnlprof returned %i", status);

  // "%.16e %.16e\n", the weights each with "%.16e ", a line feed, the table.
  const std::string text = out.text();
  const std::size_t line1 = text.find('\n');
  const std::size_t line2 = line1 == std::string::npos ? line1 : text.find('\n', line1 + 1);
  if (line2 == std::string::npos) finding("output lacks its first two lines: %s", text.c_str());
  const std::string first = text.substr(0, line1);
  double lnl = 0, alpha = 0;
  int used = 0;
  if (std::sscanf(first.c_str(), "%lf %lf%n", &lnl, &alpha, &used) != 2 || static_cast<std::size_t>(used) != first.size())
    finding("first line \"%s\"", first.c_str());
  const std::string weights = text.substr(line1 + 1, line2 - line1 - 1);
  double sum = 0;
  int nweights = 0;
  for (std::size_t p = 0; p < weights.size();) {
    const std::size_t blank = weights.find(' ', p);
    if (blank == std::string::npos) finding("weight not followed by a blank: \"%s\"", weights.c_str());
    sum += std::strtod(weights.substr(p, blank - p).c_str(), nullptr);
    ++nweights;
    p = blank + 1;
  }
  if (nweights < 1) finding("no class weights printed");
  if (std::isfinite(sum) && std::fabs(sum - 1.0) > 1e-9) finding("weights add up to %.17g", sum);
  std::vector<double> table;
  if (!parse_table(text.substr(line2 + 1), table)) finding("printed table is not a table");
  const int ntaxa = static_cast<int>(table.size() / 4) + 1;
  if (ntaxa < 2) finding("run succeeded without a tree");
  check_table(ntaxa, table.data(), uses_treefile(args), "lnlprof table");
}

}  // namespace lnl::fuzz
