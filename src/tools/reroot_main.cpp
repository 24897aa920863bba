/*
 * Answers a lone --help or --version on standard output and hands other command lines to
 * run_reroot, called inside run_main. Each path supplies the exit status.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/output_file.hpp"
#include "tools/reroot.hpp"

int main(int argc, char** argv) {
  lnl::open_standard_descriptors();
  // A lone --help or --version; with more arguments they are ordinary words.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs("usage: reroot node ntaxa < table > newtable\n"
               "  Puts the root of the tree table on standard input in the middle of the branch above node\n"
               "  (0 to 2 ntaxa - 3) and prints the new table.\n"
               "man reroot describes every argument, output and message.\n",
               stdout);
    return lnl::printed_text_status("reroot", stdout);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    // LNL_VERSION has to be a string literal, as it is joined to the text at compile time.
    std::puts("reroot " LNL_VERSION);
    return lnl::printed_text_status("reroot", stdout);
  }
  return lnl::run_main("reroot", [&] {
    // Leaves out the program name, so no arguments give an empty vector, which run_reroot refuses.
    lnl::run_reroot(std::vector<std::string>(argv + 1, argv + argc), stdin, stdout);
    return 0;
  });
}
