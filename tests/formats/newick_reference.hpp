// The Newick conversion done step by step, the slow way: an independent
// check of treecs for the tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/newick.hpp"
#include "support/error.hpp"

namespace lnl::test {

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
// Throws std::logic_error where the text contradicts what treecs accepted.
inline Converted reference(int ntaxa, const std::string& text, std::vector<char> names, bool match) {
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
    if (k < 2) throw std::logic_error(strprintf("reference: clade at %zu has %i children", clade.start, k));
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
          if (i == ntaxa) throw std::logic_error(strprintf("reference: tip %s accepted but not in the names table", name.c_str()));
          m.push_back(i);
        } else {
          if (next_tip >= ntaxa) throw std::logic_error(strprintf("reference: more than ntaxa tips"));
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
  if (free_row != -1) throw std::logic_error(strprintf("reference: %i rows left unfilled", free_row + 1));
  return out;
}

}  // namespace lnl::test
