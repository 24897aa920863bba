/*
 * Turns amino-acid counts into one frequency vector per tree node, and reads, checks and prints
 * such vectors. The counts from taxon_counts go to a class builder, which pools them over groups
 * of tips and has composition scale each pool to sum 1. Builders return their vectors in
 * node-number order, which is also the order write_freqs prints. With a pseudocount of 0 a vector
 * may still hold zeros, so check_positive is a separate step to run before writing. Bad input ends
 * in fail with status 1.
 */
#include "prep/compositions.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "support/error.hpp"

namespace lnl::prep {

namespace {

// The position of a letter is its index in Counts and Profile, so index 3 is D; error messages use
// it to name an entry.
constexpr const char* kAminoAcids = "ARNDCQEGHILKMFPSTWYV";

// An empty list of tips gives all zeros, which composition refuses unless the pseudocount is
// positive.
Counts sum_of(const std::vector<Counts>& counts, const std::vector<int>& tips) {
  Counts total{};
  for (int t : tips)
    for (int a = 0; a < 20; ++a) total[static_cast<std::size_t>(a)] += counts[static_cast<std::size_t>(t)][static_cast<std::size_t>(a)];
  return total;
}

// Tips carry the node numbers 0 to ntaxa - 1, so no walk over the tree is needed.
std::vector<int> all_tips(const NodeMap& tree) {
  std::vector<int> tips;
  for (int t = 0; t < tree.ntaxa(); ++t) tips.push_back(t);
  return tips;
}

}  // namespace

// Row t of states starts at t * nsite, so the vector must hold at least ntaxa * nsite codes.
std::vector<Counts> taxon_counts(int ntaxa, int nsite, const std::vector<int>& states) {
  std::vector<Counts> counts(static_cast<std::size_t>(ntaxa), Counts{});
  for (int t = 0; t < ntaxa; ++t) {
    for (int s = 0; s < nsite; ++s) {
      // Widening t first keeps the product out of int range limits on large alignments.
      const int code = states[static_cast<std::size_t>(t) * nsite + s];
      if (code >= 0 && code < 20) counts[static_cast<std::size_t>(t)][static_cast<std::size_t>(code)] += 1.0;
    }
  }
  return counts;
}

Profile composition(const Counts& counts, double pseudocount) {
  double total = 0.0;
  for (double c : counts) total = total + (c + pseudocount);
  // Written as a negation so that a NaN total is refused too, before it can be a divisor.
  if (!(total > 0.0)) fail(1, "a group of sequences holds no amino acid; give a positive --pseudocount\n");
  Profile p;
  for (std::size_t a = 0; a < 20; ++a) p[a] = (counts[a] + pseudocount) / total;
  return p;
}

ClassFreqs flat_class(const NodeMap& tree, const std::vector<Counts>& counts, double pseudocount) {
  return ClassFreqs(static_cast<std::size_t>(tree.nnode()), composition(sum_of(counts, all_tips(tree)), pseudocount));
}

ClassFreqs clade_class(const NodeMap& tree, const std::vector<Counts>& counts, double pseudocount, int clade_root) {
  // With the root as clade the outside group would be empty, and a positive pseudocount would
  // silently turn it into a uniform composition.
  if (clade_root == tree.root()) fail(1, "the clade is the whole tree: no sequences are left outside it\n");
  const std::vector<int> inside = tree.clade(clade_root);
  const std::vector<int> tips = tree.tips_below(clade_root);
  // One flag per node serves twice: to find the tips outside the clade, and to choose the vector
  // of each node below.
  std::vector<char> in_clade(static_cast<std::size_t>(tree.nnode()), 0);
  for (int v : inside) in_clade[static_cast<std::size_t>(v)] = 1;
  std::vector<int> others;
  for (int t = 0; t < tree.ntaxa(); ++t)
    if (!in_clade[static_cast<std::size_t>(t)]) others.push_back(t);
  const Profile own = composition(sum_of(counts, tips), pseudocount);
  const Profile rest = composition(sum_of(counts, others), pseudocount);
  ClassFreqs freqs;
  for (int v = 0; v < tree.nnode(); ++v) freqs.push_back(in_clade[static_cast<std::size_t>(v)] ? own : rest);
  return freqs;
}

ClassFreqs below_class(const NodeMap& tree, const std::vector<Counts>& counts, double pseudocount) {
  // Children come before parents, so one pass over the rows adds up the
  // counts below every internal node.
  std::vector<Counts> below(counts.begin(), counts.end());
  // The first ntaxa entries are the tips' own counts; this appends zeroed sums for the internal
  // nodes, so counts must hold exactly one entry per taxon.
  below.resize(static_cast<std::size_t>(tree.nnode()), Counts{});
  for (int v = 0; v < tree.nnode(); ++v) {
    // The root has no parent to add its sum to.
    if (v == tree.root()) continue;
    const int p = tree.parent(v);
    // The sum of v must be complete here: if tips 0 and 1 hang below node 3, both are added to it
    // before v reaches 3 and passes the total on.
    for (std::size_t a = 0; a < 20; ++a) below[static_cast<std::size_t>(p)][a] += below[static_cast<std::size_t>(v)][a];
  }
  ClassFreqs freqs;
  // With a pseudocount of 0, a single tip without amino acids makes composition fail, and with it
  // the whole class.
  for (int v = 0; v < tree.nnode(); ++v) freqs.push_back(composition(below[static_cast<std::size_t>(v)], pseudocount));
  return freqs;
}

ClassFreqs profile_class(const NodeMap& tree, const Profile& profile) {
  return ClassFreqs(static_cast<std::size_t>(tree.nnode()), profile);
}

std::vector<Profile> parse_profiles(const std::string& text, const std::string& source) {
  std::vector<double> numbers;
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(p, &end);
    // When strtod converts nothing, p would not move and the loop would not end. In "0.1,0.2" the
    // first number is read and the comma is then reported as number 2.
    if (end == p) fail(1, "profiles %s: number %zu is not a number\n", source.c_str(), numbers.size() + 1);
    numbers.push_back(v);
    p = end;
  }
  // 40 numbers make two profiles; line breaks play no part in where a profile ends.
  if (numbers.empty() || numbers.size() % 20 != 0)
    fail(1, "profiles %s holds %zu numbers, not 20 for each profile\n", source.c_str(), numbers.size());
  std::vector<Profile> profiles(numbers.size() / 20);
  for (std::size_t c = 0; c < profiles.size(); ++c) {
    double sum = 0.0;
    for (std::size_t a = 0; a < 20; ++a) {
      const double x = numbers[20 * c + a];
      // strtod also accepts "inf" and "nan", so they are caught here. Positive entries also
      // guarantee a nonzero sum for the division below.
      if (!std::isfinite(x) || x <= 0.0)
        fail(1, "profiles %s: frequency %c of profile %zu is %g; must be positive and finite\n", source.c_str(),
             kAminoAcids[a], c, x);
      sum = sum + x;
    }
    // The input may be on another scale: twenty entries of 5 sum to 100 and become 0.05 each.
    for (std::size_t a = 0; a < 20; ++a) profiles[c][a] = numbers[20 * c + a] / sum;
  }
  return profiles;
}

// Stops at the first bad entry. The root is exempt, and the negated comparison refuses NaN as well
// as 0.
void check_positive(const std::vector<ClassFreqs>& classes, int root) {
  for (std::size_t c = 0; c < classes.size(); ++c)
    for (std::size_t v = 0; v < classes[c].size(); ++v)
      for (std::size_t a = 0; a < 20; ++a)
        if (static_cast<int>(v) != root && !(classes[c][v][a] > 0.0))
          fail(1, "class %zu: amino acid %c has frequency 0 at node %zu; give a positive --pseudocount\n", c,
               kAminoAcids[a], v);
}

void write_freqs(std::FILE* out, const std::vector<ClassFreqs>& classes) {
  for (const ClassFreqs& freqs : classes) {
    for (const Profile& p : freqs) {
      for (std::size_t a = 0; a < 20; ++a) std::fprintf(out, "%s%.10f", a ? " " : "", p[a]);
      std::fputc('\n', out);
    }
  }
}

}  // namespace lnl::prep
