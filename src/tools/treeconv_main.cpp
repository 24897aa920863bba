#include <cstdio>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/output_file.hpp"
#include "tools/treeconv.hpp"

int main(int argc, char** argv) {
  lnl::open_standard_descriptors();
  return lnl::run_main("treeconv", [&] {
    lnl::run_treeconv(std::vector<std::string>(argv + 1, argv + argc), stdin, stdout);
    return 0;
  });
}
