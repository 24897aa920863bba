/*
 * Reads one input with three sequence file readers, read_seq, read_seq_codes and the plain
 * reference_read below, and reports through finding wherever their messages, headers, names or
 * codes disagree. An accepted alignment is then compressed to its distinct columns twice, by
 * make_site_patterns on the int codes and by patt_freq_locs_codes on the byte codes, and the two
 * results are compared. The last checks hold the patterns, counts and site map against a copy of
 * the uncompressed matrix. Both compressions overwrite the matrix they are given, so the readers
 * have to be compared first.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"

namespace lnl::fuzz {

namespace {

// These are the codes reference_read hands out: 0 to 19 for a position in its kOrder, 21 for '-',
// 22 for 'X', 23 for '?' and 100 for any other byte. 20 is never assigned.
bool valid_code(int code) { return (code >= 0 && code < 20) || code == 21 || code == 22 || code == 23 || code == 100; }

// Up to this many header cells the file is read again by the reference.
constexpr long long kMaxReferenceCells = 1 << 16;

// The outcome of the reference reader: an alignment, or the message of the
// fault it met, or `skip` for a header outside what it repeats (the
// implementation's own limits).
struct Reference {
  bool skip = false;
  std::string message;
  std::vector<char> names;
  std::vector<int> states;
};

// The seqfile read plainly, byte by byte: the header with fscanf's "%i %i",
// then blocks of ntaxa lines until their widths reach nsite.
Reference reference_read(std::string_view input, int& ntaxa, int& nsite) {
  Reference r;
  InputFile in(input);
  std::FILE* f = in.get();
  // Messages are compared with read_seq's as whole strings, so even the line feed at the end
  // matters: this one and the EOF one have none, the two about blocks do.
  if (std::fscanf(f, "%i %i", &ntaxa, &nsite) != 2) {
    r.message = "Error reading sequence file";
    return r;
  }
  // The product is formed in long long, so it cannot overflow int. 256 x 256 gives exactly 65536
  // cells and is still read, 300 x 300 is skipped. With nsite 0 the product is 0 whatever ntaxa
  // is, hence the separate bound that keeps the names table small.
  if (nsite < 0 || (ntaxa <= 0 && nsite > 0) ||
      static_cast<long long>(ntaxa) * nsite > kMaxReferenceCells || (nsite == 0 && ntaxa > kMaxReferenceCells)) {
    r.skip = true;
    return r;
  }
  const std::size_t nt = ntaxa > 0 ? static_cast<std::size_t>(ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(nsite);
  // The zero fill also provides the terminator behind the kNameLength characters stored for each
  // taxon.
  r.names.assign(nt * kNameStride, '\0');
  if (nsite == 0) return r;
  std::vector<unsigned char> chars(nt * ns);
  // Byte 0xFF is taken for the end of the input. Within a name it gives the EOF message; within a
  // line of states it merely ends the line, and the next taxon is read from the byte after it.
  const auto get = [f] {
    const int c = std::getc(f);
    return c == 0xFF ? EOF : c;
  };
  const auto blank = [](int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const char* eof = "seqfile: EOF before entire sequence read";
  std::size_t total = 0;
  bool first = true;
  // Each block adds at least one site, because a line starts with the non-blank byte that ended
  // the skipping, so the loop terminates. For nsite 10, blocks of widths 6 and 4 end it.
  while (total < ns) {
    std::size_t width = 0;
    for (std::size_t t = 0; t < nt; ++t) {
      int c;
      while (blank(c = get())) {
      }
      if (c == EOF) {
        r.message = eof;
        return r;
      }
      // Only the first block carries names. c already holds the first character of the name; the
      // others are taken as they come, blanks and line feeds included.
      if (first) {
        r.names[t * kNameStride] = static_cast<char>(c);
        for (int i = 1; i < kNameLength; ++i) {
          if ((c = get()) == EOF) {
            r.message = eof;
            return r;
          }
          r.names[t * kNameStride + static_cast<std::size_t>(i)] = static_cast<char>(c);
        }
        // Line feeds are skipped here too, so the states may start on a line below the name.
        while (blank(c = get())) {
        }
        if (c == EOF) {
          r.message = eof;
          return r;
        }
      }
      std::string line;
      for (; c != EOF && c != '\n'; c = get())
        if (c != ' ' && c != '\t' && c != '\r') line.push_back(static_cast<char>(c));
      // The first taxon sets the width of the block. Checking it before the copy keeps every row
      // within its ns cells: with nsite 10 and 6 sites read, a width of 5 would reach 11 and is a
      // fault.
      if (t == 0) {
        width = line.size();
        if (total + width > ns) {
          r.message = strprintf("seqfile: blocks add up to more than nsite=%i sites\n", nsite);
          return r;
        }
      } else if (line.size() != width) {
        r.message = "seqfile: number of character states should be same for all taxa in a block\n";
        return r;
      }
      std::copy(line.begin(), line.end(), chars.begin() + static_cast<std::ptrdiff_t>(t * ns + total));
    }
    first = false;
    total += width;
  }
  // A '.' stands for the first taxon's character at that site. This waits until all blocks are in
  // and comes before the coding; a '.' in the first taxon itself stays and is coded 100.
  for (std::size_t t = 1; t < nt; ++t)
    for (std::size_t s = 0; s < ns; ++s)
      if (chars[t * ns + s] == '.') chars[t * ns + s] = chars[s];
  static constexpr char kOrder[] = "ARNDCQEGHILKMFPSTWYV";
  r.states.resize(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // strchr would find the terminator of kOrder for a zero byte and give 20, so that byte is kept
    // away from it and ends up as 100.
    const char* at = chars[i] != '\0' ? std::strchr(kOrder, chars[i]) : nullptr;
    r.states[i] = at != nullptr ? static_cast<int>(at - kOrder)
                  : chars[i] == '-' ? 21
                  : chars[i] == 'X' ? 22
                  : chars[i] == '?' ? 23
                                    : 100;
  }
  return r;
}

}  // namespace

void alignment_target(std::string_view input) {
  InputFile in(input);
  Alignment a;
  int ref_ntaxa = 0, ref_nsite = 0;
  const Reference ref = reference_read(input, ref_ntaxa, ref_nsite);
  // lnlprof's byte reader (with read_seq's limit on the cells) must agree
  // with read_seq in everything.
  InputFile coded_in(input);
  CodedAlignment coded;
  std::string coded_message;
  try {
    coded = read_seq_codes(coded_in.get(), 2, static_cast<std::size_t>(INT_MAX));
  } catch (const Error& e) {
    // The message is kept, not judged yet: left empty it means success, and it must match what
    // read_seq does with the same bytes, whether that fails or not.
    coded_message = e.message();
  }
  try {
    a = read_seq(in.get());
  } catch (const Error& e) {
    check_error(e);
    if (coded_message != e.message())
      finding("byte reader: \"%s\", read_seq: \"%s\"", coded_message.c_str(), e.message().c_str());
    // fscanf's "%i" has no defined result beyond int's range.
    const bool out_of_range = e.message() == "seqfile: number in the header out of range\n";
    if (!ref.skip && !out_of_range && e.message() != ref.message)
      finding("message \"%s\", the plain reader gives \"%s\"", e.message().c_str(), ref.message.c_str());
    return;
  }
  if (!ref.skip) {
    if (!ref.message.empty()) finding("alignment read where the plain reader fails with \"%s\"", ref.message.c_str());
    if (a.ntaxa != ref_ntaxa || a.nsite != ref_nsite)
      finding("header %i %i, the plain reader reads %i %i", a.ntaxa, a.nsite, ref_ntaxa, ref_nsite);
    if (a.names != ref.names) finding("names differ from the plain reader's");
    if (a.states != ref.states) finding("states differ from the plain reader's");
  }
  if (!coded_message.empty()) finding("byte reader fails with \"%s\"", coded_message.c_str());
  if (coded.names != a.names || !std::equal(a.states.begin(), a.states.end(), coded.codes.data()))
    finding("byte reader's names or codes differ from read_seq's");
  if (a.nsite < 0 || (a.ntaxa <= 0 && a.nsite > 0)) finding("accepted header %i %i", a.ntaxa, a.nsite);
  const std::size_t nt = a.ntaxa > 0 ? static_cast<std::size_t>(a.ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(a.nsite);
  if (a.names.size() != nt * kNameStride) finding("names table of %zu bytes for %zu taxa", a.names.size(), nt);
  for (std::size_t t = 0; t < nt; ++t)
    if (a.names[t * kNameStride + kNameLength] != '\0') finding("name %zu not terminated", t);
  if (a.states.size() != nt * ns) finding("%zu states for %zu x %zu", a.states.size(), nt, ns);
  for (const int code : a.states)
    if (!valid_code(code)) finding("state code %i", code);

  // make_site_patterns compresses a.states in place, so the site columns needed for the checks
  // below are saved first. Afterwards the rows are npatt apart, no longer nsite: taxon t of
  // pattern i is at t * npatt + i.
  const std::vector<int> sites = a.states;
  const SitePatterns p = make_site_patterns(a.ntaxa, a.nsite, a.states.data());
  if (ns > 0) {
    std::vector<int> count(ns), map(ns);
    const int npatt = patt_freq_locs_codes(a.ntaxa, a.nsite, coded.codes.data(), count.data(), map.data(), 2);
    if (npatt != p.npatt || count != p.pattern_count || map != p.site_to_pattern ||
        !std::equal(coded.codes.data(), coded.codes.data() + nt * static_cast<std::size_t>(npatt), a.states.begin()))
      finding("byte compression differs from patt_freq_locs");
  }
  if (ns == 0) {
    if (p.npatt != 0) finding("%i patterns without sites", p.npatt);
    return;
  }
  const std::size_t np = static_cast<std::size_t>(p.npatt);
  if (np < 1 || np > ns) finding("%zu patterns for %zu sites", np, ns);
  long long total = 0;
  for (std::size_t i = 0; i < ns; ++i) {
    // pattern_count has one entry per site, but only the first npatt may be positive. With 5 sites
    // and 3 patterns, entries 0 to 2 are positive and 3 and 4 are not.
    if ((i < np) != (p.pattern_count[i] > 0)) finding("pattern_count[%zu] = %i with npatt %zu", i, p.pattern_count[i], np);
    total += p.pattern_count[i];
  }
  if (total != static_cast<long long>(ns)) finding("pattern counts add up to %lld, not %zu", total, ns);

  std::vector<long long> seen(np, 0);
  // Patterns must be numbered in the order of their first occurrence. Columns A B A C map to 0 1 0
  // 2, and next_new goes 1, 2, 2, 3; a map starting 0 2 is reported at the second site.
  std::size_t next_new = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    const int i = p.site_to_pattern[s];
    if (i < 0 || static_cast<std::size_t>(i) >= np) finding("site %zu maps to pattern %i of %zu", s, i, np);
    const std::size_t pi = static_cast<std::size_t>(i);
    if (pi > next_new) finding("site %zu maps to pattern %zu before pattern %zu occurred", s, pi, next_new);
    if (pi == next_new) ++next_new;
    ++seen[pi];
    for (std::size_t t = 0; t < nt; ++t)
      if (a.states[t * np + pi] != sites[t * ns + s]) finding("site %zu differs from its pattern %zu", s, pi);
  }
  for (std::size_t i = 0; i < np; ++i)
    if (seen[i] != p.pattern_count[i]) finding("pattern %zu counted %i, mapped %lld", i, p.pattern_count[i], seen[i]);
  // Two equal columns would mean an incomplete compression. emplace refuses the second one, and
  // the map then still holds the index of the first for the report.
  std::map<std::vector<int>, std::size_t> distinct;
  for (std::size_t i = 0; i < np; ++i) {
    std::vector<int> column(nt);
    for (std::size_t t = 0; t < nt; ++t) column[t] = a.states[t * np + i];
    if (!distinct.emplace(column, i).second) finding("patterns %zu and %zu are equal", distinct[column], i);
  }
}

}  // namespace lnl::fuzz
