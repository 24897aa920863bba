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

namespace lnl::fuzz {

namespace {

// The callers convert only for 2 or more taxa; the names table and the tree
// table are theirs to allocate.
constexpr long kMaxTaxa = 100000;
// Up to this many taxa a conversion is repeated step by step (which takes
// time in proportion to ntaxa times the number of multifurcations).
constexpr int kMaxReferenceTaxa = 2048;

struct Converted {
  std::vector<double> table;
  std::vector<std::string> labels;
  std::vector<char> names;
};

// The conversion step by step, for a text that treecs accepted: a queue of
// clades scanned with get_dlist, provisional node numbers from a counter
// and, after each multifurcation, the numbers of the clades still waiting
// lowered in every row written so far.  Labels are stored by provisional
// number and placed at the final one when their clade leaves the queue.
Converted reference(int ntaxa, const std::string& text, std::vector<char> names, bool match) {
  Converted out;
  out.table.assign(4 * static_cast<std::size_t>(ntaxa - 1), -1.0);
  out.labels.assign(static_cast<std::size_t>(ntaxa - 2), "");
  out.names = std::move(names);
  std::vector<std::string> provisional_labels(static_cast<std::size_t>(ntaxa - 2));
  struct Clade {
    std::size_t start, end;
    int provisional;
  };
  std::deque<Clade> queue{{0, text.rfind(')'), 2 * ntaxa - 2}};
  int counter = 2 * ntaxa - 3;
  int free_row = ntaxa - 2;
  int next_tip = 0;
  while (!queue.empty()) {
    const Clade clade = queue.front();
    queue.pop_front();
    const int row = free_row;
    if (clade.provisional != 2 * ntaxa - 2)
      out.labels[static_cast<std::size_t>(row)] = provisional_labels[static_cast<std::size_t>(clade.provisional - ntaxa)];
    struct Child {
      std::size_t start, label_start, label_end;
      double length;
    };
    std::vector<Child> children;
    for (std::size_t p = clade.start + 1; p <= clade.end;) {
      Child c{p, 0, 0, 0};
      std::size_t next;
      c.length = get_dlist(text, p, clade.end, next, c.label_start, c.label_end);
      children.push_back(c);
      p = next;
    }
    const int k = static_cast<int>(children.size());
    if (k < 2) finding("reference: clade at %zu has %i children", clade.start, k);
    if (k > 2) counter -= k - 2;
    std::vector<int> m;
    for (const Child& c : children) {
      const std::string label = text.substr(c.label_start, c.label_end - c.label_start);
      if (c.label_start != c.start) {
        provisional_labels[static_cast<std::size_t>(counter - ntaxa)] = label;
        queue.push_back({c.start, c.label_start - 1, counter});
        m.push_back(counter--);
      } else {
        std::string name = label.substr(0, kNameLength);
        name.resize(kNameLength, ' ');
        if (match) {
          int i = 0;
          while (i < ntaxa && std::string(out.names.data() + static_cast<std::size_t>(i) * kNameStride, kNameLength) != name)
            ++i;
          if (i == ntaxa) finding("reference: tip %s accepted but not in the names table", name.c_str());
          m.push_back(i);
        } else {
          if (next_tip >= ntaxa) finding("reference: more than ntaxa tips");
          std::copy(name.begin(), name.end(), out.names.begin() + static_cast<std::ptrdiff_t>(next_tip) * kNameStride);
          out.names[static_cast<std::size_t>(next_tip) * kNameStride + kNameLength] = '\0';
          m.push_back(next_tip++);
        }
      }
    }
    auto put = [&](int r, double c1, double c2, double b1, double b2) {
      double* at = out.table.data() + 4 * static_cast<std::size_t>(r);
      at[0] = c1, at[1] = c2, at[2] = b1, at[3] = b2;
    };
    const auto ku = static_cast<std::size_t>(k);
    for (int i = 0; i + 2 < k; ++i)
      put(row - i, m[static_cast<std::size_t>(i)], ntaxa + row - i - 1, children[static_cast<std::size_t>(i)].length, 0.0);
    const int last = row - (k - 2);
    if (m[ku - 2] < m[ku - 1])
      put(last, m[ku - 2], m[ku - 1], children[ku - 2].length, children[ku - 1].length);
    else
      put(last, m[ku - 1], m[ku - 2], children[ku - 1].length, children[ku - 2].length);
    if (k > 2)
      for (int r = row + 1; r <= ntaxa - 2; ++r)
        for (int f = 0; f < 2; ++f) {
          double& v = out.table[4 * static_cast<std::size_t>(r) + static_cast<std::size_t>(f)];
          if (v > ntaxa && v < ntaxa + row) v -= k - 2;
        }
    free_row -= k - 1;
  }
  if (free_row != -1) finding("reference: %i rows left unfilled", free_row + 1);
  return out;
}

// Equal as bits, so that NaN lengths compare too.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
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

  const std::vector<char> names_before = names;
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
      if (!distinct.insert(std::string(entry, kNameLength)).second) finding("name of tip %i collected twice", i);
    }
  }

  if (ntaxa > kMaxReferenceTaxa) return;
  const Converted slow = reference(ntaxa, text, names_before, match_names);
  if (!same_bits(table, slow.table)) finding("table differs from the step-by-step conversion");
  if (labels != slow.labels) finding("labels differ from the step-by-step conversion");
  if (names != slow.names) finding("names table differs from the step-by-step conversion");
}

}  // namespace lnl::fuzz
