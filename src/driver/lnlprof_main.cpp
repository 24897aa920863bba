// lnlprof: log-likelihood of a protein alignment under a non-stationary
// profile mixture on a fixed rooted tree.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "support/error.hpp"
#include "support/output_file.hpp"

int main(int argc, char** argv) {
  lnl::open_standard_descriptors();
  return lnl::run_main("lnlprof", [&] { return lnl::run_lnlprof(std::vector<std::string>(argv, argv + argc), stdout); });
}
