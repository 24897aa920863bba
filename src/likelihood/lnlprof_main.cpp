// lnlprof: log-likelihood of a protein alignment under a non-stationary
// profile mixture on a fixed rooted tree.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "likelihood/driver.hpp"
#include "support/error.hpp"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv, argv + argc);
    return lnl::run_lnlprof(args, stdout);
  } catch (const lnl::Error& e) {
    return lnl::report(e, stdout);
  } catch (const std::bad_alloc&) {
    return lnl::report(lnl::Error(1, "lnlprof: not enough memory for this input\n"), stdout);
  }
}
