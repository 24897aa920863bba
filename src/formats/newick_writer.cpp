// Newick text of a utreec table.
#include "formats/newick_writer.hpp"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/utreec.hpp"

namespace lnl {

namespace {

// Which of a row's children (0 or 1) is written first: of two internal
// children the one with the larger number, otherwise the row's first.
int first_child(int ntaxa, const double* row) {
  const int a = utreec_child(row[0]), b = utreec_child(row[1]);
  return a >= ntaxa && b >= ntaxa && a < b ? 1 : 0;
}

}  // namespace

std::string utreec_newick(int ntaxa, const double* table, const char* names) {
  std::string out;
  if (ntaxa < 2) return out;
  const auto tip_name = [&](int v) {
    const char* name = names + static_cast<std::size_t>(v) * kNameStride;
    std::size_t len = strnlen(name, kNameLength);
    while (len > 0 && name[len - 1] == ' ') --len;
    out.append(name, len);
  };
  const auto length = [&](double b) {
    char buf[40];
    std::snprintf(buf, sizeof buf, ":%.17g", b);
    out += buf;
  };
  // Iterative walk (a caterpillar may be as deep as the tree is wide): a
  // frame is an internal row and how many of its children are written.
  std::vector<std::pair<int, int>> stack;
  stack.emplace_back(ntaxa - 2, 0);
  out += '(';
  while (!stack.empty()) {
    auto& [row, done] = stack.back();
    const double* r = table + 4 * static_cast<std::size_t>(row);
    if (done == 2) {
      out += ')';
      stack.pop_back();
      if (!stack.empty()) {
        const auto& [parent, pdone] = stack.back();
        const double* p = table + 4 * static_cast<std::size_t>(parent);
        const int first = first_child(ntaxa, p);
        length(p[2 + (pdone == 1 ? first : 1 - first)]);
      }
      continue;
    }
    if (done == 1) out += ',';
    const int first = first_child(ntaxa, r);
    const int side = done == 0 ? first : 1 - first;
    const int child = utreec_child(r[side]);
    ++done;
    if (child < ntaxa) {
      tip_name(child);
      length(r[2 + side]);
    } else {
      out += '(';
      stack.emplace_back(child - ntaxa, 0);
    }
  }
  out += ";\n";
  return out;
}

}  // namespace lnl
