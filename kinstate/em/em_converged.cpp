#include "kinstate/em/em_converged.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kinstate/em/em_converged_loglik_internal.hpp"
#include "kinstate/em/em_groups.hpp"

namespace kin::kinstate {
namespace {

// ---- The reference over the nine state probability vectors ----------------

class VectorLikelihood final : public PairLikelihood {
 public:
  VectorLikelihood(int32_t marker_ct, const StateProbVectors& state_probs)
      : marker_ct_(static_cast<std::size_t>(marker_ct)), state_probs_(state_probs) {}

  // Markers that em_estimate skips: all nine probabilities compare equal to 0.
  bool informative(std::size_t marker_idx) const {
    for (const std::span<const double>& state : state_probs_) {
      if (state[marker_idx] != 0.0) return true;
    }
    return false;
  }
  int32_t informative_ct() const {
    int32_t count = 0;
    for (std::size_t marker_idx = 0; marker_idx < marker_ct_; ++marker_idx) count += informative(marker_idx) ? 1 : 0;
    return count;
  }
  double marker_likelihood(std::size_t marker_idx, const Coefficients& d) const {
    double likelihood = d[0] * state_probs_[0][marker_idx];
    for (std::size_t k = 1; k < kStateCt; ++k) likelihood += d[k] * state_probs_[k][marker_idx];
    return likelihood;
  }

  void state_sums(const Coefficients& d, Coefficients& sums) const override {
    sums = {};
    for (std::size_t marker_idx = 0; marker_idx < marker_ct_; ++marker_idx) {
      if (!informative(marker_idx)) continue;
      const double likelihood = marker_likelihood(marker_idx, d);
      for (std::size_t k = 0; k < kStateCt; ++k) sums[k] += state_probs_[k][marker_idx] / likelihood;
    }
  }
  double loglik(const Coefficients& d) const override {
    double sum = 0.0;
    for (std::size_t marker_idx = 0; marker_idx < marker_ct_; ++marker_idx) {
      if (informative(marker_idx)) sum += std::log(marker_likelihood(marker_idx, d));
    }
    return sum;
  }

 private:
  std::size_t marker_ct_;
  const StateProbVectors& state_probs_;
};

// ---- SQUAREM over the simplex ----------------------------------------------

double distance(const Coefficients& a, const Coefficients& b) {
  double sum_sq = 0.0;
  for (std::size_t k = 0; k < kStateCt; ++k) sum_sq += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(sum_sq);
}

// g·(b - a). The log-likelihood is concave in d (a sum of logarithms of
// functions linear in d), so with g its gradient at a this bounds
// loglik(b) - loglik(a) from above, and with g its gradient at b from below.
double directional_change(const Coefficients& g, const Coefficients& a, const Coefficients& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < kStateCt; ++k) sum += g[k] * (b[k] - a[k]);
  return sum;
}

bool all_finite(const Coefficients& values) {
  for (double value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// A point of the simplex and the gradient of the log-likelihood there (the
// state sums).
struct Point {
  Coefficients d;
  Coefficients g;
};

// SQUAREM scheme 3 with the step length alpha bounded below by 1 and above by
// a bound that grows fourfold after an accepted step at the bound and shrinks
// fourfold after a rejected one, as in the authors' implementation. Two
// changes for the simplex:
//   - an extrapolated coefficient below 0 is set to 0 (and the point scaled
//     back to sum 1), so that coefficients that head for 0 get there;
//   - a cycle's point is accepted when the gradient there says the
//     log-likelihood has not gone down from the cycle's start (the lower
//     bound above), which needs no logarithm: the gradient is the state sums
//     that the next EM step takes anyway.
// Once a fit stops, a coefficient at 0 whose state sum exceeds the
// informative count (the others' common value at a maximum) would raise the
// likelihood; it is given kRevivedValue and the fit goes on, so that only a
// maximum ends it. One instance per pair: step_ct counts the passes over the
// markers of every fit it makes.
class Squarem {
 public:
  Squarem(const PairLikelihood& likelihood, int32_t informative_ct)
      : likelihood_(likelihood), divisor_(static_cast<double>(informative_ct)) {}

  int32_t step_ct() const { return step_ct_; }
  bool budget_left() const { return step_ct_ < kConvergedStepCap; }

  // d with its gradient: one pass over the markers.
  Point at(const Coefficients& d) {
    Point point{d, {}};
    likelihood_.state_sums(d, point.g);
    ++step_ct_;
    return point;
  }

  // From start until a cycle raises the log-likelihood by less than
  // loglik_tolerance or moves d by less than kStepTolerance, or the budget
  // ends. revive: whether coefficients at 0 may come back.
  Point fit(Point start, double loglik_tolerance, bool revive);

 private:
  static constexpr double kStepGrowth = 4.0;
  static constexpr double kClipThreshold = kBoundaryThreshold;
  static constexpr double kKktSlack = 1e-6;
  static constexpr double kRevivedValue = 1e-3;
  static constexpr int kMaxRevivalCt = 2 * kStateCt;

  // The EM map d_k · g_k / informative count, from a point's gradient.
  Coefficients em_map(const Point& point) const {
    Coefficients next;
    for (std::size_t k = 0; k < kStateCt; ++k) next[k] = point.d[k] * point.g[k] / divisor_;
    return next;
  }
  // One SQUAREM cycle from p; next is the accepted point.
  void cycle(const Point& p, Point& next);
  // Revives the coefficients at 0 that the gradient at point asks for; false
  // when there are none.
  bool revive_at(Point& point);

  const PairLikelihood& likelihood_;
  double divisor_;
  int32_t step_ct_ = 0;
  double step_max_ = 1.0;
  // States revived in the current fit: their maximum lies below the clip
  // threshold, so from then on only a negative extrapolation sets them to 0.
  std::array<bool, kStateCt> revived_{};
};

void Squarem::cycle(const Point& p, Point& next) {
  const Coefficients d1 = em_map(p);
  const Point p1 = at(d1);
  const Coefficients d2 = em_map(p1);

  Coefficients r;
  Coefficients v;
  double r_sq = 0.0;
  double v_sq = 0.0;
  for (std::size_t k = 0; k < kStateCt; ++k) {
    r[k] = d1[k] - p.d[k];
    v[k] = (d2[k] - d1[k]) - r[k];
    r_sq += r[k] * r[k];
    v_sq += v[k] * v[k];
  }
  double alpha = std::sqrt(r_sq / v_sq);
  if (!(alpha > 1.0)) alpha = 1.0;
  if (alpha > step_max_) alpha = step_max_;

  bool accepted = alpha == 1.0;
  if (alpha > 1.0 && budget_left()) {
    Coefficients candidate;
    double sum = 0.0;
    for (std::size_t k = 0; k < kStateCt; ++k) {
      candidate[k] = p.d[k] + 2.0 * alpha * r[k] + alpha * alpha * v[k];
      if (candidate[k] < (revived_[k] ? 0.0 : kClipThreshold)) candidate[k] = 0.0;
      sum += candidate[k];
    }
    for (double& value : candidate) value /= sum;
    // A candidate that makes a marker impossible has a gradient that is not
    // finite.
    const Point stabilizing = at(candidate);
    if (all_finite(stabilizing.g) && budget_left()) {
      next = at(em_map(stabilizing));
      accepted = all_finite(next.g) && directional_change(next.g, p.d, next.d) >= 0.0;
    }
  }
  if (accepted && alpha == step_max_) step_max_ *= kStepGrowth;
  if (!accepted && alpha == step_max_) step_max_ = std::max(1.0, step_max_ / kStepGrowth);
  if (!accepted || alpha == 1.0) next = at(d2);
}

bool Squarem::revive_at(Point& point) {
  bool revived = false;
  for (std::size_t k = 0; k < kStateCt; ++k) {
    if (point.d[k] == 0.0 && point.g[k] > divisor_ * (1.0 + kKktSlack)) {
      point.d[k] = kRevivedValue;
      revived_[k] = true;
      revived = true;
    }
  }
  if (!revived) return false;
  double sum = 0.0;
  for (double value : point.d) sum += value;
  for (double& value : point.d) value /= sum;
  point = at(point.d);
  return true;
}

Point Squarem::fit(Point start, double loglik_tolerance, bool revive) {
  Point p = start;
  int revival_ct = 0;
  revived_ = {};
  while (budget_left()) {
    const Coefficients d1 = em_map(p);
    bool stop = false;
    // A NaN distance (no informative marker, a NaN probability) stops, as in
    // the classic estimate, with that step's coefficients.
    const double first_move = distance(d1, p.d);
    if (std::isnan(first_move)) return Point{d1, p.g};
    if (first_move < kStepTolerance) {
      stop = true;
    } else {
      Point next;
      cycle(p, next);
      stop = directional_change(p.g, p.d, next.d) < loglik_tolerance || !(distance(next.d, p.d) >= kStepTolerance);
      p = next;
    }
    if (stop) {
      if (revive && revival_ct < kMaxRevivalCt && budget_left() && revive_at(p)) {
        ++revival_ct;
        continue;
      }
      break;
    }
  }
  return p;
}

}  // namespace

EmResult converge_em(const PairLikelihood& likelihood, int32_t informative_ct, const Coefficients& start,
                     bool with_loglik) {
  Squarem squarem(likelihood, informative_ct);
  // The stopping rule's scale: the log-likelihood at the fixed start, which
  // is of the same size wherever the fit starts; only its size counts, so an
  // engine may give it approximately (PairLikelihood::loglik_scale).
  // (Tried: going on until the concave log-likelihood's duality gap, max g_k
  // - informative count over the face, certifies 1e-9 of the magnitude; warm
  // and fixed starts then agree to 1e-13 instead of 1e-8, but a fit takes 2
  // to 13 times the passes, so the rule stays.)
  const double tolerance = kLoglikTolerance * likelihood.loglik_scale();
  Point best = squarem.fit(squarem.at(start), tolerance, true);

  // The face that the small coefficients head for. best_loglik: the
  // log-likelihood at best.d once a comparison has taken it.
  double best_loglik = std::numeric_limits<double>::quiet_NaN();
  Coefficients face = best.d;
  bool on_face = false;
  double kept = 0.0;
  for (double& value : face) {
    if (value > 0.0 && value < kBoundaryThreshold) {
      value = 0.0;
      on_face = true;
    }
    kept += value;
  }
  if (on_face && kept > 0.0 && squarem.budget_left()) {
    for (double& value : face) value /= kept;
    const Point face_start = squarem.at(face);
    // A face on which some marker is impossible has a gradient that is not
    // finite there, and log-likelihood -inf.
    if (all_finite(face_start.g)) {
      const Point face_fit = squarem.fit(face_start, tolerance, false);
      // The gradient at the face's estimate bounds its gain over the first
      // from below; only where that bound is negative do the two
      // log-likelihoods decide.
      if (directional_change(face_fit.g, best.d, face_fit.d) >= 0.0) {
        best = face_fit;
      } else {
        const double face_loglik = likelihood.loglik(face_fit.d);
        best_loglik = likelihood.loglik(best.d);
        if (face_loglik >= best_loglik) {
          best = face_fit;
          best_loglik = face_loglik;
        }
      }
    }
  }
  EmResult result{best.d, squarem.step_ct()};
  result.informative_ct = informative_ct;
  if (!std::isnan(best_loglik)) {
    result.loglik = best_loglik;
  } else if (with_loglik) {
    result.loglik = likelihood.loglik(best.d);
  }
  return result;
}

EmResult em_estimate_converged(int32_t marker_ct, const StateProbVectors& state_probs, const Coefficients& start) {
  const VectorLikelihood likelihood(marker_ct, state_probs);
  return converge_em(likelihood, likelihood.informative_ct(), start);
}

double em_loglik(int32_t marker_ct, const StateProbVectors& state_probs, const Coefficients& d) {
  return VectorLikelihood(marker_ct, state_probs).loglik(d);
}

namespace em_fast {

double group_loglik(const PairGroups& groups, const Coefficients& d) { return vector_group_loglik(groups, d); }

void GroupedLikelihood::state_sums(const Coefficients& d, Coefficients& sums) const {
  GroupTerms group_sums;
  group_sums_(groups_, group_coefs(d), group_sums);
  sums = state_sums_of(group_sums);
}

}  // namespace em_fast
}  // namespace kin::kinstate
