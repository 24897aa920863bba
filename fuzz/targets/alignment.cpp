#include <map>
#include <vector>

#include "formats/alignment.hpp"
#include "formats/patterns.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"

namespace lnl::fuzz {

namespace {

bool valid_code(int code) { return (code >= 0 && code < 20) || code == 21 || code == 22 || code == 23 || code == 100; }

}  // namespace

void alignment_target(std::string_view input) {
  InputFile in(input);
  Alignment a;
  try {
    a = read_seq(in.get());
  } catch (const Error& e) {
    check_error(e);
    return;
  }
  if (a.nsite < 0 || (a.ntaxa <= 0 && a.nsite > 0)) finding("accepted header %i %i", a.ntaxa, a.nsite);
  const std::size_t nt = a.ntaxa > 0 ? static_cast<std::size_t>(a.ntaxa) : 0;
  const std::size_t ns = static_cast<std::size_t>(a.nsite);
  if (a.names.size() != nt * kNameStride) finding("names table of %zu bytes for %zu taxa", a.names.size(), nt);
  for (std::size_t t = 0; t < nt; ++t)
    if (a.names[t * kNameStride + kNameLength] != '\0') finding("name %zu not terminated", t);
  if (a.states.size() != nt * ns) finding("%zu states for %zu x %zu", a.states.size(), nt, ns);
  for (const int code : a.states)
    if (!valid_code(code)) finding("state code %i", code);

  const std::vector<int> sites = a.states;
  const SitePatterns p = make_site_patterns(a.ntaxa, a.nsite, a.states.data());
  if (ns == 0) {
    if (p.npatt != 0) finding("%i patterns without sites", p.npatt);
    return;
  }
  const std::size_t np = static_cast<std::size_t>(p.npatt);
  if (np < 1 || np > ns) finding("%zu patterns for %zu sites", np, ns);
  long long total = 0;
  for (std::size_t i = 0; i < ns; ++i) {
    if ((i < np) != (p.pattern_count[i] > 0)) finding("pattern_count[%zu] = %i with npatt %zu", i, p.pattern_count[i], np);
    total += p.pattern_count[i];
  }
  if (total != static_cast<long long>(ns)) finding("pattern counts add up to %lld, not %zu", total, ns);

  std::vector<long long> seen(np, 0);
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
  std::map<std::vector<int>, std::size_t> distinct;
  for (std::size_t i = 0; i < np; ++i) {
    std::vector<int> column(nt);
    for (std::size_t t = 0; t < nt; ++t) column[t] = a.states[t * np + i];
    if (!distinct.emplace(column, i).second) finding("patterns %zu and %zu are equal", distinct[column], i);
  }
}

}  // namespace lnl::fuzz
