#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"
#include "driver/driver.hpp"

namespace lnl::fuzz {

namespace {

// Inputs up to this size keep their -n.
constexpr std::size_t kMaxEvaluatedInput = 2048;

// The options in force after the scan of `args` (get_param's view of the
// command line: the leftmost occurrence of an option is the one in force).
struct InForce {
  bool treefile = false;  // a successful run has exactly one of -t and -u
  bool evaluate = false;
  std::string seqfile, site_file;
};

InForce options_in_force(const std::vector<std::string>& args) {
  int cursor = static_cast<int>(args.size()) - 1;
  std::string value;
  InForce in;
  for (char c; (c = get_param(cursor, args, value)) != 'z';) {
    if (c == 't') in.treefile = true;
    if (c == 'n') in.evaluate = true;
    if (c == 'i') in.seqfile = value;
    if (c == 'l') in.site_file = value;
  }
  return in;
}

// Whether every -l of the command line names a file that can be opened for
// writing: the null device, or a name in the scratch directory that is no
// directory and not too long for one.
bool site_files_writable(const std::vector<std::string>& args) {
  int cursor = static_cast<int>(args.size()) - 1;
  std::string value;
  for (char c; (c = get_param(cursor, args, value)) != 'z';) {
    if (c != 'l' || value == kNullDevice) continue;
    struct stat st;
    if (value.empty() || value.size() > 200 || value.find('\0') != std::string::npos || (::stat(value.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) return false;
  }
  return true;
}

// The site log likelihood file of a successful run: nsite doubles, which
// after an evaluation add up to the log-likelihood printed.
void check_site_file(const ScratchDir& dir, const InForce& in, double lnl) {
  std::string seq, sites;
  if (!dir.read(in.seqfile, seq)) finding("seqfile %s gone after the run", in.seqfile.c_str());
  if (!dir.read(in.site_file, sites)) finding("site log likelihood file %s not written", in.site_file.c_str());
  InputFile seq_in(seq);
  const Alignment a = read_seq(seq_in.get());
  if (sites.size() != 8 * static_cast<std::size_t>(a.nsite))
    finding("site log likelihood file of %zu bytes for %i sites", sites.size(), a.nsite);
  if (!in.evaluate || !std::isfinite(lnl)) return;
  double sum = 0.0;
  for (std::size_t k = 0; k < sites.size(); k += 8) {
    double v;
    std::memcpy(&v, sites.data() + k, sizeof v);
    sum += v;
  }
  if (!(std::fabs(sum - lnl) <= 1e-9 * std::fabs(lnl) + 1e-9))
    finding("site log-likelihoods add up to %.17g, the run printed %.17g", sum, lnl);
}

// The outcome of one run: the printed text, or the error, and the site log
// likelihood file's bytes.
struct Outcome {
  bool failed = false;
  int status = 0;
  std::string message;  // of the error
  std::string printed;  // on the output stream
  std::string sites;    // of the site log likelihood file in force, if any
};

Outcome run_once(const std::vector<std::string>& args, Engine engine, const ScratchDir& dir, const InForce& in) {
  Outcome o;
  OutputCapture out;
  try {
    o.status = run_lnlprof(args, out.get(), engine);
  } catch (const Error& e) {
    o.failed = true;
    o.status = e.status();
    o.message = e.message();
  }
  o.printed = out.text();
  if (!in.site_file.empty() && in.site_file != kNullDevice) dir.read(in.site_file, o.sites);
  return o;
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
  const InForce in = options_in_force(args);
  const Outcome run = run_once(args, Engine::fast, dir, in);
  // The fast evaluation and the plain one agree bit for bit, failures
  // included.
  if (in.evaluate) {
    const Outcome plain = run_once(args, Engine::plain, dir, in);
    if (plain.failed != run.failed || plain.status != run.status || plain.message != run.message)
      finding("fast engine: \"%s\" (status %i), plain engine: \"%s\" (status %i)", run.message.c_str(), run.status,
              plain.message.c_str(), plain.status);
    if (plain.printed != run.printed)
      finding("fast engine printed \"%s\", plain engine \"%s\"", run.printed.c_str(), plain.printed.c_str());
    if (plain.sites != run.sites) finding("the engines wrote different site log likelihood files");
  }
  if (run.failed) {
    check_error(Error(run.status, run.message));
    if (!run.printed.empty()) finding("results printed before the message \"%s\"", run.message.c_str());
    if (run.message == "site log likelihood file not available\n" && site_files_writable(args))
      finding("site log likelihood file refused though every -l can be written");
    return;
  }
  if (run.status != 0) finding("run_lnlprof returned %i", run.status);

  // "%.16e %.16e\n", the weights each with "%.16e ", a line feed, the table.
  const std::string& text = run.printed;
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
  check_table(ntaxa, table.data(), in.treefile, "lnlprof table");
  if (!in.site_file.empty() && in.site_file != kNullDevice) check_site_file(dir, in, lnl);
}

}  // namespace lnl::fuzz
