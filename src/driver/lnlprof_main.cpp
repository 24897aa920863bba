// lnlprof: log-likelihood of a protein alignment under a non-stationary
// profile mixture on a fixed rooted tree.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "support/error.hpp"
#include "support/output_file.hpp"
#include "support/parallel.hpp"

namespace {

// Adjacent literals join into one string, so each line of the text carries its own \n. Only --help
// prints it, and nothing ties it to the option scanner: an option changed there must be changed
// here by hand.
constexpr const char* kUsage =
    "usage: lnlprof -i seqfile (-t treefile | -u utreecfile) -f freqfile -c nclass [-w wtfile] [-a alpha]\n"
    "               [-s 9|5|6] [-n] [-l sitefile]\n"
    "  -i seqfile     the alignment (header \"ntaxa nsite\", 10-character names)\n"
    "  -t treefile    the tree as Newick (tips matched to the alignment's names)\n"
    "  -u utreecfile  or the tree as a tree table (treeconv, reroot)\n"
    "  -f freqfile    nclass x (2 ntaxa - 1) x 20 node frequencies (ARNDCQEGHILKMFPSTWYV)\n"
    "  -c nclass      the number of mixture classes\n"
    "  -w wtfile      nclass class weights (default: 1/nclass each)\n"
    "  -a alpha       gamma shape of the 4 rate categories (default 1)\n"
    "  -s model       9 = LG (default), 5 = JTT, 6 = WAG\n"
    "  -n             evaluate the log-likelihood\n"
    "  -l sitefile    write the site log-likelihoods as raw 8-byte doubles\n"
    "  --help, --version\n"
    "Options are read from the last argument to the first; a value that starts with - must be attached (-a-0.5).\n"
    "man lnlprof describes every option, file and message.\n";

}  // namespace

// Scans the arguments from the left and stops at the first match, so "--version --help" prints the
// version alone, and "-n --help" prints the usage without starting a run.
int main(int argc, char** argv) {
  lnl::open_standard_descriptors();
  lnl::keep_freed_memory();
  // --help and --version are whole arguments that the option scanner would
  // refuse ("Option - not available"), so they can be answered first.
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--help") == 0) {
      std::fputs(kUsage, stdout);
      // The exit status is taken after the text has been written, from printed_text_status rather
      // than a fixed 0.
      return lnl::printed_text_status("lnlprof", stdout);
    }
    if (std::strcmp(argv[k], "--version") == 0) {
      std::puts("lnlprof " LNL_VERSION);
      return lnl::printed_text_status("lnlprof", stdout);
    }
  }
  // The copy includes argv[0], since run_lnlprof expects the program name in args[0]. The run is
  // passed as a lambda so that run_main makes the call, and an lnl::Error is thrown inside it.
  return lnl::run_main("lnlprof", [&] { return lnl::run_lnlprof(std::vector<std::string>(argv, argv + argc), stdout); });
}
