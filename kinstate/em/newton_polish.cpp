/*
 * Climbs a pair's log-likelihood by Newton steps restricted to a face of the simplex, that is to
 * the states marked free. Each round solves for a step on the face, cuts it where a state reaches
 * 0, and tests it with a pass of the state sums. The current point d, its gradient g, the Hessian
 * h and the free flags carry over between rounds, and g always belongs to d while h may be several
 * steps old. The states at 0 are reconsidered only once a face is done, and with a Hessian and
 * gradient taken at d.
 */
#include "kinstate/em/newton_polish.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace kin::kinstate {
namespace {

using Hessian = std::array<double, kStateCt * kStateCt>;

// Solves a·x = b in place (n unknowns, a row-major n x n), partial
// pivoting; false when singular.
bool solve(std::array<double, 100>& a, std::array<double, 10>& b, std::size_t n) {
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t row = col + 1; row < n; ++row) {
      if (std::abs(a[row * n + col]) > std::abs(a[pivot * n + col])) pivot = row;
    }
    // Written as a negated comparison so that a NaN pivot counts as singular too.
    if (!(std::abs(a[pivot * n + col]) > 0.0)) return false;
    if (pivot != col) {
      for (std::size_t k = 0; k < n; ++k) std::swap(a[col * n + k], a[pivot * n + k]);
      std::swap(b[col], b[pivot]);
    }
    for (std::size_t row = col + 1; row < n; ++row) {
      const double factor = a[row * n + col] / a[col * n + col];
      for (std::size_t k = col; k < n; ++k) a[row * n + k] -= factor * a[col * n + k];
      b[row] -= factor * b[col];
    }
  }
  for (std::size_t col = n; col-- > 0;) {
    double value = b[col];
    for (std::size_t k = col + 1; k < n; ++k) value -= a[col * n + k] * b[k];
    b[col] = value / a[col * n + col];
  }
  return true;
}

bool all_finite(const Coefficients& values) {
  for (const double value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

}  // namespace

// At a maximum each state above 0 has a gradient entry of n, since the sum of d[k]·g[k] adds L / L
// = 1 per marker; informative_ct must therefore count the markers that the sums run over.
Coefficients newton_polish(const NewtonLikelihood& likelihood, int32_t informative_ct, const Coefficients& start,
                           int32_t& pass_ct) {
  constexpr int kStepCap = 60;
  constexpr int kHessianReuse = 8;  // 4: about 15% slower
  constexpr int32_t kHessianCost = 6;
  const double n = static_cast<double>(informative_ct);
  Coefficients d = start;
  Coefficients g;
  Hessian h;
  auto refresh = [&]() {
    PackedHessian packed;
    likelihood.newton_sums(d, g, packed);
    pass_ct += kHessianCost;
    for (std::size_t k = 0; k < kStateCt; ++k) {
      // Unpacks the triangle into both halves: k = 2, j = 1 reads packed[4] and fills h[19] and
      // h[11].
      for (std::size_t j = 0; j <= k; ++j) h[k * kStateCt + j] = h[j * kStateCt + k] = packed[k * (k + 1) / 2 + j];
    }
  };
  refresh();
  if (!all_finite(g)) return start;
  std::array<bool, kStateCt> free{};
  for (std::size_t k = 0; k < kStateCt; ++k) free[k] = d[k] > 0.0;
  bool face_done = false;
  bool fresh = true;
  int steps_since_refresh = 0;
  for (int step_idx = 0; step_idx < kStepCap; ++step_idx) {
    if (face_done) {
      if (!fresh) {
        refresh();
        fresh = true;
        steps_since_refresh = 0;
      }
      bool added = false;
      for (std::size_t k = 0; k < kStateCt; ++k) {
        // A state at 0 raises the likelihood only if its entry exceeds n; with n = 1000 it joins
        // above 1000.001, so rounding alone does not reopen a face.
        if (!free[k] && g[k] > n * (1.0 + 1e-6)) free[k] = added = true;
      }
      if (!added) return d;
      face_done = false;
    }
    Coefficients step{};
    bool solved = false;
    // Each failed attempt removes at least one state from the face, so the system is solved again
    // for a smaller one.
    for (std::size_t attempt = 0; attempt < kStateCt && !solved; ++attempt) {
      std::array<std::size_t, kStateCt> idx{};
      std::size_t f = 0;
      for (std::size_t k = 0; k < kStateCt; ++k) {
        if (free[k]) idx[f++] = k;
      }
      if (f == 0) return d;
      const std::size_t size = f + 1;
      std::array<double, 100> a{};
      std::array<double, 10> b{};
      double trace = 0.0;
      for (std::size_t i = 0; i < f; ++i) trace += h[idx[i] * kStateCt + idx[i]];
      // A tiny share of the mean diagonal keeps the system solvable when states have nearly
      // proportional probabilities on this pair's markers.
      const double ridge = 1e-10 * trace / static_cast<double>(f);
      for (std::size_t i = 0; i < f; ++i) {
        for (std::size_t j = 0; j < f; ++j) a[i * size + j] = h[idx[i] * kStateCt + idx[j]] + (i == j ? ridge : 0.0);
        // The border of ones with b[f] left at 0 makes the step's entries sum to 0, which keeps d
        // on the simplex. The corner stays 0, so solve needs its pivoting.
        a[i * size + f] = 1.0;
        a[f * size + i] = 1.0;
        b[i] = g[idx[i]];
      }
      if (!solve(a, b, size)) return d;
      step = {};
      bool dropped = false;
      for (std::size_t i = 0; i < f; ++i) {
        step[idx[i]] = b[i];
        // A state at 0 that the step would take below 0 stays out.
        if (d[idx[i]] == 0.0 && b[i] <= 0.0) {
          free[idx[i]] = false;
          dropped = true;
        }
      }
      solved = !dropped;
    }
    if (!solved) return d;
    double t = 1.0;
    std::size_t blocking = kStateCt;
    for (std::size_t k = 0; k < kStateCt; ++k) {
      if (step[k] < 0.0 && d[k] + t * step[k] < 0.0) {
        // With d[k] = 0.1 and step[k] = -0.4, t becomes 0.25. Later states are tested against the
        // shortened t, so the last one to cut it is the one that blocks.
        t = d[k] / -step[k];
        blocking = k;
      }
    }
    bool accepted = false;
    for (int halving = 0; halving < 30 && !accepted; ++halving) {
      Coefficients next;
      double sum = 0.0;
      for (std::size_t k = 0; k < kStateCt; ++k) {
        // The blocking state is set to exactly 0, as a rounding residue would count as a positive
        // share.
        next[k] = free[k] && k != blocking ? std::max(0.0, d[k] + t * step[k]) : 0.0;
        sum += next[k];
      }
      for (double& value : next) value /= sum;
      Coefficients next_g;
      likelihood.state_sums(next, next_g);
      ++pass_ct;
      double rise = 0.0;
      double slope = 0.0;
      double move = 0.0;
      for (std::size_t k = 0; k < kStateCt; ++k) {
        rise += next_g[k] * (next[k] - d[k]);
        slope += g[k] * (next[k] - d[k]);
        move = std::max(move, std::abs(next[k] - d[k]));
      }
      if (all_finite(next_g) && rise >= -0.5 * slope) {
        accepted = true;
        d = next;
        g = next_g;
        fresh = false;
        // A step cut short by a state reaching 0 is small because that state
        // was nearly 0, not because the face's optimum is near: the smaller
        // face goes on.
        if (blocking < kStateCt) {
          free[blocking] = false;
        } else if (move < 1e-9 || (halving > 0 && move < 1e-7)) {
          face_done = true;
        }
        if (halving > 0 || ++steps_since_refresh >= kHessianReuse) {
          refresh();
          fresh = true;
          steps_since_refresh = 0;
        }
      } else {
        t /= 2.0;
        // Half the step ends before the boundary, so no state reaches 0 there and none may be
        // dropped.
        blocking = kStateCt;
      }
    }
    if (!accepted) {
      // Failure with a current Hessian ends the face; with an old one the step is tried again
      // after a refresh.
      if (fresh) {
        face_done = true;
      } else {
        refresh();
        fresh = true;
        steps_since_refresh = 0;
      }
    }
  }
  return d;
}

}  // namespace kin::kinstate
