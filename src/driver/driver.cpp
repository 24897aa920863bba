// The lnlprof run driver.
#include "driver/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "formats/alignment.hpp"
#include "formats/numeric_files.hpp"
#include "formats/newick.hpp"
#include "formats/patterns.hpp"
#include "formats/utreec.hpp"
#include "likelihood/mixture.hpp"
#include "likelihood/mixture_fast.hpp"
#include "likelihood/value_checks.hpp"
#include "models/exchangeability.hpp"
#include "prep/input_checks.hpp"
#include "support/error.hpp"
#include "support/output_file.hpp"
#include "support/parallel.hpp"
#include "support/progress.hpp"

namespace lnl {

namespace {

constexpr int kStates = 20;      // amino acids
constexpr int kRateCategories = 4;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path`, or fails with `message` and a line feed.
File fopene(const std::string& path, const char* mode, const char* message) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) fail(1, "%s\n", message);
  return f;
}

// Opens the site log likelihood file.  An existing regular file is left as
// it is until the run has succeeded (the results go to a new file beside it,
// renamed over it at the end); a device or a pipe is written in place.
OutputFile open_site_file(const std::string& path) {
  OutputFile f;
  if (!f.open(path)) fail(1, "site log likelihood file not available\n");
  return f;
}

// Reads the longest leading base-10 integer of `text` as strtol does (none
// reads as 0); values outside the range of int are refused.
int leading_int(const std::string& text, const char* option) {
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
    fail(1, "value of option -%s out of range: %s\n", option, text.c_str());
  return static_cast<int>(v);
}

struct Settings {
  double alpha = 1.0;
  int nclass = 0;
  int smodel = 9;
  bool evaluate = false;
  File freqfile, seqfile, utreecfile, treefile, wtfile;
  std::vector<OutputFile> site_files;  // every -l occurrence, the effective one last
  // Every input file opened, for the site-file identity check (repeated
  // options included: none of them may be overwritten).
  std::vector<std::pair<const char*, struct stat>> inputs;
};

void remember_input(Settings& s, const char* role, const File& f) {
  struct stat st;
  if (::fstat(::fileno(f.get()), &st) == 0) s.inputs.emplace_back(role, st);
}

// Opens the input file of `role` (the message on failure is "<role> not
// available") into `slot` and remembers it for the site-file check.
void open_input(Settings& s, File& slot, const std::string& path, const char* role) {
  const std::string message = strprintf("%s not available", role);
  slot = fopene(path, "r", message.c_str());
  remember_input(s, role, slot);
}

Settings scan_options(const std::vector<std::string>& args) {
  Settings s;
  int cursor = static_cast<int>(args.size()) - 1;
  std::string value;
  for (;;) {
    const char option = get_param(cursor, args, value);
    switch (option) {
      case 'z':
        return s;
      case 'a':
        s.alpha = leading_decimal(value);
        break;
      case 'c':
        s.nclass = leading_int(value, "c");
        break;
      case 's':
        s.smodel = leading_int(value, "s");
        break;
      case 'n':
        s.evaluate = true;
        break;
      case 'p':
        break;
      case 'f':
        open_input(s, s.freqfile, value, "freqfile");
        break;
      case 'i':
        open_input(s, s.seqfile, value, "seqfile");
        break;
      case 'l':
        s.site_files.push_back(open_site_file(value));
        break;
      case 't':
        open_input(s, s.treefile, value, "treefile");
        break;
      case 'u':
        open_input(s, s.utreecfile, value, "utreecfile");
        break;
      case 'w':
        open_input(s, s.wtfile, value, "wtfile");
        break;
      default:
        fail(1, "Option %c not available\n", option);
    }
  }
}

RunFiles run_files(const Settings& s) {
  RunFiles files;
  files.freqfile = s.freqfile.get();
  files.seqfile = s.seqfile.get();
  files.utreecfile = s.utreecfile.get();
  files.treefile = s.treefile.get();
  files.wtfile = s.wtfile.get();
  files.nclass = s.nclass;
  return files;
}

// Refuses a site file that is one of the run's inputs (nothing has been
// written to any site file yet).
void prepare_site_files(const Settings& s) {
  for (const OutputFile& f : s.site_files) {
    struct stat st;
    if (!f.existing(st)) continue;
    for (const auto& [role, input] : s.inputs) {
      if (input.st_dev == st.st_dev && input.st_ino == st.st_ino)
        fail(1, "site log likelihood file is the same file as the %s\n", role);
    }
  }
}

}  // namespace

void check_run_files(const RunFiles& s, int smodel) {
  if (!s.freqfile) fail(1, "freqfile needed: -f freqfile\n");
  if (!s.seqfile) fail(1, "seqfile needed: -i seqfile\n");
  if (!s.utreecfile && !s.treefile) fail(1, "utreecfile needed: -u utreecfile\n");
  if (s.utreecfile && s.treefile) fail(1, "treefile or utreecfile should be specified, not both\n");
  if (s.nclass < 1) fail(1, "number of classes >0 needed: -c nclass\n");
  if (smodel != 5 && smodel != 6 && smodel != 9) fail(1, "smodel=5 (JTT), 6 (WAG) or 9(LG)\n");
}

namespace {

std::vector<double> class_weights(std::FILE* wtfile, int nclass) {
  if (wtfile == nullptr) return std::vector<double>(static_cast<std::size_t>(nclass), 1.0 / nclass);
  return read_weight_file(wtfile, nclass);
}

// The numbers that would make every likelihood meaningless are refused
// before an evaluation.
void check_evaluation_inputs(int ntaxa, int nclass, const std::vector<double>& freqs, const std::vector<double>& tree,
                             const char* tree_source) {
  check_node_freq_values(nclass, ntaxa, freqs.data());
  check_branch_length_values(ntaxa, tree.data(), tree_source);
}

void fill_exchangeability(int smodel, double* matrix) {
  switch (smodel) {
    case 5:
      JTT_exchangeability(matrix);
      break;
    case 6:
      WAG_exchangeability(matrix);
      break;
    default:
      LG_exchangeability(matrix);
      break;
  }
}

// The evaluations of lnlprof's two engines, in mode 0 (no gradient), on
// the patterns as the driver hands them over (one-byte codes).
double fmix_garp_lnld_fast_mode0(const MixtureInputs& in, std::span<double> nodefreqs, double* pattern_lnl,
                                 Progress* progress) {
  FastOptions options;
  options.progress = progress;
  return fmix_garp_lnld_fast_codes(in.nchar, in.ntaxa, in.npatt, in.pattern_codes.data(), in.pattern_count.data(),
                                   in.utreec.data(), in.alpha, in.nclass, nodefreqs.data(), in.weights.data(),
                                   in.exchange.data(), in.ncatG, nullptr, 0, pattern_lnl, options);
}

double fmix_garp_lnld_mode0(const MixtureInputs& in, std::span<double> nodefreqs, double* pattern_lnl) {
  const std::vector<int> patterns(in.pattern_codes.begin(), in.pattern_codes.end());
  return fmix_garp_lnld(in.nchar, in.ntaxa, in.npatt, patterns.data(), in.pattern_count.data(), in.utreec.data(),
                        in.alpha, in.nclass, nodefreqs.data(), in.weights.data(), in.exchange.data(), in.ncatG,
                        nullptr, 0, pattern_lnl);
}

int run(const std::vector<std::string>& args, std::FILE* out, const MixtureEvaluation& evaluation,
        PatternStates states);

}  // namespace

char get_param(int& cursor, const std::vector<std::string>& args, std::string& value) {
  value.clear();
  // cursor 0 is the program name; a cursor below it (after a stray value
  // word) ends the scan too.
  if (cursor <= 0 || cursor >= static_cast<int>(args.size())) return 'z';
  const std::string& s = args[static_cast<std::size_t>(cursor)];
  if (!s.empty() && s[0] == '-') {
    const char result = s.size() > 1 ? s[1] : '\0';
    if (s.size() > 2) value = s.substr(2);
    --cursor;
    return result;
  }
  value = s;
  --cursor;
  // The value word belongs to the option to its left, if there is one (the
  // program name in args[0] never counts as an option).
  if (cursor > 0) {
    const std::string& owner = args[static_cast<std::size_t>(cursor)];
    if (!owner.empty() && owner[0] == '-') {
      --cursor;
      return owner.size() > 1 ? owner[1] : '\0';
    }
  }
  --cursor;
  return 'z';
}

double leading_decimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      i = j;
    }
  }
  return std::strtod(text.substr(start, i - start).c_str(), nullptr);
}

namespace {

// The node frequencies, the weights and, from a utreecfile, the tree, with
// their messages, and their warnings on `err`.
void read_model_files(const RunFiles& files, int ntaxa, std::FILE* err, RunInputs& in) {
  const char* program = files.program;
  // Numbers after the ones needed are not used: counted only for a warning.
  // Plain numbers in a regular file are read in one go; anything else (and
  // every error) through fscanf.
  const std::size_t nfreq =
      static_cast<std::size_t>(files.nclass) * (2 * static_cast<std::size_t>(ntaxa) - 1) * kStates;
  long long extra = 0;
  if (!read_plain_numbers(files.freqfile, nfreq, in.nodefreqs, extra)) {
    in.nodefreqs = read_node_freq_file(files.freqfile, files.nclass, ntaxa);
    extra = prep::count_remaining_numbers(files.freqfile);
  }
  prep::warn_extra_numbers(err, program, "freqfile", static_cast<long long>(in.nodefreqs.size()), extra,
                           strprintf("nclass=%i, %s taxa", files.nclass, prep::grouped(ntaxa).c_str()));
  prep::warn_root_sums(err, program, ntaxa, files.nclass, in.nodefreqs);
  in.weights = class_weights(files.wtfile, files.nclass);
  if (files.wtfile != nullptr)
    prep::warn_extra_numbers(err, program, "wtfile", files.nclass, prep::count_remaining_numbers(files.wtfile),
                             strprintf("nclass=%i", files.nclass));

  in.tree.assign(4 * static_cast<std::size_t>(ntaxa - 1), 0.0);
  in.tree_source = files.utreecfile != nullptr ? "utreecfile" : "treefile";
  if (files.utreecfile != nullptr) {
    std::vector<double> table;
    const bool plain = read_plain_numbers(files.utreecfile, in.tree.size(), table, extra);
    if (plain) {
      in.tree = std::move(table);
    } else if (read_utreec(files.utreecfile, ntaxa, in.tree.data()) != 4 * (ntaxa - 1)) {
      fail(1, "utreecfile does not have enough entries ntaxa=%i\n", ntaxa);
    }
    check_utreec(ntaxa, in.tree.data(), "utreecfile");
    if (!plain) extra = prep::count_remaining_numbers(files.utreecfile);
    prep::warn_extra_numbers(err, program, "utreecfile", 4 * (ntaxa - 1LL), extra, strprintf("ntaxa=%i", ntaxa));
  }
}

bool regular_file(std::FILE* f) {
  struct stat st;
  return f == nullptr || (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode));
}

// read_model_files on a thread of its own, its warnings kept until they are
// printed in their place after the alignment's.
class ModelFilesReader {
 public:
  ModelFilesReader(const RunFiles& files, int ntaxa, RunInputs& in) {
    err_ = ::open_memstream(&text_, &size_);
    if (err_ == nullptr) throw std::bad_alloc();
    try {
      thread_ = std::thread([this, files, ntaxa, &in] {
        try {
          read_model_files(files, ntaxa, err_, in);
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (...) {
      std::fclose(err_);
      std::free(text_);
      throw;
    }
  }
  ~ModelFilesReader() {
    if (thread_.joinable()) thread_.join();
    if (err_ != nullptr) std::fclose(err_);
    std::free(text_);
  }
  ModelFilesReader(const ModelFilesReader&) = delete;
  ModelFilesReader& operator=(const ModelFilesReader&) = delete;

  // Waits for the reading, prints its warnings on `err` and throws its error.
  void finish(std::FILE* err) {
    thread_.join();
    std::fclose(err_);
    err_ = nullptr;
    if (size_ > 0) std::fwrite(text_, 1, size_, err);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::FILE* err_ = nullptr;
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace

RunInputs read_run_inputs(const RunFiles& files, PatternStates states, int threads) {
  const char* program = files.program;
  RunInputs in;
  // The int matrix of the library's interfaces is limited to the range of int.
  const SeqHeader header =
      read_seq_header(files.seqfile, states == PatternStates::ints ? static_cast<std::size_t>(INT_MAX) : 0);
  const int ntaxa = header.ntaxa;
  const int nsite = header.nsite;
  // The numeric files are read while the alignment is, when they are
  // regular files (which cannot keep the reading waiting once the
  // alignment has failed); their messages and warnings keep their order.
  std::unique_ptr<ModelFilesReader> model_files;
  if (threads > 1 && ntaxa >= 2 && regular_file(files.freqfile) && regular_file(files.wtfile) &&
      regular_file(files.utreecfile)) {
    try {
      model_files = std::make_unique<ModelFilesReader>(files, ntaxa, in);
    } catch (const std::system_error&) {
      // No thread to be had: the files are read after the alignment.
    }
  }

  // Meanwhile one thread fewer for the alignment.
  const int alignment_threads = model_files ? std::max(1, threads - 1) : threads;
  CodedAlignment coded = read_seq_blocks(files.seqfile, header, alignment_threads);
  in.alignment.ntaxa = ntaxa;
  in.alignment.nsite = nsite;
  in.alignment.names = std::move(coded.names);
  in.codes = std::move(coded.codes);
  if (ntaxa < 2) fail(1, "seqfile: at least 2 taxa needed, the header gives %i\n", ntaxa);

  in.pattern_count.assign(static_cast<std::size_t>(nsite), 0);
  in.site_to_pattern.assign(static_cast<std::size_t>(nsite), 0);
  // The missing-data figures are counted with the columns' hashes.
  MissingCensus census;
  in.npatt = patt_freq_locs_codes(ntaxa, nsite, in.codes.data(), in.pattern_count.data(), in.site_to_pattern.data(),
                                  alignment_threads, &census);
  const std::size_t pattern_cells = static_cast<std::size_t>(ntaxa) * static_cast<std::size_t>(in.npatt);
  in.codes.release_tail(pattern_cells);
  prep::MissingData missing;
  missing.cells = static_cast<long long>(ntaxa) * nsite;
  missing.missing = census.missing;
  missing.sites_without_amino_acid = census.sites_without_amino_acid;
  missing.all_gap_sites = census.all_gap_sites;
  prep::warn_missing_data(stderr, program, "seqfile", missing);
  if (states == PatternStates::ints) {
    in.alignment.states.assign(in.codes.data(), in.codes.data() + pattern_cells);
    in.codes = CodeMatrix();
  }

  if (model_files) {
    model_files->finish(stderr);
  } else {
    read_model_files(files, ntaxa, stderr, in);
  }
  if (files.utreecfile == nullptr) read_treecsnl(files.treefile, ntaxa, in.alignment.names.data(), in.tree.data(), true);
  return in;
}

void check_run_inputs(const RunInputs& in, int nclass) {
  check_evaluation_inputs(in.alignment.ntaxa, nclass, in.nodefreqs, in.tree, in.tree_source);
}

std::vector<double> exchangeability_matrix(int smodel) {
  std::vector<double> matrix(kStates * kStates);
  fill_exchangeability(smodel, matrix.data());
  return matrix;
}

int run_lnlprof(const std::vector<std::string>& args, std::FILE* out, Engine engine) {
  if (engine == Engine::plain) return run(args, out, fmix_garp_lnld_mode0, PatternStates::codes);
  // A long evaluation says how far it is on standard error, when that is a
  // terminal.
  Progress progress(stderr, "lnlprof", ::isatty(STDERR_FILENO) == 1);
  return run(
      args, out,
      [&progress](const MixtureInputs& in, std::span<double> nodefreqs, double* pattern_lnl) {
        return fmix_garp_lnld_fast_mode0(in, nodefreqs, pattern_lnl, &progress);
      },
      PatternStates::codes);
}

int run_lnlprof(const std::vector<std::string>& args, std::FILE* out, const MixtureEvaluation& evaluation) {
  return run(args, out, evaluation, PatternStates::ints);
}

namespace {

// The run with the pattern matrix handed to `evaluation` as `states` say
// (codes: MixtureInputs::pattern_codes alone; ints: both).
int run(const std::vector<std::string>& args, std::FILE* out, const MixtureEvaluation& evaluation,
        PatternStates states) {
  Settings s = scan_options(args);
  prepare_site_files(s);
  const RunFiles files = run_files(s);
  check_run_files(files, s.smodel);

  RunInputs inputs = read_run_inputs(files, PatternStates::codes, available_cpus());
  std::vector<int> int_patterns;
  if (states == PatternStates::ints)
    int_patterns.assign(inputs.codes.data(),
                        inputs.codes.data() + static_cast<std::size_t>(inputs.alignment.ntaxa) * inputs.npatt);
  Alignment& alignment = inputs.alignment;
  const int ntaxa = alignment.ntaxa;
  const int nsite = alignment.nsite;
  const int npatt = inputs.npatt;
  std::vector<int>& pattern_count = inputs.pattern_count;
  const std::vector<int>& site_to_pattern = inputs.site_to_pattern;
  std::vector<double>& nodefreqs = inputs.nodefreqs;
  const std::vector<double>& weights = inputs.weights;
  std::vector<double>& tree = inputs.tree;
  const char* tree_source = inputs.tree_source;

  double exchange[kStates * kStates];
  fill_exchangeability(s.smodel, exchange);

  // Without -n nothing is computed: NaN marks every value as not a result.
  std::vector<double> pattern_lnl(static_cast<std::size_t>(nsite), std::numeric_limits<double>::quiet_NaN());
  double lnl = std::numeric_limits<double>::quiet_NaN();
  if (s.evaluate) {
    check_evaluation_inputs(ntaxa, s.nclass, nodefreqs, tree, tree_source);
    MixtureInputs in;
    in.nchar = kStates;
    in.ntaxa = ntaxa;
    in.npatt = npatt;
    in.patterns = int_patterns;
    in.pattern_codes = std::span<const std::uint8_t>(inputs.codes.data(), static_cast<std::size_t>(ntaxa) * npatt);
    in.pattern_count = std::span<const int>(pattern_count.data(), static_cast<std::size_t>(npatt));
    in.utreec = tree;
    in.alpha = s.alpha;
    in.nclass = s.nclass;
    in.nodefreqs = nodefreqs;
    in.weights = weights;
    in.exchange = exchange;
    in.ncatG = kRateCategories;
    lnl = evaluation(in, nodefreqs, pattern_lnl.data());
  }

  std::fprintf(out, "%.16e %.16e\n", lnl, s.alpha);
  for (double w : weights) std::fprintf(out, "%.16e ", w);
  std::fprintf(out, "\n");

  if (!s.site_files.empty()) {
    std::FILE* site_file = s.site_files.back().stream();
    if (site_file == nullptr) fail(1, "site log likelihood file not available\n");
    if (nsite > 0) {
      std::vector<double> site_lnl(static_cast<std::size_t>(nsite));
      for (int k = 0; k < nsite; ++k) site_lnl[k] = pattern_lnl[site_to_pattern[k]];
      if (std::fwrite(site_lnl.data(), sizeof(double), site_lnl.size(), site_file) != site_lnl.size())
        fail(1, "site log likelihood file: write failed\n");
    }
    for (OutputFile& f : s.site_files) {
      std::FILE* stream = f.stream();
      if (stream == nullptr || std::fflush(stream) != 0 || std::ferror(stream) != 0)
        fail(1, "site log likelihood file: write failed\n");
    }
  }

  pr_utreec(out, ntaxa, tree.data());
  if (std::fflush(out) != 0 || std::ferror(out) != 0) fail(1, "standard output: write failed\n");
  // The run has succeeded: the site files take their new contents, the
  // effective one (the leftmost -l) last, should two name the same file.
  for (OutputFile& f : s.site_files)
    if (!f.commit()) fail(1, "site log likelihood file: write failed\n");
  return 0;
}

}  // namespace

}  // namespace lnl
