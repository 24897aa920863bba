#include "tools/treeconv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "formats/newick.hpp"
#include "formats/utreec.hpp"
#include "support/error.hpp"
#include "support/output_file.hpp"
#include "tools/output_check.hpp"

namespace lnl {

namespace {

// Bytes per names-table entry: 10 characters and a zero byte.
constexpr int kNameSize = 11;
constexpr int kNameLength = 10;
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// True when the output file is the regular file that `other` reads.
bool same_file(const OutputFile& output, std::FILE* other) {
  struct stat a, b;
  return output.existing(a) && ::fstat(fileno(other), &b) == 0 && S_ISREG(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void print_quoted(std::FILE* out, const char* text) { std::fprintf(out, "\"%s\"\n", text); }

void print_names(std::FILE* out, int ntaxa, const std::vector<char>& names) {
  for (int i = 0; i < ntaxa; ++i) print_quoted(out, names.data() + kNameSize * i);
}

}  // namespace

std::vector<char> read_header_names(std::FILE* in, int& ntaxa) {
  int nsite = 0;
  if (std::fscanf(in, "%i %i", &ntaxa, &nsite) != 2) fail(1, "sequence file should start with ntaxa nsite\n");
  int c;
  while ((c = std::getc(in)) != '\n')
    if (c == EOF) fail(1, "standard input ends before the line feed of the sequence file header\n");

  // Grown name by name, so that a header announcing more taxa than the input
  // holds fails on the input rather than on the allocation.
  std::vector<char> names;
  for (int i = 0; i < ntaxa; ++i) {
    names.resize(static_cast<std::size_t>(kNameSize) * (i + 1), '\0');
    char* name = names.data() + kNameSize * i;
    for (int j = 0; j < kNameLength; ++j) {
      if ((c = std::getc(in)) == EOF) fail(1, "standard input ends inside the name of taxon %i of %i\n", i + 1, ntaxa);
      name[j] = static_cast<char>(c);
    }
    while ((c = std::getc(in)) != '\n' && c != EOF) {
    }
  }
  return names;
}

void run_treeconv(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  // With fewer arguments the tree file would be taken for the output file.
  if (args.size() < 3) fail(1, "treeconv needs three arguments: treefile outfile ntaxa\n");
  const std::string& ntaxa_text = args[args.size() - 1];
  const std::string& out_path = args[args.size() - 2];
  const std::string& tree_path = args[args.size() - 3];
  const long ntaxa_arg = std::strtol(ntaxa_text.c_str(), nullptr, 10);

  // An existing output file keeps its contents until the run has succeeded.
  OutputFile output;
  if (!output.open(out_path)) fail(1, "outfile %s cannot be opened for writing\n", out_path.c_str());
  FilePtr tree(std::fopen(tree_path.c_str(), "r"));
  if (!tree) fail(1, "treefile not available\n");
  if (same_file(output, tree.get())) fail(1, "outfile %s is the treefile itself\n", out_path.c_str());
  const bool header_mode = ntaxa_arg <= 0;
  // In header mode the names come from standard input, which must not be
  // the file about to be replaced.
  if (header_mode && same_file(output, in)) fail(1, "outfile %s is the standard input itself\n", out_path.c_str());
  std::FILE* table_out = output.stream();
  if (table_out == nullptr) fail(1, "outfile %s cannot be opened for writing\n", out_path.c_str());


  int ntaxa = 0;
  std::vector<char> names;
  // A tree of B bytes holds fewer than B tips: this bounds what a mistyped
  // ntaxa makes the program allocate and print.  The size of a regular file
  // is known beforehand; from a pipe or a device the tree text is read
  // first, and a fault in it is reported after the names, as from a file.
  bool text_read = false;
  std::string text;
  long stored = 0;
  if (header_mode) {
    names = read_header_names(in, ntaxa);
  } else {
    struct stat st;
    if (::fstat(fileno(tree.get()), &st) == 0 && S_ISREG(st.st_mode)) {
      if (ntaxa_arg >= st.st_size)
        fail(1, "treefile: a tree file of %lld bytes cannot hold ntaxa=%s tips\n", static_cast<long long>(st.st_size),
             ntaxa_text.c_str());
    } else {
      stored = read_tree(tree.get(), text);
      text_read = true;
      if (ntaxa_arg > static_cast<long long>(text.size()))
        fail(1, "treefile: a tree text of %zu characters cannot hold ntaxa=%s tips\n", text.size(), ntaxa_text.c_str());
    }
    ntaxa = static_cast<int>(ntaxa_arg);
    names.assign(static_cast<std::size_t>(kNameSize) * ntaxa, '\0');
  }
  print_names(out, ntaxa, names);

  std::vector<std::string> labels;
  if (ntaxa >= 2) {
    if (!text_read) stored = read_tree(tree.get(), text);
    check_tree_read(stored);
    std::vector<double> table(4 * static_cast<std::size_t>(ntaxa - 1));
    labels = treecs(ntaxa, text, names.data(), table.data(), header_mode);
    pr_utreec(table_out, ntaxa, table.data());
  }
  if (std::fflush(table_out) != 0 || std::ferror(table_out) != 0)
    fail(1, "outfile %s could not be written\n", out_path.c_str());

  print_names(out, ntaxa, names);
  for (const std::string& label : labels) print_quoted(out, label.c_str());
  check_written(out, "standard output");
  if (!output.commit()) fail(1, "outfile %s could not be written\n", out_path.c_str());
}

}  // namespace lnl
