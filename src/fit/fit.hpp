// Maximum-likelihood fit of the branch lengths, the gamma shape and the class
// weights of the mixture model on its fixed rooted tree, the node frequency
// vectors held as given.
//
//   lnl::Evaluator ev(model);                // the start point
//   lnl::FitOptions opt;                     // every group free
//   lnl::FitResult r = lnl::fit_mixture(ev, opt);
//   // r.lnl, r.alpha, r.weights (normalised), r.utreec, r.converged ...
//
// The objective is S of likelihood/mixture.hpp, summed in fixed blocks of
// kFitBlockPatterns patterns (fit_objective below), so that a run that
// spreads the blocks over several processes reaches the same bits.
//
// The search is NLopt's bounded limited-memory BFGS (NLOPT_LD_LBFGS) on -S
// with the analytic gradient, within these bounds:
//   branch lengths  [kMinBranchLength, kMaxBranchLength]
//   alpha           [kMinAlpha, kMaxAlpha]
//   weights         [0, +inf)   no sum constraint: S carries N (1 - sum w),
//                               whose maximum over w >= 0 has sum w = 1;
//                               the weight of a single class stays as given
// L-BFGS starts from a scalar Hessian, while the curvatures of S in branch
// lengths from 1e-3 to 1 differ by orders of magnitude; so the search moves
// the variables y_i = s_i x_i (y_i = s_i ln x_i for alpha), each s_i a power
// of 2 near twice the square root of a curvature estimate of S in that
// variable at the point where the search starts: the gradient squares of
// the pattern terms, sum_i n_i (d ln L_i / dx)^2, which the gradient pass
// sums beside the gradient (for a weight, sum_i n_i (L_ic / L_i)^2, its
// exact curvature).  Every restart rescales at its start.  The first search
// holds alpha where it starts until an iteration gains at most
// kHoldAlphaGain times the gain since the start (or that search ends): with
// branch lengths far too short, a search that moves alpha at once can fall
// into the local optimum of a shape near its lower bound.  Before a scaled
// search that moves the branch lengths and several classes' weights, the
// weights are fitted alone from the start point (their own search, on the
// evaluator's recombination of its cached class likelihoods); its
// iterations and evaluations count as the fit's first, and a cap reached
// there ends the fit.  Without those estimates (a fit of the weights
// alone, or with compositions), or with FitOptions::curvature_scaling
// false, the search moves the parameters themselves, alpha free from the
// start.
// An iteration is an evaluation that improves the best S reached.  The
// search has converged at an iteration whose gain in S is at most
// kStopChange and whose largest scaled projected gradient component (below)
// is at most kStopGradient.  When NLopt ends the search without that (its own line
// search can go no further), it is restarted from the best point, with a
// fresh memory, at most kMaxRestarts times in a row without an iteration in
// between; when the restarts find nothing, the search has converged at the
// rounding limit of S if the last iteration gained at most kStopChange and
// the scaled projected gradient is at most kRoundingGradient, and has failed
// otherwise.  The iteration cap ends the search with converged false.
//
// Scaled projected gradient of component i, with g = dS/dx_i:
//   |clamp(x_i + g, lower_i, upper_i) - x_i| * max(x_i, kGradientScaleFloor)
// The projection is zero at a bound that the gradient pushes against; the
// scale makes the test one on the derivative with respect to ln x_i (for
// values above the floor), which is what bounds the gain still possible:
// the curvature of S in a branch length grows like 1 / b^2 times the
// substitutions the branch carries, so on long alignments the derivative of
// a short branch stays far above any absolute tolerance at a point where S
// is already optimal to rounding.
//
// A non-finite S at a point the line search tries (all weights 0, for
// example) is returned to NLopt as +infinity for -S, so that its line search
// backtracks; it never becomes the best point.
//
// Held groups (FitOptions::fix_*) keep the evaluator's values bit for bit;
// free values outside their bounds are moved onto the nearest bound before
// the search (the start S is the value at the point as given).
//
// The gradient the search follows is fit_gradient's: one gradient pass of
// the evaluator (blocked as below, in the shared order of
// FitOptions::shared_gradient) whose alpha slot, with the category
// rates differentiated by fit_rate_derivatives, is exact; when the branches
// and the weights are both held, alpha's derivative is a central difference
// of S (kAlphaStep).
//
// Errors: lnl::Error from the evaluator (status 1 or 255); NLopt refusing
// its arguments as lnl::Error(255); a start whose S is not finite as
// lnl::Error(255).  NLopt's other ends (round-off, its generic failure when
// the line search breaks down) are restarts from the best point.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "likelihood/evaluator.hpp"

namespace lnl {

// Patterns per block of the objective's sums: large enough that the blocks
// keep every thread of one evaluation busy, small enough that any split of
// a large alignment over processes has several blocks each.
inline constexpr int kFitBlockPatterns = 4096;

// Branch lengths: above 0, so that every transition probability of a
// positive rate stays positive and well inside double precision; at most
// 100 expected substitutions per site, long past the point where a protein
// branch has forgotten its start.
inline constexpr double kMinBranchLength = 1e-8;
inline constexpr double kMaxBranchLength = 100.0;
// Gamma shape: below about 2e-3 the smallest category rate is exactly 0 and
// the alpha derivative divides by it; 0.01 stays well clear.  Above 1000 the
// four rates agree to about 3 % of each other and S is flat in alpha.
inline constexpr double kMinAlpha = 0.01;
inline constexpr double kMaxAlpha = 1000.0;

// Convergence: the last iteration gained at most kStopChange log-units and
// no free parameter's scaled projected gradient exceeds kStopGradient.  Near
// the optimum the gain still possible is about g^2 / (2 h) for a curvature h
// in ln x, and h is at least of the order of the sites that inform x: far
// below 1e-6 log-units at these values.
inline constexpr double kStopChange = 1e-7;
inline constexpr double kStopGradient = 1e-3;
// Below this value a parameter's gradient is scaled by the floor instead of
// by the value itself (a branch on its way to the lower bound still counts).
inline constexpr double kGradientScaleFloor = 0.01;
// On long alignments S itself carries rounding of about 1e-9 log-units (a
// sum of many thousands of terms), more than a step that reduces a scaled
// gradient of 1e-3 can gain: where no step raises S any more, a tenfold
// larger gradient still leaves a gain of the order of that rounding.
inline constexpr double kRoundingGradient = 1e-2;
inline constexpr int kDefaultMaxIterations = 2000;
// The first search holds alpha until an iteration gains at most this
// fraction of the gain since the start.
inline constexpr double kHoldAlphaGain = 3e-2;
// The step of the central difference that gives the search dS/dalpha when
// the branches and the weights are held, relative to alpha: its truncation
// error (step^2 S''' / 6) and its rounding error (about 1e-16 |S| / step)
// both stay far below kStopGradient.  (The evaluator's own alpha derivative
// differentiates the category rates by a forward difference of 1e-6, whose
// error grows with the number of sites until the stopping test can no
// longer be met: kFitGradient replaces that difference.)
inline constexpr double kAlphaStep = 1e-4;
inline constexpr int kMaxRestarts = 3;

// The parameters held fixed.
struct FitFixed {
  bool branches = false;
  bool alpha = false;
  bool weights = false;
};

struct FitProgress {
  int iteration = 0;
  double lnl = 0.0;                 // S at the new best point
  double change = 0.0;              // its gain over the previous best
  double projected_gradient = 0.0;  // largest scaled projected gradient of a free parameter
  double seconds = 0.0;             // since the fit started
};

// A fitted composition: the frequency vector of class `cls` shared by every
// node of `nodes` (the root among them or not), moved by its 19 log-ratios
// (likelihood/composition_gradient.hpp) within [-kMaxLogRatio,
// kMaxLogRatio]; it starts from the mean of the nodes' normalised vectors as
// the evaluator holds them.  Its gradient is analytic: the evaluator's
// composition derivatives (Evaluator::set_composition_gradient, made in
// its gradient pass and summed in the blocks of fit_objective, or over the
// processes of FitOptions::objective), carried to the log-ratios and
// summed over the group's nodes in their order; its log-ratios enter the
// stopping test as described at kSmallEntry.  Groups of one class must not
// share a node.
struct FitComposition {
  int cls = 0;
  std::vector<int> nodes;
};

// The stopping test takes a log-ratio's derivative as it is (the log-ratios
// are logarithms already), except for an entry below kSmallEntry: there S is
// close to linear in the entry, whose move towards 0 can still gain about
// |dS/dtheta_b| itself, not its square over the curvature, and the
// derivative counts kLogRatioGradientScale times (a gain of at most 1e-5
// log-units per such entry).  Above kSmallEntry the curvature in theta_b is
// at least about the sites times the entry, and a derivative of 1e-3 leaves
// a gain far below 1e-6 log-units.
inline constexpr double kSmallEntry = 1e-3;
inline constexpr double kLogRatioGradientScale = 100.0;

// Log-ratios at most this far from 0: every entry of a fitted vector stays
// above about exp(-2 kMaxLogRatio) / 20, 1e-10, where the eigendecomposition
// of the rate matrix keeps its accuracy; an amino acid that a group never
// shows goes to that bound.
inline constexpr double kMaxLogRatio = 10.0;

// Modes of fit_objective beyond the evaluator's 0 .. 3 (likelihood/mixture.hpp):
//   kFitGradient         mode 3 with the category rates' alpha derivatives
//                        of fit_rate_derivatives instead of the evaluator's
//                        forward difference, so that the alpha slot is exact
//                        to the accuracy of the rates;
//   kFitGradientSquares  the same, and the gradient squares of every slot
//                        (RangeRequest::gradient_squares) in slots
//                        gradient_size .. 2 gradient_size - 1, summed in the
//                        same blocks.
inline constexpr int kFitGradient = 16;
inline constexpr int kFitGradientSquares = 17;

// The step of fit_rate_derivatives, relative to alpha.  The rates carry
// rounding of a few 1e-12 (the gamma quantiles are iterated to about that
// accuracy), so a difference quotient carries that over the step; with
// this step and one Richardson extrapolation the truncation error (of
// order step^4) and the rounding error both stay near 1e-9 of the
// derivative, far below what moves the stopping test.
inline constexpr double kRateStep = 3e-3;

// The alpha derivatives of the ncatG category rates at alpha: the central
// differences D(h) and D(h / 2), h = kRateStep alpha, extrapolated as
// (4 D(h / 2) - D(h)) / 3.
void fit_rate_derivatives(double alpha, int ncatG, std::span<double> drates);

// The gradient slots of fit_objective in `mode`: 0 without a gradient,
// gradient_size, or twice that for kFitGradientSquares.
std::size_t fit_gradient_slots(int ntaxa, int nclass, int mode);

// Whether `mode` fills the weight slots (they then lose N after the sums).
bool fit_mode_fills_weights(int mode);

// The blocks of kFitBlockPatterns patterns of [p0, p1), from p0 on, in
// `mode`, from one evaluation of the range (Evaluator::evaluate_blocks):
// every block's gradient holds fit_gradient_slots values (the squares after
// the gradient for kFitGradientSquares).
void fit_evaluate_blocks(Evaluator& evaluator, int mode, int p0, int p1, std::vector<RangeEvaluation>& blocks);

// S and its gradient at the evaluator's current values, with the arguments
// and results of fit_objective below.
using FitObjective = std::function<double(Evaluator& evaluator, int mode, std::span<double> gradient,
                                          std::vector<double>* pattern_lnl)>;

struct FitOptions {
  FitFixed fixed;
  // Compositions to fit (none: the node vectors are held as given).  The
  // search asks the evaluator for their derivatives
  // (set_composition_gradient) and clears the request when it ends.
  std::vector<FitComposition> compositions;
  // The evaluator's pattern counts (npatt).  Given, a fit of the weights
  // alone takes their derivatives from the evaluator's cheap recombination
  // of cached class likelihoods instead of its gradient pass; empty, a fit
  // of the weights alone uses the gradient pass (the weights' own first
  // search before a scaled one always recombines).
  std::span<const int> pattern_count;
  // The evaluator's gradient in its shared order during the fit
  // (EvaluatorOptions::shared_gradient: about half the work of the plain
  // order, equal to rounding); the evaluator's own setting is restored at
  // the end.  A distributed objective's evaluators take the same order.
  bool shared_gradient = true;
  // The search in the curvature-scaled variables described above; false:
  // in the parameters' own units, alpha free from the start.
  bool curvature_scaling = true;
  int max_iterations = kDefaultMaxIterations;
  std::function<void(const FitProgress&)> progress;  // called at every iteration (may be empty)
  // Empty: fit_objective.  A distributed run gives one that sums the same
  // blocks, bit for bit, over several processes.
  FitObjective objective;
};

struct FitResult {
  double start_lnl = 0.0;           // S at the start point as given
  double lnl = 0.0;                 // S at the fitted point with the weights normalised
  double alpha = 0.0;
  std::vector<double> weights;      // normalised to sum 1
  std::vector<double> utreec;       // the table with the fitted branch lengths
  std::vector<double> pattern_lnl;  // ln L_i at the fitted point, npatt
  std::vector<double> nodefreqs;    // every node vector at the fitted point (the evaluator's, as given)
  std::vector<std::vector<double>> compositions;  // the fitted vector of every FitComposition, 20 entries
  int iterations = 0;
  int evaluations = 0;              // evaluations of S and its gradient during the search
  int free_parameters = 0;          // k: see count_free_parameters
  double projected_gradient = 0.0;  // at the best point of the search
  bool converged = false;
  std::string stop;                 // why the search ended, one line without a line feed
};

// S and, for mode > 0 (the modes of likelihood/mixture.hpp and those
// above), the gradient into gradient (fit_gradient_slots slots, the layout
// of likelihood/mixture.hpp; slots the mode does not fill are 0; with a
// composition request on the evaluator, in a mode without squares, followed
// by its composition_rows() x nchar derivatives, the layout of
// Evaluation::composition) at the evaluator's current values,
// summed in blocks: for every block of kFitBlockPatterns patterns
// (the last one shorter), the pattern terms summed in pattern order from 0.0
// (Evaluator::evaluate_range); the block sums added in block order from 0.0;
// then S = sum + N, and S = S - w_c N for every class in order (the weight
// slots of the modes that fill them receive - N after their block sums).
// pattern_lnl, when not null,
// receives ln L_i of every pattern.  With one block this is evaluate's S bit
// for bit.
double fit_objective(Evaluator& evaluator, int mode, std::span<double> gradient = {},
                     std::vector<double>* pattern_lnl = nullptr);

// S (fit_objective) and the gradient the search follows for the free groups
// of `fixed` (gradient: gradient_size slots; held groups' slots may hold
// anything).  When the branches or the weights are free, or the gradient
// has the composition derivatives' slots (as fit_objective's, which asks
// for them), one gradient pass: kFitGradient when alpha is free
// (kFitGradientSquares when squares is not empty), else the evaluator's
// mode 3, or mode 1 when the weights are held.  When alpha is the only one
// free, dS/dalpha is the central difference (S(alpha + h) - S(alpha - h)) /
// 2h, h = kAlphaStep alpha, two evaluations of S that reuse the
// evaluator's matrices' work.  squares (gradient_size slots or empty)
// receives the gradient squares when a gradient pass is made without
// composition slots, and is left as it was otherwise; *squares_filled (when
// not null) says which.  Leaves the evaluator at its point.  `objective`
// (empty: fit_objective) computes every S and gradient.
double fit_gradient(Evaluator& evaluator, const FitFixed& fixed, std::span<double> gradient,
                    const FitObjective& objective = {}, std::span<double> squares = {},
                    bool* squares_filled = nullptr);

// The number of free parameters of a fit: every branch of the rooted tree
// (2 ntaxa - 2) unless held, 1 for alpha unless held, nclass - 1 for the
// weights unless held (they sum to 1), and 19 for every fitted composition;
// the node frequencies held as given are not counted.
int count_free_parameters(int ntaxa, int nclass, const FitFixed& fixed, int compositions = 0);

// Fits the free parameters from the evaluator's current values; leaves the
// evaluator at the fitted point (weights normalised).
FitResult fit_mixture(Evaluator& evaluator, const FitOptions& options);

}  // namespace lnl
