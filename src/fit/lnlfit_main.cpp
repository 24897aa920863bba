// lnlfit: maximum-likelihood branch lengths, gamma shape and class weights of
// a non-stationary profile mixture on a fixed rooted tree.
#include <cstdio>
#include <string>
#include <vector>

#include "fit/fit_driver.hpp"
#include "support/error.hpp"
#include "support/output_file.hpp"

int main(int argc, char** argv) {
  lnl::open_standard_descriptors();  // before any file is opened
  return lnl::run_main("lnlfit",
                       [&] { return lnl::run_lnlfit(std::vector<std::string>(argv, argv + argc), stdout, stderr); });
}
