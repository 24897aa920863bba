/*
 * Moves the tree table between text and doubles and tests its structure for the code that recurses
 * over it. Reading stores numbers without judging them, so a table from a file needs its count
 * compared first and then check_utreec. Writing and checking both truncate child fields toward
 * zero, so they agree on the node meant.
 */
#include "formats/utreec.hpp"

#include <climits>
#include <cmath>
#include <vector>

#include "support/error.hpp"

namespace lnl {

// The bounds lie one beyond int's and are exclusive, since INT_MAX + 0.5 still truncates into
// range; casting anything further out would be undefined.
int utreec_child(double value) {
  // NaN fails both comparisons.
  if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0)) return -1;
  return static_cast<int>(value);
}

void write_utreec(std::FILE* stream, int ntaxa, const double* table, const char* row_format) {
  for (int r = 0; r < ntaxa - 1; ++r) {
    const double* row = table + 4 * static_cast<std::size_t>(r);
    std::fprintf(stream, row_format, utreec_child(row[0]), utreec_child(row[1]), row[2], row[3]);
  }
}

void pr_utreec(std::FILE* stream, int ntaxa, const double* table) {
  write_utreec(stream, ntaxa, table, kUtreecRowFormat);
}

int read_utreec(std::FILE* stream, int ntaxa, double* table) {
  if (ntaxa < 2) return 0;
  const long long needed = 4LL * (ntaxa - 1);
  long long count = 0;
  while (count < needed && std::fscanf(stream, "%lf", table + count) == 1) ++count;
  return static_cast<int>(count);
}

void check_utreec(int ntaxa, const double* table, const char* source) {
  if (ntaxa < 2) return;
  const int last_node = 2 * ntaxa - 3;  // the highest non-root node
  // Row that lists each node, -1 while none does.
  std::vector<int> parent_row(static_cast<std::size_t>(last_node) + 1, -1);
  for (int r = 0; r < ntaxa - 1; ++r) {
    for (int f = 0; f < 2; ++f) {
      const double field = table[4 * static_cast<std::size_t>(r) + static_cast<std::size_t>(f)];
      const double whole = std::trunc(field);
      // Written as a negated range so that NaN is refused too.
      if (!(whole >= 0.0 && whole <= static_cast<double>(last_node)))
        fail(1, "%s: row %i: child %g is not a node number between 0 and %i\n", source, r, field, last_node);
      const int child = static_cast<int>(whole);
      // Internal node ntaxa + k is described by row k, so k must be below r: with 4 taxa, row 1
      // may list node 4 but not 5.
      if (child >= ntaxa && child - ntaxa >= r)
        fail(1, "%s: row %i: internal child %i is not described by an earlier row\n", source, r, child);
      int& seen = parent_row[static_cast<std::size_t>(child)];
      if (seen >= 0) fail(1, "%s: row %i: node %i is already a child in row %i\n", source, r, child, seen);
      seen = r;
    }
  }
  // ntaxa - 1 rows list 2*ntaxa - 2 children, all distinct non-root nodes by
  // now, so every non-root node is listed exactly once.
}

}  // namespace lnl
