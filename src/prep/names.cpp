/*
 * Derives short unique names from taxon names, stores the pairs as a two-column text map and uses
 * that map to rename tips in Newick text. short_names supplies one half of a NameMap,
 * write_name_map and parse_name_map carry it through a file, and rename_tree_tips applies it in
 * either direction. The test in unsafe serves both ends: short_names replaces the characters that
 * would make newick_name quote a name, so generated names go into a tree unquoted.
 */
#include "prep/names.hpp"

#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "support/error.hpp"

namespace lnl::prep {

namespace {

constexpr std::size_t kShortLength = 10;

// The unsigned copy makes bytes above 0x7E compare as large values where char is signed. Blanks,
// control characters and non-ASCII bytes all fall outside the range.
bool unsafe(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x21 || u > 0x7E || std::strchr("()[],:;'\"", c) != nullptr;
}

// A tip name as written in a tree: quoted when it holds a character that
// would end or change it.
std::string newick_name(const std::string& name) {
  // An empty name has to be written as a pair of quotes, or nothing would mark it.
  bool quote = name.empty();
  for (char c : name)
    if (unsafe(c)) quote = true;
  if (!quote) return name;
  std::string out = "'";
  for (char c : name) {
    // A quote inside a quoted name is doubled: it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

// The result runs parallel to originals, and its names are distinct and at most kShortLength
// characters long.
std::vector<std::string> short_names(const std::vector<std::string>& originals) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const std::string& original : originals) {
    std::string base = original;
    for (char& c : base)
      if (unsafe(c)) c = '_';
    if (base.empty()) base = "seq";
    std::string name = base.substr(0, kShortLength);
    // Each try starts again from base, so suffixes do not pile up. A second Homo_sapiens finds
    // Homo_sapie taken and becomes Homo_sap_2; from _10 on, one more character of the base gives
    // way.
    for (int n = 2; taken.count(name) != 0; ++n) {
      std::string suffix(1, '_');
      suffix.append(std::to_string(n));
      name.assign(base, 0, kShortLength - suffix.size());
      name.append(suffix);
    }
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

// The tab lets parse_name_map recover originals that contain blanks.
void write_name_map(std::FILE* out, const NameMap& map) {
  for (std::size_t t = 0; t < map.short_names.size(); ++t)
    std::fprintf(out, "%s\t%s\n", map.short_names[t].c_str(), map.originals[t].c_str());
}

NameMap parse_name_map(const std::string& text, const std::string& source) {
  NameMap map;
  std::set<std::string> shorts, originals;
  std::size_t at = 0;
  int line_number = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its line break.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    // Drops the carriage return of files with CRLF line ends, which would otherwise become part of
    // the original name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t gap = line.find_first_of(" \t", first);
    // A missing gap carries over as npos, so a lone name and a name followed only by blanks meet
    // the same error.
    const std::size_t second = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
    if (second == std::string::npos)
      fail(1, "name map %s: line %d holds one name; a short name and the original are needed\n", source.c_str(),
           line_number);
    const std::string short_name = line.substr(first, gap - first);
    // The original is the rest of the line after one tab (blanks and all), or
    // after the blanks that separate it.
    const std::string original = line[gap] == '\t' ? line.substr(gap + 1) : line.substr(second);
    // Both columns must be free of duplicates, since the map is looked up in either direction.
    if (!shorts.insert(short_name).second)
      fail(1, "name map %s: the short name %s is given twice\n", source.c_str(), short_name.c_str());
    if (!originals.insert(original).second)
      fail(1, "name map %s: the name %s is given twice\n", source.c_str(), original.c_str());
    map.short_names.push_back(short_name);
    map.originals.push_back(original);
  }
  if (map.short_names.empty()) fail(1, "name map %s holds no names\n", source.c_str());
  return map;
}

// Copies the text through and replaces only names in tip position, so labels after ")" and branch
// lengths stay as they are. In "(A,B)x:1;" A and B are looked up, x is not. The count in renamed
// starts from 0 on each call, and a tip absent from the map ends the run.
std::string rename_tree_tips(const std::string& newick, const NameMap& map, bool to_original, int& renamed) {
  std::map<std::string, std::string> partner;
  for (std::size_t t = 0; t < map.short_names.size(); ++t) {
    if (to_original)
      partner.emplace(map.short_names[t], map.originals[t]);
    else
      partner.emplace(map.originals[t], map.short_names[t]);
  }
  renamed = 0;
  std::string out;
  out.reserve(newick.size());
  const std::size_t n = newick.size();
  bool tip_position = false;  // just after "(" or ","
  for (std::size_t i = 0; i < n;) {
    const char c = newick[i];
    // A bracketed comment is copied whole, so commas or parentheses in it do not start a tip; an
    // unclosed one runs to the end.
    if (c == '[') {
      const std::size_t close = newick.find(']', i);
      const std::size_t end = close == std::string::npos ? n : close + 1;
      out.append(newick, i, end - i);
      i = end;
      continue;
    }
    // Leaves tip_position alone, so the name in "( A" is still recognised.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (tip_position && c != '(') {
      // The tip's name: a 'quoted name', or the text up to the character
      // that ends it (blanks inside are dropped, as the tree reader does).
      std::string name;
      std::size_t j = i;
      if (c == '\'') {
        for (++j; j < n; ++j) {
          if (newick[j] == '\'') {
            if (j + 1 < n && newick[j + 1] == '\'') {
              name.push_back('\'');
              ++j;
            } else {
              // Steps past the closing quote, so that copying resumes after the name.
              ++j;
              break;
            }
          } else {
            name.push_back(newick[j]);
          }
        }
      } else {
        // One past the last non-blank character of the name. "Homo sapiens :1" is looked up as
        // Homosapiens, and copying resumes at the blank before the colon.
        std::size_t last = i;
        for (; j < n && std::strchr(":,();[", newick[j]) == nullptr; ++j) {
          if (newick[j] != ' ' && newick[j] != '\t' && newick[j] != '\n' && newick[j] != '\r') {
            name.push_back(newick[j]);
            last = j + 1;
          }
        }
        j = last;  // blanks before the end stay in the output
      }
      tip_position = false;
      // Without a name, as in "(,", nothing is looked up and the character is copied below like
      // any other.
      if (!name.empty()) {
        const auto found = partner.find(name);
        if (found == partner.end())
          fail(1, "tree: the tip %s is not %s in the name map\n", name.c_str(),
               to_original ? "a short name" : "an original name");
        out += newick_name(found->second);
        ++renamed;
        i = j;
        continue;
      }
    }
    // Any character other than "(" or "," ends the tip position, so after ")" a label is passed
    // through one character at a time.
    tip_position = c == '(' || c == ',';
    if (c == ';') tip_position = false;
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace lnl::prep
