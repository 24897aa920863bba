#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "formats/utreec.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"
#include "tools/reroot.hpp"

namespace lnl::fuzz {

namespace {

// Up to this many taxa a split fits in one 64-bit mask.
constexpr int kMaxSplitTaxa = 64;

// The unrooted tree of a valid table: for every edge, the taxa on the side
// without taxon 0 and the edge's length (the two branches at the root being
// one edge).
std::map<std::uint64_t, double> splits(int ntaxa, const std::vector<double>& table) {
  std::vector<std::uint64_t> below(static_cast<std::size_t>(2 * ntaxa - 1), 0);
  std::vector<double> length(below.size(), 0.0);
  for (int t = 0; t < ntaxa; ++t) below[static_cast<std::size_t>(t)] = std::uint64_t{1} << t;
  for (int r = 0; r < ntaxa - 1; ++r) {
    for (int f = 0; f < 2; ++f) {
      const std::size_t c = static_cast<std::size_t>(utreec_child(table[4 * static_cast<std::size_t>(r) + f]));
      below[static_cast<std::size_t>(ntaxa + r)] |= below[c];
      length[c] = table[4 * static_cast<std::size_t>(r) + 2 + f];
    }
  }
  const std::uint64_t all = ntaxa == kMaxSplitTaxa ? ~std::uint64_t{0} : (std::uint64_t{1} << ntaxa) - 1;
  std::map<std::uint64_t, double> result;
  for (std::size_t v = 0; v + 1 < below.size(); ++v) {
    const std::uint64_t side = (below[v] & 1) != 0 ? all & ~below[v] : below[v];
    result[side] += length[v];
  }
  return result;
}

}  // namespace

void reroot_target(std::string_view input) {
  const SplitInput split = split_input(input);
  InputFile in(split.sections.empty() ? std::string_view() : split.sections[0]);
  OutputCapture out;
  try {
    run_reroot(split.args, in.get(), out.get());
  } catch (const Error& e) {
    check_error(e);
    if (!out.text().empty()) finding("table printed before the message \"%s\"", e.message().c_str());
    return;
  }
  if (split.args.size() < 2) finding("reroot ran with %zu arguments", split.args.size());
  const int ntaxa = static_cast<int>(std::strtol(split.args.back().c_str(), nullptr, 10));
  std::vector<double> table;
  if (!parse_table(out.text(), table)) finding("output is not a table");
  if (table.size() != 4 * static_cast<std::size_t>(ntaxa - 1)) finding("%zu numbers printed for ntaxa=%i", table.size(), ntaxa);
  check_table(ntaxa, table.data(), true, "reroot");
  if (ntaxa > kMaxSplitTaxa) return;

  // The same unrooted tree: the input (accepted, so valid) read again.
  InputFile again(split.sections[0]);
  std::vector<double> old_table(table.size());
  read_utreec(again.get(), ntaxa, old_table.data());
  for (std::size_t k = 0; k < old_table.size(); k += 4)
    if (!std::isfinite(old_table[k + 2]) || !std::isfinite(old_table[k + 3]) || std::fabs(old_table[k + 2]) > 1e6 ||
        std::fabs(old_table[k + 3]) > 1e6)
      return;  // lengths beyond what six printed decimals can compare
  const auto before = splits(ntaxa, old_table);
  const auto after = splits(ntaxa, table);
  if (before.size() != after.size()) finding("%zu splits before rerooting, %zu after", before.size(), after.size());
  for (const auto& [side, len] : before) {
    const auto found = after.find(side);
    if (found == after.end()) finding("split %llx lost by rerooting", static_cast<unsigned long long>(side));
    if (std::fabs(found->second - len) > 3e-6 + 1e-9 * std::fabs(len))
      finding("split %llx: length %.9g became %.9g", static_cast<unsigned long long>(side), len, found->second);
  }
}

}  // namespace lnl::fuzz
