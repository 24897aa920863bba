/*
 * Runs four command-line programs: one converts alignments or renames tree tips, one prints nodes
 * and common ancestors, one writes class compositions with weights, and one joins per-site values
 * of several files. Each run function follows the same path: read and check options and inputs,
 * open an Output, write, call finish, then report on err. Faults leave through fail, so that order
 * keeps an output file untouched when an input is bad. read_tree, taxa_given and clade_of are
 * shared by run_lnlnodes and run_lnlfreqs, which both need a tree and a set of taxa.
 */
#include "prep/programs.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "formats/alignment.hpp"
#include "prep/compositions.hpp"
#include "prep/input_checks.hpp"
#include "prep/names.hpp"
#include "prep/nodes.hpp"
#include "prep/sequences.hpp"
#include "prep/site_files.hpp"
#include "support/error.hpp"

namespace lnl::prep {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_input(const char* program, const std::string& path) {
  File f(std::fopen(path.c_str(), "r"));
  if (!f) fail(1, "%s: %s cannot be read\n", program, path.c_str());
  return f;
}

// The file a program writes, or `fallback` (standard output) without a path.
// Opened only once every input has been read, so that a failed run leaves an
// existing file as it was.
class Output {
 public:
  // Mode "w" empties an existing file at once, so construct this after the checks of the input.
  // program is kept as a bare pointer and must outlive the object; the callers pass literals.
  Output(const char* program, const std::string& path, std::FILE* fallback) : program_(program), path_(path) {
    if (path.empty()) {
      stream_ = fallback;
    } else {
      file_.reset(std::fopen(path.c_str(), "w"));
      if (!file_) fail(1, "%s: %s cannot be written\n", program, path.c_str());
      stream_ = file_.get();
    }
  }
  std::FILE* get() const { return stream_; }
  // Must be called after the last write: the destructor closes the file but reports nothing.
  // Buffered data may fail only when flushed or closed, so both results count, and ferror catches
  // writes that failed earlier.
  void finish() {
    const bool failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
    if (file_) {
      // Released first, so that the file is closed only once, also when fail throws.
      std::FILE* f = file_.release();
      if (std::fclose(f) != 0 || failed) fail(1, "%s: %s could not be written\n", program_, path_.c_str());
    } else if (failed) {
      fail(1, "%s: standard output could not be written\n", program_);
    }
  }

 private:
  const char* program_;
  std::string path_;
  File file_;
  std::FILE* stream_ = nullptr;
};

// Compares with format_name, so the words accepted here are the ones printed in reports; "auto"
// matches the first entry.
SeqFormat format_named(const std::string& name) {
  for (SeqFormat f : {SeqFormat::automatic, SeqFormat::fasta, SeqFormat::phylip, SeqFormat::strict, SeqFormat::nexus,
                      SeqFormat::clustal, SeqFormat::stockholm})
    if (name == format_name(f)) return f;
  fail(1, "alnconv: unknown input format %s\n", name.c_str());
}

// The state codes lnlprof gives the characters of `seqs`.
MissingData missing_in(const std::vector<std::string>& seqs) {
  const int ntaxa = static_cast<int>(seqs.size());
  const int nsite = static_cast<int>(seqs[0].size());
  // Filled taxon by taxon: the state of taxon t at site s lies at t * nsite + s, which holds only
  // because all rows have the length of seqs[0].
  std::vector<int> states;
  states.reserve(static_cast<std::size_t>(ntaxa) * nsite);
  for (const std::string& s : seqs)
    for (char c : s) states.push_back(aa_state_code(static_cast<unsigned char>(c)));
  return missing_data(ntaxa, nsite, states);
}

int alnconv_tree(const AlnconvOptions& o, std::FILE* out, std::FILE* err) {
  if (o.map.empty()) fail(1, "alnconv: --tree needs --map, the name map written with the alignment\n");
  const NameMap map = parse_name_map(read_text_file("alnconv", o.map), o.map);
  int renamed = 0;
  const std::string tree = rename_tree_tips(read_text_file("alnconv", o.input), map, o.original_names, renamed);
  Output output("alnconv", o.output, out);
  std::fputs(tree.c_str(), output.get());
  output.finish();
  std::fprintf(err, "alnconv: %d tip names replaced\n", renamed);
  return 0;
}

}  // namespace

int run_alnconv(const AlnconvOptions& o, std::FILE* out, std::FILE* err) {
  // Tree input leaves before the format options are looked at, so from and to have no effect on
  // it.
  if (o.tree) return alnconv_tree(o, out, err);
  if (o.to != "strict" && o.to != "fasta") fail(1, "alnconv: unknown output format %s\n", o.to.c_str());
  const SeqFormat from = format_named(o.from);
  const std::string text = read_text_file("alnconv", o.input);
  const SeqFormat format = from == SeqFormat::automatic ? detect_format(text) : from;
  SeqSet set = parse_alignment(text, format);
  // seqs[0] exists: the parsers throw when they find no sequence, PHYLIP by asking for at least 1
  // taxon in the header.
  const std::size_t nsite = set.seqs[0].size();
  if (nsite == 0) fail(1, "alignment: the sequences hold no sites\n");

  if (o.to == "strict") {
    // Both columns keep the order of set.names, so entry t pairs the short and the original name
    // of taxon t.
    const NameMap map{short_names(set.names), set.names};
    int changed = 0;
    for (std::size_t t = 0; t < set.names.size(); ++t) changed += map.short_names[t] != set.names[t];
    if (!o.map.empty()) {
      // The map is written and closed first, so a failure here stops the run before the alignment
      // file is opened.
      Output map_file("alnconv", o.map, out);
      write_name_map(map_file.get(), map);
      map_file.finish();
    }
    Output output("alnconv", o.output, out);
    write_strict(output.get(), map.short_names, set.seqs);
    output.finish();
    std::fprintf(err, "alnconv: %zu taxa, %zu sites read as %s; %d of the names shortened or changed%s\n",
                 set.names.size(), nsite, format_name(format), changed,
                 changed > 0 && o.map.empty() ? " (--map writes the map)" : "");
  } else {
    std::vector<std::string> names = set.names;
    if (!o.map.empty()) {
      const NameMap map = parse_name_map(read_text_file("alnconv", o.map), o.map);
      for (std::string& name : names) {
        // A linear search over the short names; k then picks the partner in originals. Without a
        // map the names pass unchanged, but with one every taxon must be in it.
        std::size_t k = 0;
        while (k < map.short_names.size() && map.short_names[k] != name) ++k;
        if (k == map.short_names.size())
          fail(1, "alnconv: taxon %s is not a short name of the map %s\n", name.c_str(), o.map.c_str());
        name = map.originals[k];
      }
    }
    Output output("alnconv", o.output, out);
    write_fasta(output.get(), names, set.seqs);
    output.finish();
    std::fprintf(err, "alnconv: %zu taxa, %zu sites read as %s\n", set.names.size(), nsite, format_name(format));
  }
  warn_missing_data(err, "alnconv", "alignment", missing_in(set.seqs));
  return 0;
}

namespace {

// The shortest "%.*g" text that reads back as x.
std::string shortest(double x) {
  // Tries 1 to 16 digits until strtod gives x again: 0.25 fails as "0.2" and succeeds as "0.25",
  // 1.0 becomes "1". 17 digits are enough for every finite double, so the last return needs no
  // test.
  for (int digits = 1; digits < 17; ++digits) {
    const std::string text = strprintf("%.*g", digits, x);
    if (std::strtod(text.c_str(), nullptr) == x) return text;
  }
  return strprintf("%.17g", x);
}

// The tree of lnlnodes and lnlfreqs with the names of its taxa.
NodeMap read_tree(const char* program, const std::string& seqfile, const std::string& names_file,
                  const std::string& treefile, const std::string& utreecfile) {
  // Equal emptiness means that both or neither were given; either is an error.
  if (treefile.empty() == utreecfile.empty()) fail(1, "%s: give either -t treefile or -u utreecfile\n", program);
  if (seqfile.empty() == names_file.empty()) fail(1, "%s: give either -i seqfile or --names file\n", program);
  // The names come first because both tree readers need the number of taxa, and their order fixes
  // the tip numbers 0 to ntaxa - 1.
  int ntaxa = 0;
  std::vector<char> names;
  if (!seqfile.empty()) {
    File f = open_input(program, seqfile);
    names = alignment_names(f.get(), ntaxa);
  } else {
    const std::vector<std::string> list = parse_name_list(read_text_file(program, names_file));
    ntaxa = static_cast<int>(list.size());
    if (ntaxa < 2) fail(1, "%s: %s holds %d names; at least 2 needed\n", program, names_file.c_str(), ntaxa);
    names = names_table(list);
  }
  if (!treefile.empty()) {
    File f = open_input(program, treefile);
    return node_map_from_newick(f.get(), ntaxa, names);
  }
  File f = open_input(program, utreecfile);
  return node_map_from_table(f.get(), ntaxa, names, "utreecfile");
}

std::vector<std::string> taxa_given(const char* program, const std::vector<std::string>& names,
                                    const std::string& file) {
  // Names from the command line come first, then those of the file. Repeats are kept here and
  // rejected later by tips_named.
  std::vector<std::string> all = names;
  if (!file.empty())
    for (std::string& n : parse_name_list(read_text_file(program, file))) all.push_back(std::move(n));
  return all;
}

// The MRCA of the taxa, and a note of the size of its clade.
int clade_of(const char* program, const NodeMap& tree, const std::vector<std::string>& names, std::string& note) {
  // tips_named throws on an empty list, so mrca gets at least the one tip it needs. For a single
  // taxon m is the tip itself, with 1 tip below it.
  const std::vector<int> tips = tree.tips_named(names);
  const int m = tree.mrca(tips);
  // Appended, not assigned: run_lnlfreqs collects one note for each clade class.
  note += strprintf("%s: node %d, the most recent common ancestor of the %zu taxa given, has %zu tips below it\n",
                    program, m, tips.size(), tree.tips_below(m).size());
  return m;
}

}  // namespace

int run_lnlnodes(const LnlnodesOptions& o, std::FILE* out, std::FILE* err) {
  const NodeMap tree = read_tree("lnlnodes", o.seqfile, o.names, o.treefile, o.utreecfile);
  const std::vector<std::string> taxa = taxa_given("lnlnodes", o.mrca, o.mrca_file);
  Output output("lnlnodes", "", out);
  std::string note;
  if (taxa.empty()) {
    if (o.clade) fail(1, "lnlnodes: --clade needs the taxa of --mrca or --mrca-file\n");
    print_node_table(output.get(), tree);
  } else {
    const int m = clade_of("lnlnodes", tree, taxa, note);
    if (o.clade) {
      const std::vector<int> nodes = tree.clade(m);
      for (std::size_t k = 0; k < nodes.size(); ++k) std::fprintf(output.get(), "%s%d", k ? " " : "", nodes[k]);
      std::fputc('\n', output.get());
    } else {
      std::fprintf(output.get(), "%d\n", m);
    }
  }
  output.finish();
  std::fputs(note.c_str(), err);
  return 0;
}

int run_lnlfreqs(const LnlfreqsOptions& o, std::FILE* out, std::FILE* err) {
  if (o.seqfile.empty()) fail(1, "lnlfreqs: -i seqfile needed\n");
  // The negated comparison also rejects NaN, for which >= is false; isfinite then rejects
  // infinity.
  if (!(o.pseudocount >= 0.0) || !std::isfinite(o.pseudocount))
    fail(1, "lnlfreqs: the pseudocount must be finite and not negative\n");
  const NodeMap tree = read_tree("lnlfreqs", o.seqfile, "", o.treefile, o.utreecfile);
  // Opened again from the start, since read_tree kept only the names; the counts need the states
  // of all sites.
  File seq = open_input("lnlfreqs", o.seqfile);
  const Alignment alignment = read_seq(seq.get());
  const std::vector<Counts> counts = taxon_counts(alignment.ntaxa, alignment.nsite, alignment.states);

  const std::vector<std::string> designs = o.classes.empty() ? std::vector<std::string>{"flat"} : o.classes;
  std::vector<ClassFreqs> classes;
  std::string summary, note;
  for (const std::string& design : designs) {
    // Number of the first class this design adds, counted from 0. "flat" followed by "profiles"
    // with 3 entries gives class 0 and classes 1 to 3, and so needs 4 weights if any are given.
    const std::size_t c = classes.size();
    if (design == "flat") {
      classes.push_back(flat_class(tree, counts, o.pseudocount));
      summary += strprintf("  class %zu: every node the composition of all %d sequences\n", c, tree.ntaxa());
    } else if (design == "below") {
      classes.push_back(below_class(tree, counts, o.pseudocount));
      summary += strprintf("  class %zu: every node the composition of the sequences below it\n", c);
    } else if (design == "clade") {
      const std::vector<std::string> taxa = taxa_given("lnlfreqs", o.taxa, o.taxa_file);
      if (taxa.empty()) fail(1, "lnlfreqs: a clade class needs its taxa: --taxa or --taxa-file\n");
      const int m = clade_of("lnlfreqs", tree, taxa, note);
      classes.push_back(clade_class(tree, counts, o.pseudocount, m));
      summary += strprintf("  class %zu: the %zu nodes of the clade of node %d the composition of its %zu sequences, "
                           "the other nodes that of the other sequences\n",
                           c, tree.clade(m).size(), m, tree.tips_below(m).size());
    } else if (design == "profiles") {
      if (o.profiles.empty()) fail(1, "lnlfreqs: a profiles class needs --profiles file\n");
      const std::vector<Profile> profiles = parse_profiles(read_text_file("lnlfreqs", o.profiles), o.profiles);
      for (const Profile& p : profiles) classes.push_back(profile_class(tree, p));
      summary += strprintf("  classes %zu to %zu: every node one profile of %s\n", c, classes.size() - 1,
                           o.profiles.c_str());
    } else {
      fail(1, "lnlfreqs: unknown class design %s: flat, clade, below or profiles\n", design.c_str());
    }
  }
  // Checked, like the weights below, before any output is opened.
  check_positive(classes, tree.root());
  const std::size_t nclass = classes.size();
  // Compared with the classes built, not the designs named, as one profiles design can add
  // several.
  if (!o.weights.empty() && o.weights.size() != nclass)
    fail(1, "lnlfreqs: %zu weights given for %zu classes\n", o.weights.size(), nclass);
  for (double w : o.weights)
    if (!std::isfinite(w) || w < 0.0) fail(1, "lnlfreqs: the weights must be finite and not negative\n");

  Output freqs("lnlfreqs", o.output, out);
  write_freqs(freqs.get(), classes);
  freqs.finish();
  if (!o.wtfile.empty()) {
    Output weights("lnlfreqs", o.wtfile, out);
    for (std::size_t c = 0; c < nclass; ++c)
      std::fprintf(weights.get(), "%s%s", c ? " " : "", shortest(o.weights.empty() ? 1.0 : o.weights[c]).c_str());
    std::fputc('\n', weights.get());
    weights.finish();
  }
  std::fprintf(err, "%slnlfreqs: %zu %s of %d nodes (lnlprof -c %zu), pseudocount %g:\n%s", note.c_str(), nclass,
               nclass == 1 ? "class" : "classes", tree.nnode(), nclass, o.pseudocount, summary.c_str());
  return 0;
}

int run_lnlsites(const LnlsitesOptions& o, std::FILE* out, std::FILE* err) {
  if (o.format != "table" && o.format != "puzzle")
    fail(1, "lnlsites: unknown layout %s: table or puzzle\n", o.format.c_str());
  if (!o.labels.empty() && o.labels.size() != o.files.size())
    fail(1, "lnlsites: %zu labels given for %zu files\n", o.labels.size(), o.files.size());
  std::vector<SiteColumn> columns;
  for (std::size_t k = 0; k < o.files.size(); ++k) {
    std::string label = !o.labels.empty() ? o.labels[k] : o.format == "table" ? o.files[k] : strprintf("tree%zu", k + 1);
    // A tab or newline in a label becomes "_" in both layouts, a blank only for puzzle: "my tree"
    // stays as it is in a table and turns into "my_tree" for puzzle.
    for (char& c : label)
      if (c == '\t' || c == '\n' || (o.format == "puzzle" && c == ' ')) c = '_';
    columns.push_back({label, read_site_file(o.files[k])});
  }
  check_same_sites(columns);
  Output output("lnlsites", o.output, out);
  if (o.format == "table")
    write_site_table(output.get(), columns);
  else
    write_puzzle_sites(output.get(), columns);
  output.finish();

  std::string totals;
  for (const SiteColumn& c : columns) {
    // One NaN makes the whole total NaN, so a separate flag records it for a warning about the
    // file; the run still succeeds.
    double sum = 0.0;
    bool nan = false;
    for (double x : c.lnl) {
      sum = sum + x;
      nan = nan || std::isnan(x);
    }
    // c is a reference into columns, so its address gives its index and with it the file name,
    // which the label may no longer show.
    if (nan)
      std::fprintf(err, "lnlsites: warning: %s holds NaN values: was it written by lnlprof without -n?\n",
                   o.files[static_cast<std::size_t>(&c - columns.data())].c_str());
    totals += strprintf(" %.6f", sum);
  }
  std::fprintf(err, "lnlsites: %zu %s of %zu sites; totals%s\n", columns.size(), columns.size() == 1 ? "file" : "files",
               columns[0].lnl.size(), totals.c_str());
  return 0;
}

}  // namespace lnl::prep
