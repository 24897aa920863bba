/*
 * Parses the input as an alignment of automatically detected format and checks what the parser
 * promises: equal lengths, unique names and printable characters without lower case. It then
 * shortens the names, writes the set in the strict format and reads that text back with read_seqc
 * and with parse_alignment, which must both return what was written.
 */
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "formats/alignment.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"
#include "prep/names.hpp"
#include "prep/sequences.hpp"

namespace lnl::fuzz {

void seqformats_target(std::string_view input) {
  prep::SeqSet set;
  try {
    set = prep::parse_alignment(std::string(input), prep::SeqFormat::automatic);
  } catch (const Error& e) {
    check_error(e);
    return;
  }
  // This has to come before seqs[0] is used for the number of sites.
  if (set.seqs.empty() || set.names.size() != set.seqs.size()) finding("%zu names for %zu sequences", set.names.size(), set.seqs.size());
  const std::size_t nsite = set.seqs[0].size();
  std::set<std::string> distinct(set.names.begin(), set.names.end());
  if (distinct.size() != set.names.size()) finding("two taxa share a name");
  for (const std::string& s : set.seqs) {
    if (s.size() != nsite) finding("sequences of %zu and %zu sites accepted", s.size(), nsite);
    for (char c : s) {
      // Through unsigned char, bytes from 0x80 up compare as large values instead of negative ones
      // where char is signed. The range 0x21 to 0x7E is printable ASCII without the blank.
      const unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x21 || u > 0x7E || (c >= 'a' && c <= 'z')) finding("sequence character 0x%02X", u);
    }
  }

  const std::vector<std::string> names = prep::short_names(set.names);
  std::set<std::string> shorts(names.begin(), names.end());
  if (shorts.size() != names.size()) finding("short names not unique");
  for (const std::string& n : names) {
    if (n.empty() || n.size() > static_cast<std::size_t>(kNameLength)) finding("short name \"%s\"", n.c_str());
    // Besides blanks and unprintable bytes, the characters that have a meaning in Newick text are
    // ruled out, so a short name can stand in a tree unquoted.
    for (char c : n)
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E || std::strchr("()[],:;'\"", c))
        finding("short name \"%s\" holds 0x%02X", n.c_str(), static_cast<unsigned char>(c));
  }
  if (nsite == 0) return;

  // The strict file, read by lnlprof's own reader, gives back the names and
  // every character.
  OutputCapture out;
  prep::write_strict(out.get(), names, set.seqs);
  const std::string strict = out.text();
  InputFile in(strict);
  CharAlignment a;
  try {
    a = read_seqc(in.get());
  } catch (const Error& e) {
    finding("lnlprof's reader refuses the strict output: %s", e.message().c_str());
  }
  if (a.ntaxa != static_cast<int>(names.size()) || a.nsite != static_cast<int>(nsite))
    finding("strict output read as %i x %i, written %zu x %zu", a.ntaxa, a.nsite, names.size(), nsite);
  for (std::size_t t = 0; t < names.size(); ++t) {
    // A short name has at most kNameLength characters, as checked above, so the resize only pads
    // it with blanks to the full width of the names field.
    std::string padded = names[t];
    padded.resize(kNameLength, ' ');
    if (std::string(a.names.data() + t * kNameStride, kNameLength) != padded)
      finding("taxon %zu read back under another name", t);
    if (std::memcmp(a.chars.data() + t * nsite, set.seqs[t].data(), nsite) != 0)
      finding("taxon %zu read back with other characters", t);
  }
  // And alnconv reads it back as written, as relaxed PHYLIP too.
  for (const prep::SeqFormat f : {prep::SeqFormat::strict, prep::SeqFormat::automatic}) {
    const prep::SeqSet back = prep::parse_alignment(strict, f);
    // The names to expect are the short ones that were written, not those of the original set.
    if (back.names != names || back.seqs != set.seqs) finding("%s reading of the strict output differs", prep::format_name(f));
  }
}

}  // namespace lnl::fuzz
