// The lnlfit run driver.
#include "fit/fit_driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "driver/driver.hpp"
#include "fit/fit.hpp"
#include "fit/node_groups.hpp"
#include "formats/newick.hpp"
#include "formats/newick_writer.hpp"
#include "formats/utreec.hpp"
#include "likelihood/evaluator.hpp"
#include "prep/nodes.hpp"
#include "prep/sequences.hpp"
#include "support/error.hpp"
#include "support/output_file.hpp"

#ifndef LNL_VERSION
// Turns an lnlfit command line into one fit: the options become a Settings, the inputs are opened
// and checked, the alignment, tree and frequencies are read, an Evaluator is built on them, and
// fit_mixture's result is printed and written to the optional files. Inputs are opened first
// because their identities are what each output is compared with. Outputs are opened before the
// search, so that a bad path ends the run early, but lose their old contents only in write_output,
// after the fit. Errors leave through fail() at any step; a search that did not converge still
// writes all its results.
#define LNL_VERSION "unknown"
#endif

namespace lnl {

namespace {

constexpr int kStates = 20;
constexpr int kRateCategories = 4;
// The fitted table file: every length as "%.17g", which strtod reads back
// to the same double.
constexpr const char* kFullPrecisionRow = "%i %i %.17g %.17g\n";

// The result of fclose is dropped here, so a write error has to be noticed earlier; write_output
// flushes and checks the stream for that reason.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An empty path means that the option was not given, and open_input and open_output answer it with
// a null File. Alpha, nclass and smodel stay text so that parse_double and parse_int can refuse
// malformed values with the option's name.
struct Settings {
  std::string seqfile, treefile, utreecfile, freqfile, wtfile;
  std::string alpha = "1", nclass = "0", smodel = "9";
  std::string site_file, newick_file, table_file;
  std::string groups_file, freqs_out, root_group;
  std::vector<std::string> fix, fit_classes, clades;
  int threads = 0;
  int max_iterations = kDefaultMaxIterations;
  bool quiet = false;
  bool version = false;
};

// The whole text must be used: "1.5x" stops at the x and is refused. "inf" and "nan" are valid for
// strtod, so isfinite has to reject them. errno is cleared first because strtod sets it on a range
// error but does not reset it on success.
double parse_double(const std::string& text, const char* option) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
    fail(1, "value of option %s is not a finite number: %s\n", option, text.c_str());
  return v;
}

// Base 10 only, so "010" is 10 and "2.5" is refused at the point. Where long is wider than int,
// 3000000000 converts without ERANGE, and only the comparison with INT_MAX keeps the cast from
// changing the value.
int parse_int(const std::string& text, const char* option) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') fail(1, "value of option %s is not an integer: %s\n", option, text.c_str());
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
    fail(1, "value of option %s out of range: %s\n", option, text.c_str());
  return static_cast<int>(v);
}

// Parses the command line; returns false when --help has been printed.
bool parse_command_line(const std::vector<std::string>& args, Settings& s, std::FILE* out) {
  CLI::App app{
      "lnlfit: maximum-likelihood branch lengths, gamma shape and class weights of a non-stationary profile "
      "mixture on a fixed rooted tree, the node frequencies held as given.",
      "lnlfit"};
  app.add_option("-i", s.seqfile, "alignment (seqfile)")->type_name("seqfile");
  app.add_option("-t", s.treefile, "rooted tree, Newick (treefile)")->type_name("treefile");
  app.add_option("-u", s.utreecfile, "rooted tree, tree table (utreecfile)")->type_name("utreecfile");
  app.add_option("-f", s.freqfile, "node frequencies (freqfile)")->type_name("freqfile");
  app.add_option("-c", s.nclass, "number of mixture classes")->type_name("nclass");
  app.add_option("-w", s.wtfile, "starting class weights (wtfile; default 1/nclass each)")->type_name("wtfile");
  app.add_option("-a", s.alpha, "starting gamma shape (default 1)")->type_name("alpha");
  app.add_option("-s", s.smodel, "exchangeabilities: 9 LG (default), 5 JTT, 6 WAG")->type_name("model");
  app.add_option("-l", s.site_file, "write the site log-likelihoods at the optimum (raw doubles)")
      ->type_name("sitefile");
  bool evaluate = false;
  app.add_flag("-n", evaluate, "accepted for lnlprof's command lines: the start point is always evaluated");
  // Each piece between commas is checked against the three names, so the run can translate them
  // into flags without an error branch. Naming a group twice only sets its flag again.
  app.add_option("--fix", s.fix, "hold a group as read: branches, alpha, weights (repeat or separate by commas)")
      ->delimiter(',')
      ->check(CLI::IsMember({"branches", "alpha", "weights"}))
      ->type_name("group");
  app.add_option("--newick", s.newick_file, "write the fitted tree as Newick with the alignment's names")
      ->type_name("file");
  app.add_option("--table", s.table_file, "write the fitted tree table with full-precision lengths")
      ->type_name("file");
  app.add_option("--groups", s.groups_file,
                 "fit the composition of every group of nodes of this file (the group of every node, the root "
                 "last; - holds a node as read)")
      ->type_name("file");
  app.add_option("--clade", s.clades,
                 "fit the composition of the clade of the most recent common ancestor of the taxa listed in file "
                 "(one name a line) as group name, every other node in group rest (repeat for more clades; the "
                 "smallest clade holding a node names its group)")
      ->type_name("name=file");
  app.add_option("--root-group", s.root_group, "the group of the root with --clade (default rest)")
      ->type_name("name");
  // Kept as text here because the valid range depends on -c; run_lnlfit parses the numbers and
  // checks them against nclass.
  app.add_option("--fit-classes", s.fit_classes,
                 "the classes whose group compositions are fitted (default: every class; needs --groups)")
      ->delimiter(',')
      ->type_name("class");
  app.add_option("--freqs", s.freqs_out, "write the node frequencies at the optimum (an lnlprof -f file)")
      ->type_name("file");
  app.add_option("--threads", s.threads, "threads of the evaluation (default 0: every CPU of the affinity mask)")
      ->check(CLI::NonNegativeNumber)
      ->type_name("N");
  app.add_option("--max-iterations", s.max_iterations, "iteration cap of the search (default 2000)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_flag("-q,--quiet", s.quiet, "no progress lines on standard error");
  app.add_flag("--version", s.version, "print the version and exit");

  // CLI11's vector overload of parse takes the arguments last first and consumes them from the
  // back. {"lnlfit", "-a", "2"} becomes {"2", "-a", "lnlfit"}, and removing the back element
  // leaves {"2", "-a"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    // CLI11 reports --help by throwing CallForHelp, which derives from ParseError. Its handler
    // must stay first, or a request for help would end as an error.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), out);
    return false;
  } catch (const CLI::ParseError& e) {
    fail(1, "%s (lnlfit --help lists the options)\n", e.what());
  }
  return true;
}

// A file's device and inode, to tell whether an output would overwrite an input.
struct Identity {
  // Not owned: the callers pass string literals, which outlive the list.
  const char* role;
  struct stat st;
};

// An empty path gives a null File and records nothing. If fstat fails the file is still used, but
// open_output then has no identity to compare for it.
File open_input(const std::string& path, const char* role, std::vector<Identity>& inputs) {
  if (path.empty()) return File();
  File f(std::fopen(path.c_str(), "r"));
  if (!f) fail(1, "%s not available\n", role);
  Identity id{role, {}};
  if (::fstat(::fileno(f.get()), &id.st) == 0) inputs.push_back(id);
  return f;
}

// Opens an output without truncating it (a run that fails loses nothing),
// and refuses one that is one of the inputs.
File open_output(const std::string& path, const char* role, const std::vector<Identity>& inputs) {
  if (path.empty()) return File();
  // O_TRUNC is left out on purpose: the old contents must survive until write_output. A file that
  // did not exist is created here and stays behind, empty, if the run fails later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail(1, "%s not available\n", role);
  // Unlike fopen, fdopen with "wb" does not truncate. Once it succeeds the File owns the
  // descriptor, so only the failure branch closes fd itself.
  File f(::fdopen(fd, "wb"));
  if (!f) {
    ::close(fd);
    fail(1, "%s not available\n", role);
  }
  // Device and inode are compared rather than paths, so that a link or another spelling of an
  // input's path is recognised too.
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(1, "%s not available\n", role);
  for (const Identity& in : inputs)
    if (in.st.st_dev == st.st_dev && in.st.st_ino == st.st_ino)
      fail(1, "%s is the same file as the %s\n", role, in.role);
  return f;
}

// Drops an output's old contents (a regular file only: a device or a pipe is
// written as it is), then writes `bytes`.
void write_output(const File& f, const char* role, const void* bytes, std::size_t size) {
  // Truncation has to come before the first fwrite. Nothing has been written through f yet, so its
  // position is still 0 and the new bytes start at the beginning of the file. With size 0 a
  // regular file ends up empty.
  struct stat st;
  if (::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(::fileno(f.get()), 0) != 0)
    fail(1, "%s: write failed\n", role);
  // fwrite may only fill the buffer; the fflush brings an error such as a full disk to light here,
  // while it can still be reported.
  if ((size > 0 && std::fwrite(bytes, 1, size, f.get()) != size) || std::fflush(f.get()) != 0 ||
      std::ferror(f.get()) != 0)
    fail(1, "%s: write failed\n", role);
}

// The groups of --clade name=file ...: every node in the smallest clade given
// that holds it, the others in "rest", the root in root_group ("rest" when
// empty).  Each clade is the clade of the most recent common ancestor of its
// file's taxa (lnlnodes --mrca-file); `note`, when not null, receives one
// line per clade.
std::vector<NodeGroup> clade_groups(const std::vector<std::string>& values, const std::string& root_group, int ntaxa,
                                    const RunInputs& in, std::FILE* note) {
  std::vector<std::string> names;
  for (int t = 0; t < ntaxa; ++t) {
    // Each name takes 11 bytes, 10 characters and a zero byte, so taxon 2 starts at byte 22. The
    // padding blanks are removed so that the names can match those listed in a clade file.
    std::string name(in.alignment.names.data() + 11 * t, 10);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    names.push_back(name);
  }
  const prep::NodeMap map(ntaxa, in.tree, names);
  struct Clade {
    std::string name;
    std::vector<int> nodes;
  };
  std::vector<Clade> clades;
  for (const std::string& value : values) {
    // The first '=' splits the value, so a file name may contain others: "a=b=c" is group a from
    // file "b=c". An empty name or an empty file is refused.
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
      fail(1, "--clade: %s is not name=file\n", value.c_str());
    const std::string name = value.substr(0, eq), file = value.substr(eq + 1);
    // These names already have a meaning: node_groups skips nodes marked "-", and "rest" collects
    // the nodes outside the clades.
    if (name == "-" || name == "rest" || name.find_first_of(" \t") != std::string::npos)
      fail(1, "--clade: %s cannot name a group\n", name.c_str());
    // node_groups joins nodes by name, so a repeated name would silently tie two clades into one
    // composition.
    for (const Clade& c : clades)
      if (c.name == name) fail(1, "--clade: group %s given twice\n", name.c_str());
    const std::vector<int> tips = map.tips_named(prep::parse_name_list(prep::read_text_file("--clade", file)));
    if (tips.empty()) fail(1, "--clade: %s lists no taxon\n", file.c_str());
    const int m = map.mrca(tips);
    if (note != nullptr)
      std::fprintf(note, "lnlfit: clade %s: node %d, the most recent common ancestor of the %zu taxa given, has %zu tips below it\n",
                   name.c_str(), m, tips.size(), map.tips_below(m).size());
    clades.push_back({name, map.clade(m)});
  }
  // Larger clades first, so that a smaller one inside takes its nodes.
  std::vector<std::size_t> order(clades.size());
  // Indices are sorted instead of the clades, which keep their command-line order for the check at
  // the end.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Two clades of a tree are nested or disjoint, so painting by decreasing size leaves each node
  // with its smallest clade. With a clade of 9 nodes and one of 3 inside it, the larger keeps 6.
  // Clades of equal size keep the order given, so of two identical ones the later takes the nodes.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return clades[a].nodes.size() > clades[b].nodes.size(); });
  // A rooted binary tree of ntaxa tips has 2 ntaxa - 1 nodes, the root last: with 4 taxa, nodes 0
  // to 6 and root 6.
  std::vector<std::string> group_of(2 * static_cast<std::size_t>(ntaxa) - 1, "rest");
  for (std::size_t i : order)
    for (int v : clades[i].nodes) group_of[static_cast<std::size_t>(v)] = clades[i].name;
  // Done after the painting, so it overrides a clade that contains the root. A name not used
  // elsewhere gives the root a group of its own, a clade's name ties it to that clade, and "-"
  // holds it as read.
  group_of.back() = root_group.empty() ? "rest" : root_group;
  std::vector<NodeGroup> groups = node_groups(group_of);
  for (const Clade& c : clades) {
    // A clade whose nodes were all repainted has no group left. It is refused, since otherwise the
    // composition asked for would simply be absent from the fit.
    bool kept = false;
    for (const NodeGroup& g : groups) kept = kept || g.name == c.name;
    if (!kept) fail(1, "--clade: every node of clade %s is in a smaller clade given\n", c.name.c_str());
  }
  return groups;
}

void print_criterion(std::FILE* out, const char* name, double value) { std::fprintf(out, "%s: %.6f\n", name, value); }

}  // namespace

int run_lnlfit(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  return run_lnlfit(args, out, err, FitObjectiveMaker());
}

int run_lnlfit(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
               const FitObjectiveMaker& make_objective) {
  Settings s;
  if (!parse_command_line(args, s, out)) return printed_text_status("lnlfit", out);
  if (s.version) {
    std::fprintf(out, "lnlfit %s\n", LNL_VERSION);
    return printed_text_status("lnlfit", out);
  }

  std::vector<Identity> inputs;
  const File freqfile = open_input(s.freqfile, "freqfile", inputs);
  const File seqfile = open_input(s.seqfile, "seqfile", inputs);
  const File treefile = open_input(s.treefile, "treefile", inputs);
  const File utreecfile = open_input(s.utreecfile, "utreecfile", inputs);
  const File wtfile = open_input(s.wtfile, "wtfile", inputs);
  const File groups_file = open_input(s.groups_file, "groups file", inputs);
  if (groups_file && !s.clades.empty()) fail(1, "give either --groups or --clade\n");
  if (!s.root_group.empty() && s.clades.empty()) fail(1, "--root-group needs --clade\n");
  if (!s.fit_classes.empty() && !groups_file && s.clades.empty()) fail(1, "--fit-classes needs --groups or --clade\n");
  const double alpha = parse_double(s.alpha, "-a");
  // RunFiles borrows the streams; the File objects above own them until the run returns.
  RunFiles files;
  files.freqfile = freqfile.get();
  files.seqfile = seqfile.get();
  files.treefile = treefile.get();
  files.utreecfile = utreecfile.get();
  files.wtfile = wtfile.get();
  files.nclass = parse_int(s.nclass, "-c");
  files.program = "lnlfit";
  const int smodel = parse_int(s.smodel, "-s");
  check_run_files(files, smodel);

  // Opened only after the options and input files have passed their checks, so a run refused up to
  // this point creates no output file.
  const File site_file = open_output(s.site_file, "site log likelihood file", inputs);
  const File newick_file = open_output(s.newick_file, "newick file", inputs);
  const File table_file = open_output(s.table_file, "table file", inputs);
  const File freqs_out = open_output(s.freqs_out, "frequency file", inputs);

  RunInputs in = read_run_inputs(files);
  check_run_inputs(in, files.nclass);
  const int ntaxa = in.alignment.ntaxa;
  const int nsite = in.alignment.nsite;
  const std::vector<double> exchange = exchangeability_matrix(smodel);

  FitOptions options;
  for (const std::string& group : s.fix) {
    if (group == "branches") options.fixed.branches = true;
    if (group == "alpha") options.fixed.alpha = true;
    if (group == "weights") options.fixed.weights = true;
  }
  // The compositions: every group in every fitted class.
  std::vector<NodeGroup> groups;
  std::vector<std::size_t> group_of;  // the group of every composition
  if (groups_file || !s.clades.empty()) {
    groups = groups_file ? read_node_groups(groups_file.get(), 2 * ntaxa - 1)
                         : clade_groups(s.clades, s.root_group, ntaxa, in, s.quiet ? nullptr : err);
    std::vector<int> classes;
    for (const std::string& c : s.fit_classes) {
      const int k = parse_int(c, "--fit-classes");
      // Classes count from 0: with -c 4 the valid ones are 0 to 3.
      if (k < 0 || k >= files.nclass) fail(1, "--fit-classes: class %i does not exist (nclass=%i)\n", k, files.nclass);
      // A repeated class is dropped, or its compositions would be entered twice as separate
      // parameters.
      if (std::find(classes.begin(), classes.end(), k) == classes.end()) classes.push_back(k);
    }
    if (classes.empty())
      for (int k = 0; k < files.nclass; ++k) classes.push_back(k);
    // Sorting makes the order of the compositions, and so of the printed summary, independent of
    // the order on the command line.
    std::sort(classes.begin(), classes.end());
    for (int k : classes)
      for (std::size_t g = 0; g < groups.size(); ++g) {
        // The two lists grow together: composition i belongs to groups[group_of[i]], which the
        // summary relies on. Classes 0 and 2 with two groups give (0,0), (0,1), (2,0), (2,1), and
        // group_of is 0, 1, 0, 1.
        options.compositions.push_back({k, groups[g].nodes});
        group_of.push_back(g);
      }
  }
  options.max_iterations = s.max_iterations;
  // A span owns nothing, so `in` must stay alive and its vectors unresized while the fit uses
  // them; the same holds for the spans in the model below.
  options.pattern_count = std::span<const int>(in.pattern_count.data(), static_cast<std::size_t>(in.npatt));
  if (!s.quiet) {
    // Flushed after each line so that progress shows during a long search even when err is a
    // buffered file or pipe.
    options.progress = [err](const FitProgress& p) {
      std::fprintf(err, "lnlfit: iteration %i  S %.6f  change %.3e  scaled projected gradient %.3e  %.2f s\n", p.iteration,
                   p.lnl, p.change, p.projected_gradient, p.seconds);
      std::fflush(err);
    };
  }

  EvaluatorModel model;
  model.nchar = kStates;
  model.ntaxa = ntaxa;
  model.npatt = in.npatt;
  // The cast comes before the multiplication, so the product is formed in size_t and not in int.
  model.patterns = std::span<const int>(in.alignment.states.data(), static_cast<std::size_t>(ntaxa) * in.npatt);
  model.pattern_count = std::span<const int>(in.pattern_count.data(), static_cast<std::size_t>(in.npatt));
  model.utreec = in.tree;
  model.nclass = files.nclass;
  model.ncatG = kRateCategories;
  model.exchange = exchange;
  model.nodefreqs = in.nodefreqs;
  model.weights = in.weights;
  model.alpha = alpha;
  EvaluatorOptions eo;
  eo.threads = s.threads;
  Evaluator evaluator(model, eo);
  // The function is empty when the run came through the three-argument overload; it then tests
  // false and options.objective keeps its default.
  if (make_objective) options.objective = make_objective(model, eo);

  const FitResult r = fit_mixture(evaluator, options);

  // lnlprof's three parts for the fitted model.
  std::fprintf(out, "%.16e %.16e\n", r.lnl, r.alpha);
  // "%.16e" prints 17 significant digits, enough to read the same double back.
  for (double w : r.weights) std::fprintf(out, "%.16e ", w);
  std::fprintf(out, "\n");
  pr_utreec(out, ntaxa, r.utreec.data());

  // The summary.
  const int k = r.free_parameters;
  const double n = static_cast<double>(evaluator.total_sites());
  const double aic = 2.0 * k - 2.0 * r.lnl;
  // The small-sample correction divides by n - k - 1. With k = 10 and n = 100 it adds 220 / 89,
  // about 2.47, to the AIC. When n is k + 1 or less it is undefined, and HUGE_VAL is reported,
  // printed as inf.
  const double aicc = n - k - 1.0 > 0.0 ? aic + 2.0 * k * (k + 1.0) / (n - k - 1.0) : HUGE_VAL;
  const double bic = k * std::log(n) - 2.0 * r.lnl;
  std::fprintf(out, "start log-likelihood: %.6f\n", r.start_lnl);
  std::fprintf(out, "final log-likelihood: %.6f\n", r.lnl);
  std::fprintf(out, "iterations: %i\n", r.iterations);
  std::fprintf(out, "evaluations: %i\n", r.evaluations);
  std::fprintf(out, "stop: %s\n", r.stop.c_str());
  std::fprintf(out, "free parameters: %i\n", k);
  std::fprintf(out, "sites: %i\n", nsite);
  print_criterion(out, "AIC", aic);
  print_criterion(out, "AICc", aicc);
  print_criterion(out, "BIC", bic);
  for (std::size_t i = 0; i < options.compositions.size(); ++i) {
    const NodeGroup& g = groups[group_of[i]];
    // Depends on the group alone, so the same empirical line appears for each fitted class and can
    // be compared with that class's fitted one.
    const std::vector<double> empirical = empirical_composition(
        g, ntaxa, in.tree.data(), in.alignment.states.data(), in.pattern_count.data(), in.npatt);
    for (int row = 0; row < 2; ++row) {
      const std::vector<double>& f = row == 0 ? r.compositions[i] : empirical;
      std::fprintf(out, "composition %s class %i %s:", g.name.c_str(), options.compositions[i].cls,
                   row == 0 ? "fitted" : "empirical");
      for (double x : f) std::fprintf(out, " %.4f", x);
      std::fprintf(out, "\n");
    }
  }

  if (site_file) {
    std::vector<double> site_lnl(static_cast<std::size_t>(nsite));
    // The fit works on distinct site patterns; this gives each site the value of its pattern, in
    // alignment order, so identical sites receive equal values.
    for (int j = 0; j < nsite; ++j) site_lnl[j] = r.pattern_lnl[static_cast<std::size_t>(in.site_to_pattern[j])];
    write_output(site_file, "site log likelihood file", site_lnl.data(), sizeof(double) * site_lnl.size());
  }
  if (newick_file) {
    const std::string text = utreec_newick(ntaxa, r.utreec.data(), in.alignment.names.data());
    write_output(newick_file, "newick file", text.data(), text.size());
    // The node frequencies go with node numbers: say so when the Newick
    // tree reads back with other numbers than the table's.
    std::vector<char> names = in.alignment.names;
    // The text is parsed back into a second table of the same shape, four doubles a row. Using a
    // copy of the names keeps the alignment's own out of treecs's reach.
    std::vector<double> back(r.utreec.size());
    treecs(ntaxa, text.substr(0, text.size() - 1), names.data(), back.data(), true);
    // Only the two child columns are compared, because the node numbers alone decide which
    // frequencies a node gets; differences in branch lengths do not matter here.
    bool same = true;
    for (int row = 0; row < ntaxa - 1; ++row)
      for (int k = 0; k < 2; ++k)
        same = same && utreec_child(back[4 * row + k]) == utreec_child(r.utreec[4 * row + k]);
    if (!same)
      std::fprintf(err,
                   "lnlfit: warning: the Newick tree numbers the internal nodes otherwise than the %s (read with "
                   "-t it pairs the node frequencies with other nodes); the --table file keeps the numbers\n",
                   in.tree_source);
  }
  if (table_file) {
    std::string text;
    for (int row = 0; row < ntaxa - 1; ++row) {
      const double* t = r.utreec.data() + 4 * row;
      text += strprintf(kFullPrecisionRow, utreec_child(t[0]), utreec_child(t[1]), t[2], t[3]);
    }
    write_output(table_file, "table file", text.data(), text.size());
  }
  if (freqs_out) {
    const std::string text = node_freqs_text(r.nodefreqs);
    write_output(freqs_out, "frequency file", text.data(), text.size());
  }
  // The results above were printed without checking each call. The stream's error flag stays set
  // after a failure, so one test after the flush covers them all.
  if (std::fflush(out) != 0 || std::ferror(out) != 0) fail(1, "standard output: write failed\n");
  // Tested last, so that the best point is already printed and in its files when the status tells
  // the caller not to take it as converged.
  if (!r.converged) {
    std::fprintf(err, "lnlfit: %s; the best point reached is printed (largest scaled projected gradient %.3e)\n",
                 r.stop.c_str(), r.projected_gradient);
    return kNotConvergedStatus;
  }
  return 0;
}

}  // namespace lnl
