#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "tools/treeconv.hpp"

int main(int argc, char** argv) {
  try {
    lnl::run_treeconv(std::vector<std::string>(argv + 1, argv + argc), stdin, stdout);
    return 0;
  } catch (const lnl::Error& e) {
    return lnl::report(e, stdout);
  } catch (const std::bad_alloc&) {
    return lnl::report(lnl::Error(1, "treeconv: not enough memory for this input\n"), stdout);
  }
}
