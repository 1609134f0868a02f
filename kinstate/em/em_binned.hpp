// The converged EM's state sums from binned moments of a pair's groups.
//
// Every group but the opposite homozygotes lies on one axis x (em_fast_kernel.hpp),
// and its sums are Σ w·x^j / poly(x) with poly of degree D = 3, 2, 2, 1
// and coefficients that are not negative. The entries are put once per pair
// into bins of x, eight to an octave (from the bits of x: a bin holds the x
// whose exponent and top three mantissa bits agree), and each bin keeps the
// moments M_m = Σ w·u^m, u = x / c - 1 for its centre c, |u| <= 1/17. An
// iteration then expands 1/poly(c·(1 + u)) as a series in u to order K (series
// division by poly's Taylor coefficients at c) and takes
//   Σ w·x^j / poly(x) ≈ Σ_m f_m · c^j · Σ_l C(j, l) M_{m + l},
// a few dozen bins in place of thousands of entries.
//
// Error bound: a polynomial of degree D whose coefficients are not negative
// (and not all zero) has no root z with |arg z| < π/D, so every root lies at
// least R = c·sin(π/3) from c for D = 3 and R = c for D <= 2. With ρ = c/17 / R
// each series coefficient is at most C(m + D - 1, D - 1)·ρ^m / poly(c) in
// size and poly(x) at most (1 + ρ)^D·poly(c), so the series cut after order K
// errs on each entry by a fraction at most
//   (1 + ρ)^D · Σ_{m > K} C(m + D - 1, D - 1) ρ^m,
// and K is the least order for which this is below kBinnedRelativeError. Every
// term of a sum is positive, so each sum is within that fraction too (rounding
// aside, some units in the last place). The bound holds for every d of the
// simplex, so the bins and orders are fixed per pair.
//
// A group whose x reach below 2^-30 (more bins than pay) and the opposite
// group (two variables) take the exact kernel. The log-likelihood is always
// the exact one: the iteration asks for it only at the start, the end and
// where the gradient bounds do not decide. Tried: that too from the bins (the
// series of log poly, the factors' part from one exact pass at kEmStart): no
// faster, the bins' logarithms cost what the two or three passes saved.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/em_fast_kernel.hpp"
#include "kinstate/em/newton_polish.hpp"

namespace kin::kinstate::em_fast {

inline constexpr double kBinnedRelativeError = 1e-13;
// The highest series order the buffers hold.
inline constexpr int kBinnedMaxOrder = 16;

// The least series order K whose cut errs by at most max_error for a
// polynomial of degree degree at ratio rho (see above).
int binned_series_order(int degree, double rho, double max_error);

class BinnedLikelihood final : public NewtonLikelihood {
 public:
  // exact_sums: a group sums kernel, for the groups not binned; loglik_fn
  // the log-likelihood. Sizes every buffer once.
  BinnedLikelihood(GroupSumsFn exact_sums, GroupLoglikFn loglik_fn);

  // Bins a pair's groups; they must stay alive and unchanged until the next
  // call. Allocates nothing.
  void prepare(const PairGroups& groups);

  void state_sums(const Coefficients& d, Coefficients& sums) const override;
  double loglik(const Coefficients& d) const override { return loglik_(*groups_, d); }
  // The sums as state_sums gives them; the curvature of a binned group from
  // its bins, each taken as all its weight at its mean x (Newton's method
  // needs only a rough curvature: the gradient decides where it ends), of
  // the others exact (em_group_newton.hpp).
  void newton_sums(const Coefficients& d, Coefficients& sums, PackedHessian& h) const override;
  // |loglik(kEmStart)| with each bin's weight at its mean x (within about
  // 1e-4 of it; exact for the groups not binned): a pass over the entries
  // with a logarithm each costs more than the rest of a pair's fit.
  double loglik_scale() const override;

  // Moments kept per bin: M_0 .. M_15, enough for the series orders that the
  // bound asks for (12, 11, 10) and the degree.
  static constexpr std::size_t kMomentCt = 16;

 private:
  // The four one-axis groups: same_hom, first_hom, second_hom, het.
  static constexpr std::size_t kAxisGroupCt = 4;
  static constexpr std::array<int, kAxisGroupCt> kDegrees = {3, 2, 2, 1};
  // Bins of x in [2^-30, 1]: 8 an octave, and the one holding 1.
  static constexpr int kBinsPerOctave = 8;
  static constexpr std::size_t kMaxBins = 30 * kBinsPerOctave + 1;
  static constexpr std::size_t kBinStride = (kMaxBins + 3) / 4 * 4;

  // One group's nonempty bins, structure of arrays: the centre's powers
  // c^0..c^D, and n[(j·(K + 1) + m)·kBinStride + b] = c^j · Σ_l C(j, l) M_{m + l}.
  struct Binned {
    bool exact = false;
    int order = 0;
    std::size_t bin_ct = 0;
    std::vector<double> centre_pow;  // [k · kBinStride + b]
    std::vector<double> n;
    // Each bin's weight M_0 and mean x, for the curvature.
    std::vector<double> point_w;
    std::vector<double> point_x;
  };

  void bin_group(const Group& group, int degree, Binned& binned);
  // The pair's groups that take the exact sums: the opposite group and the
  // axis groups not binned; the others empty.
  PairGroups unbinned_groups() const;
  // Monomial sums of one binned group under its polynomial coefficients.
  void binned_sums(const Binned& binned, int degree, const double* coefs, double* sums) const;

  GroupSumsFn exact_sums_;
  GroupLoglikFn loglik_;
  const PairGroups* groups_ = nullptr;
  std::array<int, kAxisGroupCt> orders_{};
  std::array<Binned, kAxisGroupCt> binned_;
  // Scratch while binning: the moments by grid bin and the bins in use.
  std::vector<double> grid_moments_;  // [grid bin · kMomentCt + m]
  std::vector<std::size_t> grid_used_;
  // The centre of each grid bin and its inverse.
  std::vector<double> centres_;
  std::vector<double> inv_centres_;
};

}  // namespace kin::kinstate::em_fast
