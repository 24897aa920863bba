/*
 * Converts a tree text to a table with treecs and checks the table, the labels and the names
 * table, then compares all three with a step-by-step conversion. The first argument picks the
 * mode: "m" takes the names from the first section and the tree from the second, while "c" takes
 * the number of taxa from the second argument and lets treecs collect the names from the tree.
 * Inputs that fit neither mode are dropped.
 */
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/newick.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"
#include "tests/formats/newick_reference.hpp"

namespace lnl::fuzz {

namespace {

// The callers convert only for 2 or more taxa; the names table and the tree
// table are theirs to allocate.
constexpr long kMaxTaxa = 100000;
// Up to this many taxa a conversion is repeated step by step (which takes
// time in proportion to ntaxa times the number of multifurcations).
constexpr int kMaxReferenceTaxa = 2048;


// Equal as bits, so that NaN lengths compare too.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // The sizes are compared first, which keeps memcmp within both vectors. Comparing bits also
  // tells 0.0 from -0.0.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

void newick_target(std::string_view input) {
  const SplitInput split = split_input(input);
  if (split.args.empty() || split.sections.empty()) return;
  const bool match_names = split.args[0] == "m";
  int ntaxa = 0;
  std::vector<char> names;
  std::string_view tree;
  if (match_names) {
    if (split.sections.size() < 2) return;
    std::string_view list = split.sections[0];
    while (!list.empty()) {
      const std::size_t eol = list.find('\n');
      // On a last line without a line feed eol is npos, and std::min cuts it to the rest of the
      // list. The resize then pads or cuts the name to kNameLength. An empty line counts as a
      // taxon with a blank name.
      std::string name(list.substr(0, std::min(eol, list.size())));
      name.resize(kNameLength, ' ');
      names.insert(names.end(), name.begin(), name.end());
      names.push_back('\0');
      ++ntaxa;
      list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
    }
    tree = split.sections[1];
  } else {
    if (split.args[0] != "c" || split.args.size() < 2) return;
    const long n = std::strtol(split.args[1].c_str(), nullptr, 10);
    if (n < 2 || n > kMaxTaxa) return;  // checked before narrowing to int
    ntaxa = static_cast<int>(n);
    names.assign(static_cast<std::size_t>(ntaxa) * kNameStride, '\0');
    tree = split.sections[0];
  }
  if (ntaxa < 2) return;

  // treecs may write to names, so the reference conversion below needs this copy to start from the
  // same table.
  const std::vector<char> names_before = names;
  // One row of four numbers for each of the ntaxa - 1 joins, so 12 numbers for 4 taxa.
  std::vector<double> table(4 * static_cast<std::size_t>(ntaxa - 1), -1.0);
  InputFile in(tree);
  std::vector<std::string> labels;
  std::string text;
  try {
    text = read_tree_text(in.get());
    labels = treecs(ntaxa, text, names.data(), table.data(), match_names);
  } catch (const Error& e) {
    check_error(e);
    return;
  }
  if (labels.size() != static_cast<std::size_t>(ntaxa - 2)) finding("%zu labels for %i taxa", labels.size(), ntaxa);
  check_table(ntaxa, table.data(), true, "treecs");
  if (match_names) {
    if (names != names_before) finding("matching mode changed the names table");
  } else {
    std::set<std::string> distinct;
    for (int i = 0; i < ntaxa; ++i) {
      const char* entry = names.data() + static_cast<std::size_t>(i) * kNameStride;
      if (entry[kNameLength] != '\0') finding("collected name %i not terminated", i);
      // All kNameLength characters are compared, so names that differ only after a zero byte count
      // as distinct.
      if (!distinct.insert(std::string(entry, kNameLength)).second) finding("name of tip %i collected twice", i);
    }
  }

  if (ntaxa > kMaxReferenceTaxa) return;
  test::Converted slow;
  try {
    slow = test::reference(ntaxa, text, names_before, match_names);
  } catch (const std::logic_error& e) {
    finding("%s", e.what());
  }
  if (!same_bits(table, slow.table)) finding("table differs from the step-by-step conversion");
  if (labels != slow.labels) finding("labels differ from the step-by-step conversion");
  if (names != slow.names) finding("names table differs from the step-by-step conversion");
}

}  // namespace lnl::fuzz
