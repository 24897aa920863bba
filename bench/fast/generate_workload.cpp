// Writes a complete lnlprof workload: a random rooted binary tree with branch
// lengths, node frequencies, class weights and an alignment simulated under
// the model that lnlprof evaluates (LG exchangeabilities, one frequency vector
// per class and node, four discrete gamma categories of mean rates).  The
// output depends only on the options: the same seed gives the same files.
//
//   generate_workload [options] PREFIX
//
//   -n ntaxa      number of taxa (default 50, at least 2)
//   -l nsite      number of sites (default 5000)
//   -c nclass     number of mixture classes (default 1)
//   -a alpha      gamma shape (default 1)
//   -s seed       random seed, an unsigned 64-bit integer (default 1)
//   -t shape      random | balanced | caterpillar (default random)
//   -H            homogeneous: every node of a class carries the class's
//                 vector (the stationary model); without it the vectors drift
//                 from parent to child down the tree
//   -d conc       drift concentration: a child's vector is a Dirichlet draw
//                 with mean the parent's vector and this total (default 200;
//                 smaller drifts further)
//   -k conc       concentration of each class's root profile, a symmetric
//                 Dirichlet of parameter conc (default 1: varied, peaked
//                 profiles as in profile mixtures)
//   -b mean       mean branch length, exponential (default 0.1)
//   -g frac       fraction of alignment cells replaced by a gap (default 0)
//   -I            also write inputs for IQ-TREE (needs -H): PREFIX.paml (the
//                 LG exchangeabilities as published and the class-0
//                 frequencies, PAML form), PREFIX.nex (a NEXUS models block
//                 with one frequency definition F1, F2, ... per class) and
//                 PREFIX.iqmodel (the -m argument, see compare-peers:
//                 PREFIX.paml+FU+G4{alpha} for one class,
//                 PREFIX.paml+FMIX{F1:1:w1,F2:1:w2,...}+G4{alpha} for more,
//                 the weights as in PREFIX.weights)
//
// Files written (nodes numbered as lnlprof numbers the Newick tree, so that
// -t PREFIX.tree and -u PREFIX.utreec give the same table):
//   PREFIX.phy      ntaxa x nsite alignment, one block, 10-character names
//   PREFIX.tree     the tree in Newick, branch lengths with 6 decimals
//   PREFIX.utreec   the same tree as a utreec table
//   PREFIX.freqs    nclass x (2 ntaxa - 1) x 20 frequencies, one node a line
//   PREFIX.weights  nclass class weights, summing to 1
//
// Frequencies and weights are written in millionths that add up to exactly
// one million, so every vector sums to 1 as written; every frequency is at
// least 1e-4 and every branch length at least 1e-4.  The simulation uses the
// values as written.
#include <getopt.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "models/exchangeability.hpp"
#include "models/gamma.hpp"
#include "models/rate_matrix.hpp"

namespace {

constexpr int kStates = 20;
constexpr int kRateCategories = 4;
constexpr const char* kResidues = "ARNDCQEGHILKMFPSTWYV";
constexpr long kUnits = 1000000;         // frequencies and weights are written in millionths
constexpr long kMinFreqUnits = 100;      // 1e-4: keeps every rate matrix well conditioned
constexpr double kMinBranch = 1e-4;      // positive, well above IQ-TREE's 1e-6 floor

[[noreturn]] void die(const char* fmt, const char* arg = "") {
  std::printf(fmt, arg);
  std::printf("\n");
  std::exit(1);
}

// xoshiro256** seeded through splitmix64: the same stream on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (std::uint64_t& w : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform on [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform on (0, 1].
  double uniform_pos() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
  // Uniform integer in [0, n).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(uniform() * static_cast<double>(n)); }
  double normal() {  // Marsaglia's polar method, one value per call
    for (;;) {
      const double u = 2.0 * uniform() - 1.0, v = 2.0 * uniform() - 1.0;
      const double s = u * u + v * v;
      if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
    }
  }
  // Gamma(shape, 1): Marsaglia and Tsang, with the u^(1/shape) boost below 1.
  double gamma(double shape) {
    if (shape < 1.0) return gamma(shape + 1.0) * std::pow(uniform_pos(), 1.0 / shape);
    const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x, v;
      do {
        x = normal();
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = uniform_pos();
      if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
    }
  }
  double exponential(double mean) { return -mean * std::log(uniform_pos()); }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// Independent streams for the parts of a workload, so that for example the
// tree does not change with the number of sites.
enum Stream : std::uint64_t { kTreeStream = 1, kFreqStream, kWeightStream, kSiteStream, kGapStream };
Rng stream(std::uint64_t seed, Stream s) { return Rng(seed * 0x100000001b3ULL + static_cast<std::uint64_t>(s) * 0x632be59bd9b4e019ULL); }

// Rounds the positive vector p to whole units that add up to `total`, each at
// least `min_units` (largest remainders get the leftover units; ties go to
// the lower index).
std::vector<long> to_units(const std::vector<double>& p, long total, long min_units) {
  const std::size_t n = p.size();
  const long spare = total - min_units * static_cast<long>(n);
  double sum = 0.0;
  for (double x : p) sum += x;
  std::vector<long> units(n);
  std::vector<std::pair<double, std::size_t>> rest(n);
  long used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double share = p[i] / sum * static_cast<double>(spare);
    const long whole = static_cast<long>(std::floor(share));
    units[i] = min_units + whole;
    used += units[i];
    rest[i] = {share - static_cast<double>(whole), i};
  }
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t k = 0; used < total; ++k, ++used) ++units[rest[k % n].second];
  return units;
}

std::vector<double> units_to_values(const std::vector<long>& units) {
  std::vector<double> v(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) v[i] = static_cast<double>(units[i]) / static_cast<double>(kUnits);
  return v;
}

// "0.050000 0.012345 ...": units as decimal fractions of kUnits.
std::string units_text(const std::vector<long>& u) {
  std::string out;
  char buf[32];
  for (std::size_t i = 0; i < u.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%ld.%06ld", i == 0 ? "" : " ", u[i] / kUnits, u[i] % kUnits);
    out += buf;
  }
  return out;
}

// A Dirichlet draw with parameters conc * mean[i], quantised.
std::vector<long> dirichlet_units(Rng& rng, const std::vector<double>& mean, double conc) {
  std::vector<double> g(mean.size());
  for (std::size_t i = 0; i < mean.size(); ++i) g[i] = rng.gamma(conc * mean[i]);
  double sum = 0.0;
  for (double x : g) sum += x;
  if (!(sum > 0.0)) g.assign(mean.begin(), mean.end());  // every draw underflowed: keep the mean
  return to_units(g, kUnits, kMinFreqUnits);
}

struct Options {
  int ntaxa = 50, nsite = 5000, nclass = 1;
  double alpha = 1.0;
  std::string alpha_text = "1";  // as given, for IQ-TREE's model string
  std::uint64_t seed = 1;
  std::string shape = "random";
  bool homogeneous = false, iqtree = false;
  double drift = 200.0, profile_conc = 1.0, mean_branch = 0.1, gap_fraction = 0.0;
  std::string prefix;
};

// The tree as built: internal nodes in creation order, children before parents.
struct Topology {
  int ntaxa = 0;
  std::vector<int> left, right;          // per internal node: child ids
  std::vector<double> left_bl, right_bl;  // lengths of those branches
  // Child ids: 0 .. ntaxa-1 are taxa, ntaxa + i is internal node i.
  int root() const { return ntaxa + static_cast<int>(left.size()) - 1; }
};

double branch_length(Rng& rng, double mean) {
  const double x = std::round(rng.exponential(mean) * 1e6) / 1e6;
  return std::max(x, kMinBranch);
}

Topology build_topology(const Options& o, Rng& rng) {
  Topology t;
  t.ntaxa = o.ntaxa;
  std::vector<int> taxa(o.ntaxa);
  for (int i = 0; i < o.ntaxa; ++i) taxa[i] = i;
  for (int i = o.ntaxa - 1; i > 0; --i) std::swap(taxa[i], taxa[rng.below(static_cast<std::size_t>(i) + 1)]);
  auto join = [&](int a, int b) {
    t.left.push_back(a);
    t.right.push_back(b);
    t.left_bl.push_back(branch_length(rng, o.mean_branch));
    t.right_bl.push_back(branch_length(rng, o.mean_branch));
    return o.ntaxa + static_cast<int>(t.left.size()) - 1;
  };
  if (o.shape == "random") {
    // Random joins of two of the open lineages (the coalescent topology).
    std::vector<int> open(taxa);
    while (open.size() > 1) {
      const std::size_t i = rng.below(open.size());
      const int a = open[i];
      open[i] = open.back();
      open.pop_back();
      const std::size_t j = rng.below(open.size());
      const int b = open[j];
      open[j] = open.back();
      open.pop_back();
      open.push_back(join(a, b));
    }
  } else if (o.shape == "caterpillar") {
    int node = join(taxa[0], taxa[1]);
    for (int i = 2; i < o.ntaxa; ++i) node = join(node, taxa[i]);
  } else if (o.shape == "balanced") {
    // Pairs of neighbours joined level by level.
    std::vector<int> level(taxa);
    while (level.size() > 1) {
      std::vector<int> next;
      for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(join(level[i], level[i + 1]));
      if (level.size() % 2 == 1) next.push_back(level.back());
      level.swap(next);
    }
  } else {
    die("unknown tree shape %s (random, balanced or caterpillar)", o.shape.c_str());
  }
  return t;
}

// The tree numbered as lnlprof numbers a Newick tree: tips by taxon, internal
// nodes handed out downward from the root (2 ntaxa - 2) in breadth-first
// order, children in the order written; rows of the table hold the smaller
// child number first.
struct Numbered {
  std::vector<int> number;     // per internal node id: its node number
  std::vector<double> table;   // utreec rows, 4 doubles each
  std::vector<int> parent;     // per node number: parent node number (-1 at the root)
  std::vector<double> length;  // per node number: length of the branch above it
};

Numbered number_nodes(const Topology& t) {
  const int n = t.ntaxa, nnode = 2 * n - 1;
  Numbered out;
  out.number.assign(t.left.size(), -1);
  out.table.assign(4 * static_cast<std::size_t>(n - 1), 0.0);
  out.parent.assign(nnode, -1);
  out.length.assign(nnode, 0.0);
  auto num = [&](int id) { return id < n ? id : out.number[id - n]; };
  std::vector<int> queue{t.root()};
  out.number[t.root() - n] = 2 * n - 2;
  int counter = 2 * n - 3;
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const int id = queue[q] - n;
    for (int child : {t.left[id], t.right[id]})
      if (child >= n) {
        out.number[child - n] = counter--;
        queue.push_back(child);
      }
    const int me = out.number[id];
    int c1 = num(t.left[id]), c2 = num(t.right[id]);
    double b1 = t.left_bl[id], b2 = t.right_bl[id];
    if (c2 < c1) {
      std::swap(c1, c2);
      std::swap(b1, b2);
    }
    double* row = &out.table[4 * static_cast<std::size_t>(me - n)];
    row[0] = c1;
    row[1] = c2;
    row[2] = b1;
    row[3] = b2;
    out.parent[c1] = out.parent[c2] = me;
    out.length[c1] = b1;
    out.length[c2] = b2;
  }
  return out;
}

std::string taxon_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "t%d", i + 1);
  return buf;
}

void write_newick(std::FILE* f, const Topology& t) {
  // Iterative: caterpillar trees are as deep as they are wide.
  struct Frame {
    int id;      // internal node id
    double bl;   // length of the branch above it (unused at the root)
    int stage;   // 0: before "(", 1: after the first child, 2: after the second
  };
  std::vector<Frame> stack{{t.root(), 0.0, 0}};
  while (!stack.empty()) {
    Frame& fr = stack.back();
    const int id = fr.id - t.ntaxa;
    if (fr.stage < 2) {
      std::fputc(fr.stage == 0 ? '(' : ',', f);
      const int child = fr.stage == 0 ? t.left[id] : t.right[id];
      const double bl = fr.stage == 0 ? t.left_bl[id] : t.right_bl[id];
      ++fr.stage;
      if (child < t.ntaxa)
        std::fprintf(f, "%s:%.6f", taxon_name(child).c_str(), bl);
      else
        stack.push_back({child, bl, 0});  // invalidates fr
    } else {
      const double bl = fr.bl;
      stack.pop_back();
      if (stack.empty())
        std::fputc(')', f);
      else
        std::fprintf(f, "):%.6f", bl);
    }
  }
  std::fputs(";\n", f);
}

std::FILE* open_out(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("cannot write %s", path.c_str());
  return f;
}

void close_out(std::FILE* f, const std::string& path) {
  if (std::ferror(f) != 0 || std::fclose(f) != 0) die("error writing %s", path.c_str());
}

Options parse(int argc, char** argv) {
  Options o;
  auto number = [](const char* text, const char* what) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0') die("bad value for %s", what);
    return v;
  };
  int c;
  while ((c = getopt(argc, argv, "n:l:c:a:s:t:Hd:k:b:g:I")) != -1) {
    switch (c) {
      case 'n': o.ntaxa = static_cast<int>(number(optarg, "-n")); break;
      case 'l': o.nsite = static_cast<int>(number(optarg, "-l")); break;
      case 'c': o.nclass = static_cast<int>(number(optarg, "-c")); break;
      case 'a':
        o.alpha = number(optarg, "-a");
        o.alpha_text = optarg;
        break;
      case 's': o.seed = std::strtoull(optarg, nullptr, 10); break;
      case 't': o.shape = optarg; break;
      case 'H': o.homogeneous = true; break;
      case 'd': o.drift = number(optarg, "-d"); break;
      case 'k': o.profile_conc = number(optarg, "-k"); break;
      case 'b': o.mean_branch = number(optarg, "-b"); break;
      case 'g': o.gap_fraction = number(optarg, "-g"); break;
      case 'I': o.iqtree = true; break;
      default: die("usage: generate_workload [-n ntaxa] [-l nsite] [-c nclass] [-a alpha] [-s seed] "
                   "[-t random|balanced|caterpillar] [-H] [-d conc] [-k conc] [-b mean] [-g frac] [-I] PREFIX");
    }
  }
  if (optind + 1 != argc) die("one output prefix needed");
  o.prefix = argv[optind];
  if (o.ntaxa < 2) die("ntaxa must be at least 2");
  if (o.ntaxa > 99999999) die("ntaxa too large for 10-character names");
  if (o.nsite < 1) die("nsite must be at least 1");
  if (o.nclass < 1) die("nclass must be at least 1");
  if (!(o.alpha > 0.0)) die("alpha must be positive");
  if (!(o.drift > 0.0) || !(o.profile_conc > 0.0) || !(o.mean_branch > 0.0)) die("concentrations and branch length must be positive");
  if (!(o.gap_fraction >= 0.0 && o.gap_fraction < 1.0)) die("gap fraction must be in [0, 1)");
  if (o.iqtree && !o.homogeneous) die("-I needs -H: IQ-TREE's mixtures are stationary");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const int n = o.ntaxa, nnode = 2 * n - 1, nclass = o.nclass;

  // Tree.
  Rng tree_rng = stream(o.seed, kTreeStream);
  const Topology topo = build_topology(o, tree_rng);
  const Numbered tree = number_nodes(topo);

  // Node frequencies: per class a root profile, then (unless homogeneous) a
  // drift from each parent to its children, top-down (rows in reverse).
  Rng freq_rng = stream(o.seed, kFreqStream);
  std::vector<std::vector<long>> units(static_cast<std::size_t>(nclass) * nnode);
  const std::vector<double> flat(kStates, 1.0 / kStates);
  for (int c = 0; c < nclass; ++c) {
    auto at = [&](int v) -> std::vector<long>& { return units[static_cast<std::size_t>(c) * nnode + v]; };
    at(nnode - 1) = dirichlet_units(freq_rng, flat, o.profile_conc * kStates);
    for (int r = n - 2; r >= 0; --r) {
      const int me = n + r;
      const std::vector<double> parent = units_to_values(at(me));
      for (int k = 0; k < 2; ++k) {
        const int child = static_cast<int>(tree.table[4 * static_cast<std::size_t>(r) + k]);
        at(child) = o.homogeneous ? at(me) : dirichlet_units(freq_rng, parent, o.drift);
      }
    }
  }

  // Class weights: Gamma(2) draws, normalised (no class is negligible).
  Rng weight_rng = stream(o.seed, kWeightStream);
  std::vector<double> raw_weights(nclass);
  for (double& w : raw_weights) w = nclass == 1 ? 1.0 : weight_rng.gamma(2.0);
  const std::vector<long> weight_units = to_units(raw_weights, kUnits, 1);

  // Write the model files.
  {
    const std::string path = o.prefix + ".tree";
    std::FILE* f = open_out(path);
    write_newick(f, topo);
    close_out(f, path);
  }
  {
    const std::string path = o.prefix + ".utreec";
    std::FILE* f = open_out(path);
    for (int r = 0; r < n - 1; ++r) {
      const double* row = &tree.table[4 * static_cast<std::size_t>(r)];
      std::fprintf(f, "%i %i %.10f %.10f\n", static_cast<int>(row[0]), static_cast<int>(row[1]), row[2], row[3]);
    }
    close_out(f, path);
  }
  auto write_units = [](std::FILE* f, const std::vector<long>& u) { std::fprintf(f, "%s\n", units_text(u).c_str()); };
  {
    const std::string path = o.prefix + ".freqs";
    std::FILE* f = open_out(path);
    for (const std::vector<long>& u : units) write_units(f, u);
    close_out(f, path);
  }
  {
    const std::string path = o.prefix + ".weights";
    std::FILE* f = open_out(path);
    write_units(f, weight_units);
    close_out(f, path);
  }

  // Simulation.  Each site draws its class by the weights and its rate
  // category uniformly; the sites of one (class, category) are evolved
  // together, with the transition matrices of that pair.
  double exchange[kStates * kStates];
  lnl::LG_exchangeability(exchange);
  double probs[kRateCategories], rates[kRateCategories];
  lnl::DiscreteGamma(probs, rates, kRateCategories, o.alpha, o.alpha);

  Rng site_rng = stream(o.seed, kSiteStream);
  const std::vector<double> weights = units_to_values(weight_units);
  std::vector<int> group(o.nsite);  // class * 4 + category
  for (int s = 0; s < o.nsite; ++s) {
    const double u = site_rng.uniform();
    double cum = 0.0;
    int c = 0;
    for (; c < nclass - 1; ++c) {
      cum += weights[c];
      if (u < cum) break;
    }
    group[s] = c * kRateCategories + static_cast<int>(site_rng.below(kRateCategories));
  }
  std::vector<std::vector<int>> sites_of(static_cast<std::size_t>(nclass) * kRateCategories);
  for (int s = 0; s < o.nsite; ++s) sites_of[group[s]].push_back(s);

  std::vector<char> aln(static_cast<std::size_t>(n) * o.nsite);
  std::vector<double> W(static_cast<std::size_t>(nnode) * kStates * kStates), Lam(static_cast<std::size_t>(nnode) * kStates),
      fr(static_cast<std::size_t>(nnode) * kStates);
  std::vector<double> cumP(static_cast<std::size_t>(nnode) * kStates * kStates);  // row-wise cumulative P(parent -> child)
  std::vector<int> state(nnode);
  for (int c = 0; c < nclass; ++c) {
    bool any = false;
    for (int k = 0; k < kRateCategories; ++k) any = any || !sites_of[c * kRateCategories + k].empty();
    if (!any) continue;
    // One decomposition per distinct vector in a run of equal ones.
    const std::vector<long>* last = nullptr;
    int last_v = -1;
    for (int v = 0; v < nnode - 1; ++v) {
      const std::vector<long>& u = units[static_cast<std::size_t>(c) * nnode + v];
      double* Wv = &W[static_cast<std::size_t>(v) * kStates * kStates];
      double* Lv = &Lam[static_cast<std::size_t>(v) * kStates];
      double* fv = &fr[static_cast<std::size_t>(v) * kStates];
      if (last != nullptr && *last == u) {
        std::copy_n(&W[static_cast<std::size_t>(last_v) * kStates * kStates], kStates * kStates, Wv);
        std::copy_n(&Lam[static_cast<std::size_t>(last_v) * kStates], kStates, Lv);
        std::copy_n(&fr[static_cast<std::size_t>(last_v) * kStates], kStates, fv);
        continue;
      }
      const std::vector<double> f = units_to_values(u);
      std::copy(f.begin(), f.end(), fv);
      double work[kStates * kStates] = {};
      lnl::GetWLam(kStates, exchange, fv, work, Wv, Lv);
      last = &u;
      last_v = v;
    }
    const std::vector<double> root_freq = units_to_values(units[static_cast<std::size_t>(c) * nnode + nnode - 1]);
    for (int k = 0; k < kRateCategories; ++k) {
      const std::vector<int>& sites = sites_of[c * kRateCategories + k];
      if (sites.empty()) continue;
      for (int v = 0; v < nnode - 1; ++v) {
        const double* Wv = &W[static_cast<std::size_t>(v) * kStates * kStates];
        const double* Lv = &Lam[static_cast<std::size_t>(v) * kStates];
        const double* fv = &fr[static_cast<std::size_t>(v) * kStates];
        double e[kStates];
        for (int m = 0; m < kStates; ++m) e[m] = std::exp(Lv[m] * rates[k] * tree.length[v]);
        double* P = &cumP[static_cast<std::size_t>(v) * kStates * kStates];
        for (int i = 0; i < kStates; ++i) {
          double cum = 0.0;
          for (int j = 0; j < kStates; ++j) {
            double p = 0.0;
            for (int m = 0; m < kStates; ++m) p += Wv[m * kStates + i] * Wv[m * kStates + j] * e[m];
            p /= fv[i];
            cum += p > 0.0 ? p : 0.0;
            P[i * kStates + j] = cum;
          }
        }
      }
      for (int s : sites) {
        auto draw = [&](const double* cum, int len) {
          const double u = site_rng.uniform() * cum[len - 1];
          int j = 0;
          while (j < len - 1 && !(u < cum[j])) ++j;
          return j;
        };
        double root_cum[kStates];
        double acc = 0.0;
        for (int a = 0; a < kStates; ++a) root_cum[a] = acc += root_freq[a];
        state[nnode - 1] = draw(root_cum, kStates);
        for (int r = n - 2; r >= 0; --r) {
          const int me = n + r;
          for (int q = 0; q < 2; ++q) {
            const int child = static_cast<int>(tree.table[4 * static_cast<std::size_t>(r) + q]);
            state[child] = draw(&cumP[(static_cast<std::size_t>(child) * kStates + state[me]) * kStates], kStates);
          }
        }
        for (int t = 0; t < n; ++t) aln[static_cast<std::size_t>(t) * o.nsite + s] = kResidues[state[t]];
      }
    }
  }
  if (o.gap_fraction > 0.0) {
    Rng gap_rng = stream(o.seed, kGapStream);
    for (char& ch : aln)
      if (gap_rng.uniform() < o.gap_fraction) ch = '-';
  }
  {
    const std::string path = o.prefix + ".phy";
    std::FILE* f = open_out(path);
    std::fprintf(f, "%d %d\n", n, o.nsite);
    for (int t = 0; t < n; ++t) {
      std::fprintf(f, "%-10s ", taxon_name(t).c_str());
      std::fwrite(&aln[static_cast<std::size_t>(t) * o.nsite], 1, static_cast<std::size_t>(o.nsite), f);
      std::fputc('\n', f);
    }
    close_out(f, path);
  }

  if (o.iqtree) {
    // PAML form: the strict lower triangle, a blank line, the frequencies.
    const std::string paml = o.prefix + ".paml";
    std::FILE* f = open_out(paml);
    for (int i = 1; i < kStates; ++i) {
      for (int j = 0; j < i; ++j) std::fprintf(f, "%s%.6f", j == 0 ? "" : " ", exchange[i * kStates + j]);
      std::fputc('\n', f);
    }
    std::fputc('\n', f);
    write_units(f, units[nnode - 1]);
    close_out(f, paml);

    const std::string nex = o.prefix + ".nex";
    f = open_out(nex);
    std::fprintf(f, "#nexus\nbegin models;\n");
    for (int c = 0; c < nclass; ++c) {
      std::fprintf(f, "frequency F%d = %s;\n", c + 1, units_text(units[static_cast<std::size_t>(c) * nnode + nnode - 1]).c_str());
    }
    std::fprintf(f, "end;\n");
    close_out(f, nex);

    // The -m argument, naming the files relative to their own directory (run
    // IQ-TREE there, with -mdef PREFIX.nex for more than one class).
    const std::string base = paml.substr(paml.find_last_of('/') == std::string::npos ? 0 : paml.find_last_of('/') + 1);
    const std::string model_file = o.prefix + ".iqmodel";
    f = open_out(model_file);
    if (nclass == 1) {
      std::fprintf(f, "%s+FU+G4{%s}\n", base.c_str(), o.alpha_text.c_str());
    } else {
      std::fprintf(f, "%s+FMIX{", base.c_str());
      for (int c = 0; c < nclass; ++c) {
        const std::string w = units_text({weight_units[c]});
        std::fprintf(f, "%sF%d:1:%s", c == 0 ? "" : ",", c + 1, w.c_str());
      }
      std::fprintf(f, "}+G4{%s}\n", o.alpha_text.c_str());
    }
    close_out(f, model_file);
  }
  std::printf("%s: %d taxa, %d sites, %d classes, alpha %g, seed %" PRIu64 ", %s tree, %s frequencies\n",
              o.prefix.c_str(), n, o.nsite, nclass, o.alpha, o.seed, o.shape.c_str(),
              o.homogeneous ? "homogeneous" : "drifting");
  return 0;
}
