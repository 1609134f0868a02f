// Converged EM: the maximum-likelihood coefficients of a pair.
//
// The classic estimate stops once two successive coefficient vectors lie
// within kEmTolerance of each other, which leaves coefficients that head for
// 0 short of it. The converged estimate iterates the same EM map, accelerated
// by SQUAREM (Varadhan and Roland 2008, scheme 3), to the maximum of the
// log-likelihood over the nine-state simplex:
//   - a cycle takes two EM steps from d, extrapolates along them with a step
//     length alpha >= 1, sets extrapolated coefficients below
//     kBoundaryThreshold to 0 (the point scaled back to sum 1) and takes one
//     more EM step from there; it keeps that point only when the
//     log-likelihood there is at least d's, and falls back to the two plain
//     EM steps otherwise, so every accepted point lies in the simplex and the
//     log-likelihood never goes down;
//   - a fit stops when a cycle raises the log-likelihood by less than
//     kLoglikTolerance times its magnitude at the start, or moves d by less
//     than kStepTolerance (Euclidean distance), or when kConvergedStepCap EM
//     steps are spent. A coefficient at 0 whose gradient says it would raise
//     the likelihood is then given a small value and the fit goes on;
//   - the coefficients below kBoundaryThreshold are then set to 0, the others
//     scaled to sum 1 and re-fitted on that face of the simplex (EM keeps a
//     zero coefficient at zero), and the face's estimate replaces the first
//     one when its log-likelihood is at least as high.
// The log-likelihood is concave in d, so the comparisons use the gradient
// (the state sums that the next EM step computes anyway) as bounds, and
// logarithms are taken only at the start, at the end and where a bound does
// not decide.
// iteration_ct counts EM steps (passes over the pair's markers, each one
// iteration of the classic estimate) of all fits; it is kConvergedStepCap or
// more when the cap cut the estimate short. loglik is the full
// log-likelihood, the sum over the informative markers of
// log(d1·P1(m) + ... + d9·P9(m)), comparable between pairs and modes.
#pragma once

#include <cmath>
#include <cstdint>

#include "kinstate/em/em.hpp"
#include "kinstate/em/em_fast_kernel.hpp"
#include "kinstate/em/em_groups.hpp"

namespace kin::kinstate {

inline constexpr double kLoglikTolerance = 1e-10;
inline constexpr double kStepTolerance = 1e-8;
inline constexpr int32_t kConvergedStepCap = 10000;
inline constexpr double kBoundaryThreshold = 1e-4;

// What the converged iteration needs of one pair's markers.
class PairLikelihood {
 public:
  virtual ~PairLikelihood() = default;
  // sums[k - 1] = sum over the informative markers of Pk(m) / L(m), L(m) the
  // marker's likelihood under d: the gradient of the log-likelihood. The EM
  // step is d_k · sums[k - 1] / informative_ct.
  virtual void state_sums(const Coefficients& d, Coefficients& sums) const = 0;
  // The full log-likelihood at d; -inf when d makes a marker impossible.
  virtual double loglik(const Coefficients& d) const = 0;
  // The stopping rule's scale: |loglik(kEmStart)|, or a value within 1e-3 of
  // it that costs less.
  virtual double loglik_scale() const { return std::abs(loglik(kEmStart)); }
};

// The converged estimate over informative_ct markers, from start (a point of
// the simplex; a coefficient that starts at 0 stays there until the fit asks
// for it). No informative marker: nine NaN after one step, as the classic
// estimate gives.
// with_loglik false: the result's loglik is left NaN unless a comparison of
// faces took it anyway (a run that writes no log-likelihood saves the pass).
EmResult converge_em(const PairLikelihood& likelihood, int32_t informative_ct, const Coefficients& start = kEmStart,
                     bool with_loglik = true);

// The reference: the converged estimate over the nine state probability
// vectors (layout and skip rule of em_estimate), every sum a plain loop over
// the markers in marker and state order, from start.
EmResult em_estimate_converged(int32_t marker_ct, const StateProbVectors& state_probs,
                               const Coefficients& start = kEmStart);

// The full log-likelihood of d over the vectors' informative markers.
double em_loglik(int32_t marker_ct, const StateProbVectors& state_probs, const Coefficients& d);

namespace em_fast {

// The converged iteration's view of a pair's groups: the state sums from a
// group sums kernel, the log-likelihood from a group_loglik build. Holds
// references only.
class GroupedLikelihood final : public PairLikelihood {
 public:
  GroupedLikelihood(const PairGroups& groups, GroupSumsFn group_sums, GroupLoglikFn loglik_fn)
      : groups_(groups), group_sums_(group_sums), loglik_(loglik_fn) {}
  void state_sums(const Coefficients& d, Coefficients& sums) const override;
  double loglik(const Coefficients& d) const override { return loglik_(groups_, d); }

 private:
  const PairGroups& groups_;
  GroupSumsFn group_sums_;
  GroupLoglikFn loglik_;
};

}  // namespace em_fast
}  // namespace kin::kinstate
