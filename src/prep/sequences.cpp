/*
 * Reads an alignment text in one of six formats into a SeqSet, names and sequences in parallel,
 * and writes sequences in the strict or the FASTA layout. parse_alignment picks the parser, asking
 * detect_format first when the format is automatic. Lines and words are views into the text, which
 * must outlive them, and every piece of sequence passes through append_chars, which drops white
 * space and puts letters in uppercase. Dots meaning "as in the first taxon" are kept until all
 * sequences are complete and then resolved. Lengths and names are checked where a format could
 * break the rules.
 */
#include "prep/sequences.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "formats/alignment.hpp"
#include "support/error.hpp"

namespace lnl::prep {

namespace {

// What a '.' in a sequence stands for.
enum class Dot { gap, first_taxon };

// Six fixed characters, so the locale plays no part and bytes above 0x7F need no cast.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> split_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The <= also yields the empty line after a final newline: "a\nb\n" gives "a", "b" and "". The
  // callers pass over blank lines. One "\r" is cut from the end of each line, which handles CRLF
  // text.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// An empty line counts as blank, so after a false result line[0] exists; parse_named_blocks relies
// on that.
bool blank_line(std::string_view line) {
  for (char c : line)
    if (!is_blank(c)) return false;
  return true;
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Appends the sequence characters of `chunk` (white space dropped, letters
// in uppercase, '.' as `dot` says) to `seq`.
void append_chars(std::string& seq, std::string_view chunk, const std::string& name, Dot dot) {
  for (char ch : chunk) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Skipped before the range check, so tabs and blanks inside a sequence are no error; nor do
    // they count in the reported site, which is the number of characters kept so far plus 1.
    if (is_blank(ch)) continue;
    if (c < 0x21 || c > 0x7E)
      fail(1, "alignment: taxon %s holds the byte 0x%02X at site %zu, which is not a sequence character\n",
           name.c_str(), c, seq.size() + 1);
    if (ch == '.' && dot == Dot::gap)
      seq.push_back('-');
    else
      seq.push_back(static_cast<char>(std::toupper(c)));
  }
}

// '.' in every sequence but the first: the first sequence's character.
void resolve_first_taxon_dots(SeqSet& set) {
  if (set.seqs.empty()) return;
  const std::string& first = set.seqs[0];
  // Starts at 1, so a "." in the first sequence itself stays. The callers run this after all
  // pieces are appended, as an interleaved first sequence is complete only then.
  for (std::size_t t = 1; t < set.seqs.size(); ++t)
    for (std::size_t s = 0; s < set.seqs[t].size() && s < first.size(); ++s)
      if (set.seqs[t][s] == '.') set.seqs[t][s] = first[s];
}

// Also guarantees at least one sequence, which run_alnconv relies on for seqs[0]. Zero-length
// sequences pass.
void check_lengths(const SeqSet& set) {
  if (set.seqs.empty()) fail(1, "alignment: no sequences\n");
  for (std::size_t t = 1; t < set.seqs.size(); ++t) {
    if (set.seqs[t].size() != set.seqs[0].size())
      fail(1, "alignment: taxon %s has %zu sites, taxon %s has %zu; aligned sequences have the same length\n",
           set.names[t].c_str(), set.seqs[t].size(), set.names[0].c_str(), set.seqs[0].size());
  }
}

void check_unique_names(const SeqSet& set) {
  std::map<std::string, std::size_t> seen;
  for (std::size_t t = 0; t < set.names.size(); ++t) {
    // emplace keeps the earlier entry, so it->second is the first taxon with that name; both
    // numbers are reported from 1.
    const auto [it, fresh] = seen.emplace(set.names[t], t);
    if (!fresh)
      fail(1, "alignment: the name %s stands for taxa %zu and %zu\n", set.names[t].c_str(), it->second + 1, t + 1);
  }
}

// Sequences given by name, in the order of the names' first appearance.
class ByName {
 public:
  // The index of a new name is the size before the push. The returned reference is good only until
  // another new name makes the vector grow.
  std::string& operator[](const std::string& name) {
    const auto [it, fresh] = index_.emplace(name, set_.names.size());
    if (fresh) {
      set_.names.push_back(name);
      set_.seqs.emplace_back();
    }
    return set_.seqs[it->second];
  }
  bool has(const std::string& name) const { return index_.count(name) != 0; }
  SeqSet take() { return std::move(set_); }

 private:
  SeqSet set_;
  std::map<std::string, std::size_t> index_;
};

SeqSet parse_fasta(const std::string& text) {
  SeqSet set;
  for (std::string_view line : split_lines(text)) {
    if (!line.empty() && line[0] == '>') {
      const std::vector<std::string_view> words = tokens(line.substr(1));
      // Only the first word of the header is the name: ">A1 some text" gives "A1", a bare ">" the
      // empty name.
      set.names.emplace_back(words.empty() ? std::string_view() : words[0]);
      set.seqs.emplace_back();
    } else if (!line.empty() && line[0] == ';') {
      continue;  // a comment line
    } else if (!blank_line(line)) {
      if (set.seqs.empty()) fail(1, "alignment: fasta: text before the first \">\" line\n");
      append_chars(set.seqs.back(), line, set.names.back(), Dot::gap);
    }
  }
  check_unique_names(set);
  check_lengths(set);
  return set;
}

// Reads a decimal count of a header; -1 when `word` is not one.
long count_of(std::string_view word) {
  const std::string s(word);
  // strtol would accept leading blanks and a sign, so the first character must be a digit. "+5"
  // and "12a" give -1, "007" gives 7; values above INT_MAX give -1 too.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return -1;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0' || v > INT_MAX) return -1;
  return v;
}

// One reading of the lines of a relaxed PHYLIP file; `problem` says why it
// does not fit, empty when it does.
struct PhylipReading {
  SeqSet set;
  std::string problem;
};

PhylipReading phylip_interleaved(const std::vector<std::string_view>& lines, long ntaxa, long nsite) {
  PhylipReading r;
  if (static_cast<long>(lines.size()) < ntaxa) {
    r.problem = strprintf("the header announces %ld taxa, the file has %zu lines of sequence", ntaxa, lines.size());
    return r;
  }
  for (long t = 0; t < ntaxa; ++t) {
    const std::vector<std::string_view> words = tokens(lines[t]);
    r.set.names.emplace_back(words[0]);
    r.set.seqs.emplace_back();
    // Only blanks precede the name, so the first match of find is the name itself and the rest of
    // the line is sequence.
    append_chars(r.set.seqs.back(), lines[t].substr(lines[t].find(words[0]) + words[0].size()), r.set.names.back(),
                 Dot::first_taxon);
  }
  for (std::size_t k = static_cast<std::size_t>(ntaxa); k < lines.size(); ++k) {
    const std::size_t t = k % static_cast<std::size_t>(ntaxa);
    append_chars(r.set.seqs[t], lines[k], r.set.names[t], Dot::first_taxon);
  }
  if (lines.size() % static_cast<std::size_t>(ntaxa) != 0) r.problem = "the lines do not form whole blocks";
  for (long t = 0; t < ntaxa && r.problem.empty(); ++t) {
    if (static_cast<long>(r.set.seqs[t].size()) != nsite)
      r.problem = strprintf("taxon %s has %zu sites, the header gives %ld", r.set.names[t].c_str(),
                            r.set.seqs[t].size(), nsite);
  }
  return r;
}

// Takes lines for one taxon until nsite characters are there; the next line then starts with a
// name. For 100 sites in lines of 60, a taxon uses two lines, 60 and 40. A line that runs past
// nsite is a misfit; the surplus is not carried over to the next taxon.
PhylipReading phylip_sequential(const std::vector<std::string_view>& lines, long ntaxa, long nsite) {
  PhylipReading r;
  std::size_t k = 0;
  for (long t = 0; t < ntaxa; ++t) {
    if (k >= lines.size()) {
      r.problem = strprintf("the file ends before taxon %ld of %ld", t + 1, ntaxa);
      return r;
    }
    const std::vector<std::string_view> words = tokens(lines[k]);
    r.set.names.emplace_back(words[0]);
    r.set.seqs.emplace_back();
    std::string& seq = r.set.seqs.back();
    append_chars(seq, lines[k].substr(lines[k].find(words[0]) + words[0].size()), r.set.names.back(),
                 Dot::first_taxon);
    ++k;
    while (static_cast<long>(seq.size()) < nsite && k < lines.size())
      append_chars(seq, lines[k++], r.set.names.back(), Dot::first_taxon);
    if (static_cast<long>(seq.size()) != nsite) {
      r.problem = strprintf("taxon %s has %zu sites, the header gives %ld", r.set.names.back().c_str(), seq.size(),
                            nsite);
      return r;
    }
  }
  // Without this test a file with more taxa than the header announces would pass.
  if (k != lines.size()) r.problem = "lines are left after the last taxon";
  return r;
}

SeqSet parse_strict(const std::string& text);

// Relaxed PHYLIP: a name is the first word of its line; a file that fits
// neither layout but is in the strict format is read as such.  Interleaved blocks
// are tried first, then the sequential layout.
SeqSet parse_phylip(const std::string& text) {
  const std::vector<std::string_view> all = split_lines(text);
  std::size_t k = 0;
  while (k < all.size() && blank_line(all[k])) ++k;
  const std::vector<std::string_view> header = k < all.size() ? tokens(all[k]) : std::vector<std::string_view>();
  const long ntaxa = header.size() >= 2 ? count_of(header[0]) : -1;
  const long nsite = header.size() >= 2 ? count_of(header[1]) : -1;
  // At least 1 taxon, because phylip_interleaved divides by ntaxa; 0 sites are accepted here.
  if (ntaxa < 1 || nsite < 0) fail(1, "alignment: phylip: the first line must give the numbers of taxa and sites\n");
  std::vector<std::string_view> lines;
  for (++k; k < all.size(); ++k)
    if (!blank_line(all[k])) lines.push_back(all[k]);

  PhylipReading interleaved = phylip_interleaved(lines, ntaxa, nsite);
  // Interleaved wins when both fit; with one line per taxon the two readings are the same.
  PhylipReading* chosen = &interleaved;
  PhylipReading sequential;
  if (!interleaved.problem.empty()) {
    sequential = phylip_sequential(lines, ntaxa, nsite);
    if (sequential.problem.empty()) chosen = &sequential;
  }
  if (!chosen->problem.empty()) {
    // Names of the strict format may hold blanks or run into the sequence:
    // such a file is read as lnlprof reads it.
    try {
      return parse_strict(text);
    } catch (const Error&) {
    }
    // Reached only when the strict reader failed as well; its message is dropped and the two
    // reasons found above are given.
    fail(1, "alignment: phylip: read as interleaved, %s; read as sequential, %s\n", interleaved.problem.c_str(),
         sequential.problem.c_str());
  }
  // The reading has already matched every length with nsite, so check_lengths is not needed.
  resolve_first_taxon_dots(chosen->set);
  check_unique_names(chosen->set);
  return std::move(chosen->set);
}

// lnlprof's own reader, on a copy of the text.
SeqSet parse_strict(const std::string& text) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // fmemopen wants a writable buffer and reads straight from it, so copy must outlive f; declared
  // first, it is destroyed last.
  std::string copy = text;
  std::unique_ptr<std::FILE, Closer> f(fmemopen(copy.data(), copy.size(), "r"));
  if (!f) fail(1, "alignment: not enough memory\n");
  const CharAlignment a = read_seqc(f.get());
  SeqSet set;
  for (int t = 0; t < a.ntaxa; ++t) {
    std::string name(a.names.data() + kNameStride * t, kNameLength);
    name.erase(name.find_last_not_of(' ') + 1);
    set.names.push_back(name);
    set.seqs.emplace_back();
    const std::string_view row(reinterpret_cast<const char*>(a.chars.data()) + static_cast<std::size_t>(t) * a.nsite,
                               static_cast<std::size_t>(a.nsite));
    // The reader takes every byte it does not skip as a site, a vertical tab
    // or form feed too; append_chars would drop those and shorten the row.
    for (std::size_t s = 0; s < row.size(); ++s)
      if (is_blank(row[s]))
        fail(1, "alignment: taxon %s holds the byte 0x%02X at site %zu, which is not a sequence character\n",
             name.c_str(), static_cast<unsigned char>(row[s]), s + 1);
    append_chars(set.seqs.back(), row, name, Dot::first_taxon);
  }
  resolve_first_taxon_dots(set);
  check_unique_names(set);
  if (set.seqs.empty()) fail(1, "alignment: no sequences\n");
  return set;
}

// Clustal and Stockholm: "name sequence" lines, the sequences continued
// under the same name in later blocks.
SeqSet parse_named_blocks(const std::string& text, bool stockholm) {
  // by_name joins the pieces of a taxon over the blocks, which also makes the names unique without
  // a check.
  ByName by_name;
  bool header_seen = false;
  for (std::string_view line : split_lines(text)) {
    if (blank_line(line)) continue;
    // The first line that is not blank is taken as the header without looking at its text.
    if (!header_seen) {
      header_seen = true;  // the CLUSTAL or "# STOCKHOLM" line
      continue;
    }
    if (stockholm) {
      // Lines with "#" are annotation; "//" ends the alignment, so only the first of several in a
      // file is read.
      if (line[0] == '#') continue;
      if (line.substr(0, 2) == "//") break;
    } else if (is_blank(line[0])) {
      continue;  // the conservation line under a block
    }
    std::vector<std::string_view> words = tokens(line);
    // Clustal may end a line with the count of residues so far.
    if (!stockholm && words.size() == 3 && count_of(words[2]) >= 0) words.pop_back();
    if (words.size() != 2)
      fail(1, "alignment: %s: the line \"%.40s\" is not a name and a sequence\n", stockholm ? "stockholm" : "clustal",
           std::string(line).c_str());
    const std::string name(words[0]);
    append_chars(by_name[name], words[1], name, Dot::gap);
  }
  SeqSet set = by_name.take();
  check_lengths(set);
  return set;
}

// NEXUS: the MATRIX of the DATA or CHARACTERS block.
class NexusReader {
 public:
  explicit NexusReader(const std::string& text) {
    // Comments are dropped first; they do not nest.
    text_.reserve(text.size());
    // depth counts open brackets, so "a[b[c]d]e" leaves "ae". A "]" outside a comment is ordinary
    // text and stays.
    int depth = 0;
    for (char c : text) {
      if (c == '[') ++depth;
      if (depth == 0) text_.push_back(c);
      if (c == ']' && depth > 0) --depth;
    }
  }

  SeqSet read() {
    // Lowercasing keeps every position, so an index found in low is valid in text_, which still
    // has the names as written.
    const std::string low = lower(text_);
    std::size_t at = std::string::npos;
    for (const char* block : {"begin data;", "begin characters;"}) {
      at = low.find(block);
      if (at != std::string::npos) break;
    }
    if (at == std::string::npos) fail(1, "alignment: nexus: no DATA or CHARACTERS block\n");
    // Just past the ";" that closes the begin command; from here each command runs to the next
    // ";".
    at = text_.find(';', at) + 1;
    for (;;) {
      const std::size_t end = text_.find(';', at);
      if (end == std::string::npos) fail(1, "alignment: nexus: the block ends without a MATRIX\n");
      const std::string command = text_.substr(at, end - at);
      const std::vector<std::string_view> words = tokens(command);
      if (!words.empty()) {
        const std::string verb = lower(words[0]);
        // Settings take effect only if they stand before MATRIX, since read_matrix runs at once
        // and ends the search. They are passed in lowercase, so keys and symbols compare without
        // regard to case.
        if (verb == "dimensions" || verb == "format") read_settings(lower(command));
        if (verb == "end" || verb == "endblock") fail(1, "alignment: nexus: the block ends without a MATRIX\n");
        // 6 is the length of "matrix"; the find skips blanks in front of the verb.
        if (verb == "matrix") return read_matrix(command.substr(command.find(std::string(words[0])) + 6));
      }
      at = end + 1;
    }
  }

 private:
  // key=value settings of DIMENSIONS and FORMAT (blanks around "=" allowed).
  void read_settings(std::string command) {
    // Each run of blanks shrinks to one, or to none beside "=", so that tokens sees a setting as
    // one word: "nchar = 20 gap = -" becomes "nchar=20 gap=-".
    std::string compact;
    for (std::size_t i = 0; i < command.size(); ++i) {
      if (is_blank(command[i])) {
        std::size_t j = i;
        while (j < command.size() && is_blank(command[j])) ++j;
        const bool next_eq = j < command.size() && command[j] == '=';
        const bool prev_eq = !compact.empty() && compact.back() == '=';
        if (!next_eq && !prev_eq) compact.push_back(' ');
        i = j - 1;
      } else {
        compact.push_back(command[i]);
      }
    }
    for (std::string_view word : tokens(compact)) {
      // A word without "=" is all key with an empty value, so a bare "interleave" switches it on
      // and "interleave=no" off.
      const std::size_t eq = word.find('=');
      const std::string key(word.substr(0, eq));
      const std::string value(eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1));
      if (key == "ntax") ntax_ = count_of(value);
      if (key == "nchar") nchar_ = count_of(value);
      if (key == "interleave") interleave_ = value.empty() || value == "yes";
      if (key == "gap" && value.size() == 1) gap_ = value[0];
      if (key == "missing" && value.size() == 1) missing_ = value[0];
      if (key == "matchchar" && value.size() == 1) matchchar_ = value[0];
    }
  }

  // The next name of a matrix line: a word or a 'quoted name'.
  static std::string take_name(std::string_view& line) {
    // Removes the name from line, leaving the sequence. Inside quotes, two quotes stand for one:
    // 'a''b' gives a'b, and blanks are kept.
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    std::string name;
    if (i < line.size() && line[i] == '\'') {
      for (++i; i < line.size(); ++i) {
        if (line[i] == '\'') {
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            name.push_back('\'');
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          name.push_back(line[i]);
        }
      }
    } else {
      while (i < line.size() && !is_blank(line[i])) name.push_back(line[i++]);
    }
    line.remove_prefix(i);
    return name;
  }

  // A chunk of matrix text with the declared symbols resolved; a set of
  // states in braces or parentheses becomes '?'.
  std::string symbols(std::string_view chunk) const {
    std::string out;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // Lowercase only for comparing, as the declared symbols were lowercased too; an ordinary
      // character is passed on unchanged.
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(chunk[i])));
      if (c == '{' || c == '(') {
        const char close = c == '{' ? '}' : ')';
        while (i < chunk.size() && chunk[i] != close) ++i;
        // The whole set counts as one site: "A{CD}E" becomes "A?E". i now stands on the closing
        // bracket, which the loop steps over.
        out.push_back('?');
      } else if (c == gap_) {
        out.push_back('-');
      } else if (c == missing_) {
        out.push_back('?');
      } else if (matchchar_ != '\0' && c == matchchar_) {
        out.push_back('.');  // resolved against the first taxon below
      } else if (c == '.') {
        // An undeclared "." is a gap; left as it is, it would later be replaced by the first
        // taxon's character.
        out.push_back('-');
      } else {
        out.push_back(chunk[i]);
      }
    }
    return out;
  }

  SeqSet read_matrix(const std::string& matrix) {
    ByName by_name;
    std::string current;
    for (std::string_view line : split_lines(matrix)) {
      if (blank_line(line)) continue;
      // Without interleaving, a taxon that still lacks sites owns the next line, whatever it
      // starts with. If NCHAR is unknown or the matrix is interleaved, each line starts with a
      // name, and by_name joins repeated ones.
      if (!interleave_ && !current.empty() && nchar_ >= 0 &&
          static_cast<long>(by_name[current].size()) < nchar_) {
        append_chars(by_name[current], symbols(line), current, Dot::first_taxon);
        continue;
      }
      current = take_name(line);
      append_chars(by_name[current], symbols(line), current, Dot::first_taxon);
    }
    SeqSet set = by_name.take();
    if (ntax_ >= 0 && static_cast<long>(set.names.size()) != ntax_)
      fail(1, "alignment: nexus: the matrix holds %zu taxa, NTAX is %ld\n", set.names.size(), ntax_);
    if (nchar_ >= 0) {
      for (std::size_t t = 0; t < set.seqs.size(); ++t)
        if (static_cast<long>(set.seqs[t].size()) != nchar_)
          fail(1, "alignment: taxon %s has %zu sites, NCHAR is %ld\n", set.names[t].c_str(), set.seqs[t].size(),
               nchar_);
    }
    check_lengths(set);
    resolve_first_taxon_dots(set);
    return set;
  }

  std::string text_;
  // -1 while not declared; the comparison with the matrix is then left out.
  long ntax_ = -1;
  long nchar_ = -1;
  bool interleave_ = false;
  char gap_ = '-';
  char missing_ = '?';
  // NUL means that no match character is declared.
  char matchchar_ = '\0';
};

}  // namespace

const char* format_name(SeqFormat format) {
  switch (format) {
    case SeqFormat::fasta:
      return "fasta";
    case SeqFormat::phylip:
      return "phylip";
    case SeqFormat::strict:
      return "strict";
    case SeqFormat::nexus:
      return "nexus";
    case SeqFormat::clustal:
      return "clustal";
    case SeqFormat::stockholm:
      return "stockholm";
    default:
      return "auto";
  }
}

SeqFormat detect_format(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && is_blank(text[at])) ++at;
  // 16 characters are enough for the longest marker tested, "# stockholm" with 11; rfind at
  // position 0 tests the start only.
  const std::string start = lower(std::string_view(text).substr(at, 16));
  if (start.rfind(">", 0) == 0) return SeqFormat::fasta;
  if (start.rfind("#nexus", 0) == 0) return SeqFormat::nexus;
  if (start.rfind("# stockholm", 0) == 0) return SeqFormat::stockholm;
  for (const char* word : {"clustal", "muscle", "probcons"})
    if (start.rfind(word, 0) == 0) return SeqFormat::clustal;
  const std::size_t line_end = text.find('\n', at);
  const std::vector<std::string_view> header =
      tokens(std::string_view(text).substr(at, line_end == std::string::npos ? std::string::npos : line_end - at));
  // Two counts mean PHYLIP. The strict format is not told apart here; parse_phylip falls back to
  // it when the relaxed layouts do not fit.
  if (header.size() >= 2 && count_of(header[0]) >= 0 && count_of(header[1]) >= 0) return SeqFormat::phylip;
  fail(1, "alignment: the format is none of FASTA, PHYLIP, NEXUS, Clustal and Stockholm; name it with --from\n");
}

SeqSet parse_alignment(const std::string& text, SeqFormat format) {
  if (format == SeqFormat::automatic) format = detect_format(text);
  switch (format) {
    case SeqFormat::fasta:
      return parse_fasta(text);
    case SeqFormat::phylip:
      return parse_phylip(text);
    case SeqFormat::strict:
      return parse_strict(text);
    case SeqFormat::nexus:
      return NexusReader(text).read();
    case SeqFormat::clustal:
      return parse_named_blocks(text, false);
    default:
      return parse_named_blocks(text, true);
  }
}

std::string read_text_file(const char* program, const std::string& path) {
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f != stdin) std::fclose(f);
    }
  };
  std::unique_ptr<std::FILE, Closer> f(path == "-" ? stdin : std::fopen(path.c_str(), "rb"));
  if (!f) fail(1, "%s: %s cannot be read\n", program, path.c_str());
  std::string text;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
  // fread returns 0 at the end and on an error alike; ferror tells them apart.
  if (std::ferror(f.get())) fail(1, "%s: %s cannot be read\n", program, path.c_str());
  return text;
}

// Writes blocks of 60 sites in groups of 10, names in the first block only; 130 sites give blocks
// of 60, 60 and 10. Every sequence must be as long as seqs[0], and names must have at most 10
// characters, since %-10s pads but does not cut.
void write_strict(std::FILE* out, const std::vector<std::string>& names, const std::vector<std::string>& seqs) {
  constexpr std::size_t kBlock = 60;
  constexpr std::size_t kGroup = 10;
  const std::size_t nsite = seqs.empty() ? 0 : seqs[0].size();
  std::fprintf(out, "%zu %zu\n", names.size(), nsite);
  for (std::size_t start = 0; start < nsite; start += kBlock) {
    if (start > 0) std::fputc('\n', out);
    for (std::size_t t = 0; t < names.size(); ++t) {
      if (start == 0)
        std::fprintf(out, "%-10s", names[t].c_str());
      else
        std::fputs("          ", out);
      const std::size_t end = std::min(nsite, start + kBlock);
      // The precision limits each group, as no NUL follows it inside the sequence; the last group
      // of a row may be shorter.
      for (std::size_t s = start; s < end; s += kGroup)
        std::fprintf(out, " %.*s", static_cast<int>(std::min(kGroup, end - s)), seqs[t].data() + s);
      std::fputc('\n', out);
    }
  }
}

void write_fasta(std::FILE* out, const std::vector<std::string>& names, const std::vector<std::string>& seqs) {
  constexpr std::size_t kLine = 60;
  for (std::size_t t = 0; t < names.size(); ++t) {
    std::fprintf(out, ">%s\n", names[t].c_str());
    for (std::size_t s = 0; s < seqs[t].size(); s += kLine)
      std::fprintf(out, "%.*s\n", static_cast<int>(std::min(kLine, seqs[t].size() - s)), seqs[t].data() + s);
  }
}

}  // namespace lnl::prep
