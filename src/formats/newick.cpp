#include "formats/newick.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "formats/alignment.hpp"
#include "support/error.hpp"

namespace lnl {

namespace {

// Branch length of a child written without ":".
constexpr double kDefaultBranchLength = 0.1;

// strtod of text[begin, end): the longest leading part that forms a number,
// 0 when none does.
double length_value(const std::string& text, std::size_t begin, std::size_t end) {
  const std::string length(text, begin, end - begin);
  return std::strtod(length.c_str(), nullptr);
}

// A tip name cut or padded with blanks to the 10 characters of a names
// table entry.
std::string padded_name(const std::string& text, std::size_t begin, std::size_t end) {
  std::string name(text, begin, std::min<std::size_t>(end - begin, kNameLength));
  name.resize(kNameLength, ' ');
  return name;
}

// The parenthesis structure of a tree text, checked in one pass.
struct Structure {
  std::size_t tree_end = 0;            // position of the ";" (or the text's size)
  std::vector<std::size_t> close_of;   // at each "(": the position of its ")"
  std::vector<int> children_of;        // at each "(": the number of its children
  long long tips = 0;
};

Structure scan_structure(const std::string& text) {
  Structure s;
  s.tree_end = std::min(text.find(';'), text.size());
  const std::size_t n = s.tree_end;
  if (n == 0 || text[0] != '(') throw Error(1, "treefile: tree does not start with \"(\"\n");
  s.close_of.assign(n, 0);
  s.children_of.assign(n, 0);
  std::vector<std::size_t> open;  // positions of the "(" not yet closed
  bool root_closed = false;
  for (std::size_t p = 0; p < n; ++p) {
    const char c = text[p];
    if (c == '(') {
      if (root_closed) throw Error(1, "treefile: more than one clade at the top level\n");
      if (p > 0 && text[p - 1] != '(' && text[p - 1] != ',')
        throw Error(1, "treefile: \"(\" after a name, label or branch length\n");
      open.push_back(p);
      s.children_of[p] = 1;
    } else if (c == ')') {
      if (open.empty()) throw Error(1, "treefile: unbalanced parentheses\n");
      const std::size_t q = open.back();
      open.pop_back();
      if (s.children_of[q] < 2) throw Error(1, "treefile: clade with fewer than two children\n");
      s.close_of[q] = p;
      if (open.empty()) root_closed = true;
    } else if (c == ',' && !open.empty()) {
      ++s.children_of[open.back()];
      ++s.tips;
    }
  }
  if (!open.empty()) throw Error(1, "treefile: unbalanced parentheses\n");
  ++s.tips;  // one tip more than the commas inside the root clade
  return s;
}

struct Child {
  std::size_t label_start = 0;
  std::size_t label_end = 0;
  double length = 0.0;
  bool internal = false;
  std::size_t open = 0;  // position of the "(" of an internal child
};

// Scans one child from start in a checked text; returns the position after
// the "," or ")" that ends it.
std::size_t scan_child(const std::string& text, const Structure& s, std::size_t start, Child& child) {
  child.internal = text[start] == '(';
  child.open = start;
  child.label_start = child.internal ? s.close_of[start] + 1 : start;
  std::size_t q = child.label_start;
  while (text[q] != ':' && text[q] != ',' && text[q] != ')') ++q;
  child.label_end = q;
  child.length = kDefaultBranchLength;
  if (text[q] == ':') {
    std::size_t r = q + 1;
    while (text[r] != ',' && text[r] != ')') ++r;
    child.length = length_value(text, q + 1, r);
    q = r;
  }
  return q + 1;
}

void write_pair(double* row, int m0, double b0, int m1, double b1) {
  // The smaller number first; on equal numbers the second child first.
  if (m0 < m1) {
    row[0] = m0, row[1] = m1, row[2] = b0, row[3] = b1;
  } else {
    row[0] = m1, row[1] = m0, row[2] = b1, row[3] = b0;
  }
}

}  // namespace

long read_tree(std::FILE* stream, std::string& text) {
  text.clear();
  for (;;) {
    int c = std::getc(stream);
    if (c == EOF || c == 0xFF) return -1;
    // No tree text holds a NUL byte or starts with anything but "(": stop
    // at once rather than read on through what cannot be a tree.
    if (c == '\0') return -4;
    if (text.empty() && c != '(' && c != '[' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return -3;
    if (c == ';') {
      text.push_back(';');
      return static_cast<long>(text.size()) + 1;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '[') {
      do {
        c = std::getc(stream);
        if (c == EOF || c == 0xFF) return -2;
        if (c == '\0') return -4;
      } while (c != ']');
      continue;
    }
    text.push_back(static_cast<char>(c));
  }
}

double get_dlist(const std::string& text, std::size_t start, std::size_t end, std::size_t& next,
                 std::size_t& label_start, std::size_t& label_end) {
  long long opened = 0;
  long long closed = 0;
  bool any_close = false;
  std::size_t last_close = 0;
  std::size_t p = start;
  for (; p < end; ++p) {
    const char c = text[p];
    if (c == '(') {
      ++opened;
    } else if (c == ')') {
      ++closed;
      any_close = true;
      last_close = p;
    } else if (c == ',' && opened == closed) {
      break;
    }
  }
  next = p + 1;
  label_start = any_close ? last_close + 1 : start;
  const std::size_t size = text.size();
  std::size_t q = label_start;
  while (q < size && text[q] != ':' && text[q] != ',' && text[q] != ')') ++q;
  label_end = q;
  if (q < size && text[q] == ':') {
    std::size_t r = q + 1;
    while (r < size && text[r] != ',' && text[r] != ')') ++r;
    return length_value(text, q + 1, r);
  }
  return kDefaultBranchLength;
}

std::vector<std::string> treecs(int ntaxa, const std::string& text, char* names, double* table,
                                bool match_names) {
  const Structure s = scan_structure(text);
  if (s.tips != ntaxa) fail(1, "treefile: tree has %lld tips, not ntaxa=%i\n", s.tips, ntaxa);
  const std::size_t nt = static_cast<std::size_t>(ntaxa);

  // Matching: the first names table entry equal to a name gives its number.
  std::unordered_map<std::string_view, int> number_of;
  std::vector<char> taken;
  std::unordered_set<std::string> collected;
  if (match_names) {
    number_of.reserve(nt);
    for (std::size_t i = 0; i < nt; ++i)
      number_of.emplace(std::string_view(names + i * kNameStride, kNameLength), static_cast<int>(i));
    taken.assign(nt, 0);
  } else {
    collected.reserve(nt);
  }
  int next_tip = 0;
  auto tip_number = [&](const Child& c) {
    const std::string name = padded_name(text, c.label_start, c.label_end);
    if (match_names) {
      const auto found = number_of.find(name);
      if (found == number_of.end()) fail(1, "treecs: unable to find %s among taxa\n", name.c_str());
      if (taken[static_cast<std::size_t>(found->second)])
        fail(1, "treefile: taxon %s found twice in the tree\n", name.c_str());
      taken[static_cast<std::size_t>(found->second)] = 1;
      return found->second;
    }
    if (!collected.insert(name).second) fail(1, "treefile: taxon %s found twice in the tree\n", name.c_str());
    char* entry = names + static_cast<std::size_t>(next_tip) * kNameStride;
    std::memcpy(entry, name.data(), kNameLength);
    entry[kNameLength] = '\0';
    return next_tip++;
  };

  // Clades leave the queue in the order they entered it, and each takes the
  // next free rows downward from the root's (its own, then its chain rows).
  // Since every clade's number of children is known beforehand, a clade's
  // row, and so its final node number, is already known when it enters.
  struct Queued {
    std::size_t open;
    int row;
  };
  std::vector<Queued> queue;
  queue.push_back({0, ntaxa - 2});
  int next_row = ntaxa - 2 - (s.children_of[0] - 1);
  std::vector<std::string> labels(nt - 2);
  std::vector<int> number;
  std::vector<double> length;
  Child child;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t end = s.close_of[queue[head].open];
    const int row = queue[head].row;
    number.clear();
    length.clear();
    for (std::size_t p = queue[head].open + 1; p <= end;) {
      p = scan_child(text, s, p, child);
      if (child.internal) {
        const int child_row = next_row;
        next_row -= s.children_of[child.open] - 1;
        queue.push_back({child.open, child_row});
        labels[static_cast<std::size_t>(child_row)].assign(text, child.label_start,
                                                           child.label_end - child.label_start);
        number.push_back(ntaxa + child_row);
      } else {
        number.push_back(tip_number(child));
      }
      length.push_back(child.length);
    }
    // A clade of k children: k - 2 chain rows, each holding one child (in
    // text order) and the next chain node, then the last two children.
    const std::size_t k = number.size();
    for (std::size_t i = 0; i + 2 < k; ++i) {
      double* r = table + 4 * static_cast<std::size_t>(row - static_cast<int>(i));
      r[0] = number[i];
      r[1] = ntaxa + row - static_cast<int>(i) - 1;
      r[2] = length[i];
      r[3] = 0.0;
    }
    write_pair(table + 4 * static_cast<std::size_t>(row - static_cast<int>(k - 2)), number[k - 2], length[k - 2],
               number[k - 1], length[k - 1]);
  }
  return labels;
}

void check_tree_read(long stored) {
  if (stored == -2) throw Error(1, "treefile: comment not closed before the end of the file\n");
  if (stored == -3) throw Error(1, "treefile: the tree does not start with \"(\"\n");
  if (stored == -4) throw Error(1, "treefile: the file holds a NUL byte\n");
  if (stored < 0) throw Error(1, "treefile: end of file before \";\"\n");
}

std::string read_tree_text(std::FILE* stream) {
  std::string text;
  check_tree_read(read_tree(stream, text));
  return text;
}

std::vector<std::string> read_treecs(std::FILE* stream, int ntaxa, char* names, double* table, bool match_names) {
  return treecs(ntaxa, read_tree_text(stream), names, table, match_names);
}

void read_treecsnl(std::FILE* stream, int ntaxa, char* names, double* table, bool match_names) {
  read_treecs(stream, ntaxa, names, table, match_names);
}

}  // namespace lnl
