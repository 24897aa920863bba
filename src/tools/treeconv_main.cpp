/*
 * Answers a lone --help or --version on standard output and passes other command lines to
 * run_treeconv, called inside run_main. Each path supplies the exit status.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/output_file.hpp"
#include "tools/treeconv.hpp"

int main(int argc, char** argv) {
  // Has to precede run_treeconv, which opens files: a new file takes the lowest free descriptor,
  // so with standard output closed it could become descriptor 1 and receive the printed names.
  lnl::open_standard_descriptors();
  // A lone --help or --version; with more arguments they are file names.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs("usage: treeconv treefile outfile ntaxa\n"
               "  Converts the first Newick tree of treefile into a tree table (outfile) and prints the names\n"
               "  and the internal-node labels.  ntaxa <= 0: header mode, the taxon names are read from the\n"
               "  header of a sequence file on standard input; ntaxa > 0: the names are collected from the tree.\n"
               "man treeconv describes every argument, output and message.\n",
               stdout);
    return lnl::printed_text_status("treeconv", stdout);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("treeconv " LNL_VERSION);
    return lnl::printed_text_status("treeconv", stdout);
  }
  return lnl::run_main("treeconv", [&] {
    lnl::run_treeconv(std::vector<std::string>(argv + 1, argv + argc), stdin, stdout);
    return 0;
  });
}
