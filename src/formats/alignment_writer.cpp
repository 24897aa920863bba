/*
 * Turns parallel lists of names and sequences into a one-block seqfile. Writing starts by running
 * the whole validation, which throws at the first problem, so a refused alignment leaves the
 * stream untouched. The output code then relies on what was checked: at least one taxon, equal
 * sequence lengths and names that fit their column.
 */
#include "formats/alignment_writer.hpp"

#include <climits>

#include "formats/alignment.hpp"
#include "support/error.hpp"

namespace lnl {

namespace {

// Bytes that the block reader drops from a sequence line, or at which it
// stops.
bool unwritable_state(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xFF;
}

void check_name(const std::string& name, std::size_t t) {
  if (name.empty()) fail(1, "alignment: name of taxon %zu is empty\n", t);
  if (name.size() > static_cast<std::size_t>(kNameLength))
    fail(1, "alignment: name of taxon %zu has %zu characters; at most %i fit\n", t, name.size(), kNameLength);
  // The reader skips white space before a name and takes the next 10 bytes.
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (first == ' ' || first == '\t' || first == '\r' || first == '\n')
    fail(1, "alignment: name of taxon %zu starts with a blank\n", t);
  // A zero byte would also cut the name short on output, since write_seq prints it as a C string.
  for (const char c : name)
    if (c == '\n' || c == '\0' || static_cast<unsigned char>(c) == 0xFF)
      fail(1, "alignment: name of taxon %zu holds a line feed, a zero byte or the byte 0xFF\n", t);
}

}  // namespace

void check_seq(const std::vector<std::string>& names, const std::vector<std::string>& sequences) {
  if (names.size() != sequences.size())
    fail(1, "alignment: %zu names for %zu sequences\n", names.size(), sequences.size());
  // Must come before sequences[0] is read and before the division by names.size() below.
  if (names.empty()) fail(1, "alignment: no taxa\n");
  if (names.size() > static_cast<std::size_t>(INT_MAX)) fail(1, "alignment: too many taxa\n");
  const std::size_t nsite = sequences[0].size();
  if (nsite == 0) fail(1, "alignment: the sequences are empty\n");
  // Dividing avoids overflow in taxa times sites. With 3 taxa the limit is 2147483647 / 3 =
  // 715827882 sites.
  if (nsite > static_cast<std::size_t>(INT_MAX) / names.size())
    fail(1, "alignment: alignment of %zu taxa and %zu sites is too large\n", names.size(), nsite);
  for (std::size_t t = 0; t < names.size(); ++t) {
    check_name(names[t], t);
    if (sequences[t].size() != nsite)
      fail(1, "alignment: sequence of taxon %zu has %zu characters, taxon 0 has %zu\n", t, sequences[t].size(),
           nsite);
    // The length check above keeps s in range for this taxon.
    for (std::size_t s = 0; s < nsite; ++s)
      if (unwritable_state(static_cast<unsigned char>(sequences[t][s])))
        fail(1, "alignment: sequence of taxon %zu has a blank, a line break or the byte 0xFF at site %zu\n", t, s);
  }
}

void write_seq(std::FILE* stream, const std::vector<std::string>& names, const std::vector<std::string>& sequences) {
  check_seq(names, sequences);
  const std::size_t nsite = sequences[0].size();
  std::fprintf(stream, "%zu %zu\n", names.size(), nsite);
  for (std::size_t t = 0; t < names.size(); ++t) {
    // Pads but never cuts: "Homo" gets six blanks, then the separating one. Longer names were
    // already refused.
    std::fprintf(stream, "%-10s ", names[t].c_str());
    std::fwrite(sequences[t].data(), 1, nsite, stream);
    std::fputc('\n', stream);
  }
}

}  // namespace lnl
