#include "tools/reroot.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "formats/utreec.hpp"
#include "support/error.hpp"
#include "tools/output_check.hpp"

namespace lnl {

namespace {

// Largest ntaxa accepted, so that 4*(ntaxa - 1) and every node number fit in int.
constexpr long kMaxTaxa = INT_MAX / 4;

int child(const double* table, int row, int field) { return utreec_child(table[4 * row + field]); }

// An argument as strtol reads it in base 10: its leading decimal number,
// 0 when there is none; values beyond long saturate and fail the range checks.
long parse_long(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

ParentRecord find_parent(int ntaxa, const double* table, int node) {
  for (int r = std::max(0, node - ntaxa + 1); r < ntaxa - 1; ++r) {
    if (child(table, r, 0) == node) return {ntaxa + r, table[4 * r + 2], child(table, r, 1), table[4 * r + 3]};
    if (child(table, r, 1) == node) return {ntaxa + r, table[4 * r + 3], child(table, r, 0), table[4 * r + 2]};
  }
  fail(1, "node %i is the child of no row of the utreec table\n", node);
}

void reroot_table(int ntaxa, int node, const double* old_table, double* new_table) {
  const int nrows = ntaxa - 1;
  const int root = 2 * ntaxa - 2;
  ParentRecord rec = find_parent(ntaxa, old_table, node);

  if (rec.parent == root) {
    // The root already sits on the path between node and its sibling: only
    // move it to the middle of that path.
    std::copy(old_table, old_table + 4 * nrows, new_table);
    const double half = (rec.length + rec.sibling_length) / 2;
    new_table[4 * (nrows - 1) + 2] = half;
    new_table[4 * (nrows - 1) + 3] = half;
  } else {
    double* top = new_table + 4 * (nrows - 1);
    top[0] = node;
    top[1] = 2 * ntaxa - 3;  // the new number of the old parent of node
    top[2] = rec.length / 2;
    top[3] = rec.length / 2;

    // One chain row per old node on the path from the parent up to the old
    // root (excluded); the old root's two branches merge into one edge.
    int row = nrows - 2;
    for (;;) {
      if (row < 0) fail(1, "utreec table: the path from node %i to the root is longer than the table\n", node);
      double* r = new_table + 4 * row;
      r[0] = rec.sibling;
      r[2] = rec.sibling_length;
      r[1] = ntaxa + row - 1;
      const ParentRecord up = find_parent(ntaxa, old_table, rec.parent);
      r[3] = up.length;
      if (up.parent == root) {
        r[1] = up.sibling;
        r[3] = up.length + up.sibling_length;
        break;
      }
      rec = up;
      --row;
    }
    const int last_chain = row;

    // Copy the subtrees hanging off the path, each old internal node into
    // the next free row below the rows that refer to it.
    int next = last_chain - 1;
    auto adopt = [&](int at, int field) {
      const int old_number = child(new_table, at, field);
      if (old_number < ntaxa) return;
      if (next < 0) fail(1, "utreec table: more internal nodes than rows below node %i\n", old_number);
      std::copy(old_table + 4 * (old_number - ntaxa), old_table + 4 * (old_number - ntaxa) + 4, new_table + 4 * next);
      new_table[4 * at + field] = ntaxa + next;
      --next;
    };
    for (int at = nrows - 1; at > last_chain; --at) adopt(at, 0);
    for (int at = last_chain; at >= 0; --at) {
      if (at <= next) fail(1, "utreec table: row %i left unfilled when rerooting\n", at);
      adopt(at, 0);
      adopt(at, 1);
    }
  }

  // Smaller child first in every row, the branch lengths moving with them.
  for (int r = 0; r < nrows; ++r) {
    double* row = new_table + 4 * r;
    if (child(new_table, r, 0) > child(new_table, r, 1)) {
      std::swap(row[0], row[1]);
      std::swap(row[2], row[3]);
    }
  }
}

void run_reroot(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  if (args.size() < 2) fail(1, "reroot needs two arguments: node ntaxa\n");
  const std::string& ntaxa_text = args[args.size() - 1];
  const std::string& node_text = args[args.size() - 2];

  const long ntaxa_value = parse_long(ntaxa_text);
  if (ntaxa_value < 2 || ntaxa_value > kMaxTaxa)
    fail(1, "ntaxa %s is not a whole number from 2 to %li\n", ntaxa_text.c_str(), kMaxTaxa);
  const int ntaxa = static_cast<int>(ntaxa_value);

  // A node argument without any digit ("abc", or an empty variable) names no
  // node, although strtol reads it as 0.
  char* end = nullptr;
  const long node_value = std::strtol(node_text.c_str(), &end, 10);
  if (end == node_text.c_str() || node_value < 0 || node_value > 2 * ntaxa - 3)
    fail(1, "node %s is not a node below the root: 0 to %i needed for ntaxa=%i\n", node_text.c_str(), 2 * ntaxa - 3,
         ntaxa);
  const int node = static_cast<int>(node_value);

  // Read row by row, so that a huge ntaxa with a short input fails on the
  // input rather than on the allocation.
  const int needed = 4 * (ntaxa - 1);
  std::vector<double> table;
  int got = 0;
  while (got < needed) {
    table.resize(got + 4);
    const int n = read_utreec(in, 2, table.data() + got);
    got += n;
    if (n < 4) break;
  }
  if (got < needed)
    fail(1, "utreec table on standard input has only %i of its %i numbers (ntaxa=%i)\n", got, needed, ntaxa);
  check_utreec(ntaxa, table.data(), "standard input");

  std::vector<double> rerooted(table.size());
  reroot_table(ntaxa, node, table.data(), rerooted.data());
  write_utreec(out, ntaxa, rerooted.data(), kRerootRowFormat);
  check_written(out, "standard output");
}

}  // namespace lnl
