// Newton's method over the nine-state simplex, as the start of the converged
// EM: SQUAREM creeps along the flat maxima near the simplex's boundary that
// most unrelated pairs have (tens to thousands of passes), which Newton's
// method crosses in a few steps.
#pragma once

#include <array>
#include <cstdint>

#include "kinstate/em/em.hpp"
#include "kinstate/em/em_converged.hpp"

namespace kin::kinstate {

// The lower triangle of a symmetric 9 x 9 matrix, h[k·(k+1)/2 + j] for j <= k.
using PackedHessian = std::array<double, 45>;

// A pair's likelihood that also gives the curvature.
class NewtonLikelihood : public PairLikelihood {
 public:
  // sums as state_sums gives them (Σ P / L, the gradient), and h the lower
  // triangle of Σ P Pᵀ / L², the negated Hessian of the log-likelihood, at d.
  virtual void newton_sums(const Coefficients& d, Coefficients& sums, PackedHessian& h) const = 0;
};

// Newton's method over the faces of the simplex, from start, with the
// Hessian taken afresh only every kHessianReuse steps or after a step that
// had to be shortened (a chord method: the steps in between cost one pass
// of the state sums). A step is kept when the gradient at its end, g1·s,
// is at least -1/2 of the gradient at its start, g0·s (for a quadratic
// along the step: the log-likelihood rose by at least a quarter of what
// g0·s promised), which needs no logarithm; a step that would take a state
// below 0 stops there and drops the state from the face; at the face's
// optimum the states at 0 that the gradient asks for join. It only
// chooses converge_em's start (which then finishes under its own rules,
// in one or two passes from here), so the rule need not be strict.
// pass_ct counts its passes, a Hessian as kHessianCost (its time over a
// pass of the sums).
// Tried: a line search on the log-likelihood with a fresh Hessian every
// step (1.7x slower); accepting only g1·s >= 0 (it halves every full step).
Coefficients newton_polish(const NewtonLikelihood& likelihood, int32_t informative_ct, const Coefficients& start,
                           int32_t& pass_ct);

}  // namespace kin::kinstate
