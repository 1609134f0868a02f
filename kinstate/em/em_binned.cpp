#include "kinstate/em/em_binned.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>

#include "kinstate/em/em_group_newton.hpp"
#include "kinstate/em/em_groups.hpp"

// The moments and the series are built for AVX2 machines and the baseline,
// the build chosen when the program loads (an ifunc resolver). Under
// ThreadSanitizer a resolver runs before the sanitizer's runtime has started
// and crashes the program, and clang (the fuzzing build) takes no clones of a
// function template, so those builds keep the baseline alone.
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define KIN_BINNED_CLONES
#else
#define KIN_BINNED_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

namespace kin::kinstate::em_fast {
namespace {

// The grid: a bin per value of a double's bits above the low 49, that is per
// exponent and top three mantissa bits, from 2^-30 on.
constexpr int kGridShift = 49;
const uint64_t kGridLow = std::bit_cast<uint64_t>(0x1p-30) >> kGridShift;

constexpr double kBinomial[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};

// Half a bin's width over its centre, at most: the lowest bin of an octave,
// [1, 1 + 1/8) · 2^e, gives (1/16) / (17/16).
constexpr double kHalfWidthRatio = 1.0 / 17.0;

double root_distance_ratio(int degree) {
  // The nearest root is at least c·sin(π/3) from c for a cubic, c otherwise.
  return degree == 3 ? std::sqrt(3.0) / 2.0 : 1.0;
}

typedef double Vec4 __attribute__((vector_size(32)));

// Adds w·u^0 .. w·u^15 of each entry of weight above 0 (u = x / c - 1, c its
// bin's centre) to its bin's row of grid_moments, and appends each bin to
// used when it gets its first entry. False at an x off the grid (below
// 2^-30, above 1, NaN): that group takes the exact sum. Built for AVX2 with
// FMA too, and chosen at the first call.
KIN_BINNED_CLONES bool accumulate_moments(
    const Group& group, const double* inv_centres, double* grid_moments, std::size_t* used, std::size_t& used_ct) {
  static_assert(BinnedLikelihood::kMomentCt == 16, "four vectors of moments an entry");
  const std::size_t entry_ct = group.x.size();
  const double* xs = group.x.data();
  const int32_t* ws = group.w.data();
  for (std::size_t entry_idx = 0; entry_idx < entry_ct; ++entry_idx) {
    const int32_t weight = ws[entry_idx];
    if (weight == 0) continue;
    const double x = xs[entry_idx];
    if (!(x >= 0x1p-30 && x <= 1.0)) return false;
    const std::size_t grid_idx = (std::bit_cast<uint64_t>(x) >> kGridShift) - kGridLow;
    double* row = grid_moments + grid_idx * BinnedLikelihood::kMomentCt;
    if (row[0] == 0.0) used[used_ct++] = grid_idx;
    const double u = x * inv_centres[grid_idx] - 1.0;
    const auto w = static_cast<double>(weight);
    const double u2 = u * u;
    const double u4 = u2 * u2;
    Vec4 power = Vec4{w, w * u, w * u2, w * u2 * u};
    for (std::size_t quad = 0; quad < 4; ++quad) {
      Vec4 sum;
      std::memcpy(&sum, row + 4 * quad, sizeof sum);
      sum += power;
      std::memcpy(row + 4 * quad, &sum, sizeof sum);
      power *= u4;
    }
  }
  return true;
}

}  // namespace

int binned_series_order(int degree, double rho, double max_error) {
  // C(m + D - 1, D - 1) ρ^m for m = 0, 1, ...; the tail beyond K summed far
  // enough that the rest is negligible (ρ < 1/10 here).
  auto term = [&](int m) {
    double binomial = 1.0;
    for (int k = 1; k < degree; ++k) binomial = binomial * (m + k) / k;
    return binomial * std::pow(rho, m);
  };
  const double growth = std::pow(1.0 + rho, degree);
  for (int order = 0; order < 200; ++order) {
    double tail = 0.0;
    for (int m = order + 1; m < order + 200; ++m) tail += term(m);
    if (growth * tail <= max_error) return order;
  }
  return 200;
}

BinnedLikelihood::BinnedLikelihood(GroupSumsFn exact_sums, GroupLoglikFn loglik_fn)
    : exact_sums_(exact_sums), loglik_(loglik_fn) {
  for (std::size_t group_idx = 0; group_idx < kAxisGroupCt; ++group_idx) {
    const int degree = kDegrees[group_idx];
    orders_[group_idx] =
        binned_series_order(degree, kHalfWidthRatio / root_distance_ratio(degree), kBinnedRelativeError);
    Binned& binned = binned_[group_idx];
    // The moments reach order K + D.
    binned.order = std::min(orders_[group_idx], static_cast<int>(kMomentCt) - degree - 1);
    binned.centre_pow.assign(static_cast<std::size_t>(degree + 1) * kBinStride, 1.0);
    binned.n.assign(static_cast<std::size_t>((degree + 1) * (binned.order + 1)) * kBinStride, 0.0);
    binned.point_w.assign(kMaxBins, 0.0);
    binned.point_x.assign(kMaxBins, 0.0);
  }
  grid_moments_.assign(kMaxBins * kMomentCt, 0.0);
  grid_used_.assign(kMaxBins, 0);
  centres_.resize(kMaxBins);
  inv_centres_.resize(kMaxBins);
  for (std::size_t grid_idx = 0; grid_idx < kMaxBins; ++grid_idx) {
    const uint64_t key = grid_idx + kGridLow;
    centres_[grid_idx] =
        0.5 * (std::bit_cast<double>(key << kGridShift) + std::bit_cast<double>((key + 1) << kGridShift));
    inv_centres_[grid_idx] = 1.0 / centres_[grid_idx];
  }
}

void BinnedLikelihood::prepare(const PairGroups& groups) {
  groups_ = &groups;
  bin_group(groups.same_hom, kDegrees[0], binned_[0]);
  bin_group(groups.first_hom, kDegrees[1], binned_[1]);
  bin_group(groups.second_hom, kDegrees[2], binned_[2]);
  bin_group(groups.het, kDegrees[3], binned_[3]);
}

void BinnedLikelihood::bin_group(const Group& group, int degree, Binned& binned) {
  const int order = binned.order;
  binned.exact = false;
  binned.bin_ct = 0;
  grid_used_.clear();
  const std::size_t entry_ct = group.x.size();
  std::size_t used_ct = 0;
  binned.exact = !accumulate_moments(group, inv_centres_.data(), grid_moments_.data(), grid_used_.data(), used_ct);
  // A bin costs about (K + 1)·(2D + 1) operations an iteration, an entry of
  // the exact kernel about ten.
  const std::size_t bin_cost = static_cast<std::size_t>((order + 1) * (2 * degree + 1));
  if (!binned.exact && used_ct * bin_cost > 10 * entry_ct) binned.exact = true;
  if (!binned.exact) {
    const std::size_t bin_ct = used_ct;
    for (std::size_t bin_idx = 0; bin_idx < bin_ct; ++bin_idx) {
      const std::size_t grid_idx = grid_used_[bin_idx];
      const double centre = centres_[grid_idx];
      const double* moments = grid_moments_.data() + grid_idx * kMomentCt;
      binned.point_w[bin_idx] = moments[0];
      binned.point_x[bin_idx] = centre * (1.0 + moments[1] / moments[0]);
      double centre_pow = 1.0;
      for (int j = 0; j <= degree; ++j) {
        binned.centre_pow[static_cast<std::size_t>(j) * kBinStride + bin_idx] = centre_pow;
        for (int m = 0; m <= order; ++m) {
          double sum = 0.0;
          for (int l = 0; l <= j; ++l) sum += kBinomial[j][l] * moments[m + l];
          binned.n[static_cast<std::size_t>(j * (order + 1) + m) * kBinStride + bin_idx] = centre_pow * sum;
        }
        centre_pow *= centre;
      }
    }
    // The bins up to a multiple of four: centre 1, moments 0.
    for (std::size_t bin_idx = bin_ct; bin_idx % 4 != 0; ++bin_idx) {
      for (int j = 0; j <= degree; ++j) {
        binned.centre_pow[static_cast<std::size_t>(j) * kBinStride + bin_idx] = 1.0;
        for (int m = 0; m <= order; ++m) binned.n[static_cast<std::size_t>(j * (order + 1) + m) * kBinStride + bin_idx] = 0.0;
      }
    }
    binned.bin_ct = bin_ct;
  }
  for (std::size_t used_idx = 0; used_idx < used_ct; ++used_idx) {
    const std::size_t grid_idx = grid_used_[used_idx];
    double* moments = grid_moments_.data() + grid_idx * kMomentCt;
    for (std::size_t m = 0; m < kMomentCt; ++m) moments[m] = 0.0;
  }
}

namespace {

// Tried: eight bins at a time, two chains of four (1.34 s against 0.93 s for
// 2,497 converged pairs at 1,000 x 20,000 on Zen 3: the series spill).
//
// Four bins at a time, the series and the sums in registers; built for AVX2
// with FMA too, and chosen at the first call. The bins past bin_ct up to a
// multiple of four have centre 1 and moments 0: finite, adding nothing.
template <std::size_t kDegree>
KIN_BINNED_CLONES void binned_sums_of(
    std::size_t bin_ct, int order, std::size_t stride, const double* centre_pow, const double* n,
    const double* coefs, double* sums) {
  Vec4 total[kDegree + 1] = {};
  for (std::size_t b = 0; b < bin_ct; b += 4) {
    Vec4 pow[kDegree + 1];
    for (std::size_t k = 0; k <= kDegree; ++k) std::memcpy(&pow[k], centre_pow + k * stride + b, sizeof(Vec4));
    // poly(c·(1 + u)) = Σ_n a_n u^n, a_n = Σ_k C(k, n) coef_k c^k.
    Vec4 a[kDegree + 1];
    for (std::size_t m = 0; m <= kDegree; ++m) {
      a[m] = Vec4{} + 0.0;
      for (std::size_t k = m; k <= kDegree; ++k) a[m] += (kBinomial[k][m] * coefs[k]) * pow[k];
    }
    // 1 / poly by series division: f_0 = 1 / a_0, f_m = -f_0 Σ_n a_n f_{m - n};
    // f_m enters the sums as soon as it is known.
    Vec4 f[kBinnedMaxOrder + 1];
    f[0] = 1.0 / a[0];
    Vec4 acc[kDegree + 1];
    for (std::size_t j = 0; j <= kDegree; ++j) {
      Vec4 moment;
      std::memcpy(&moment, n + j * static_cast<std::size_t>(order + 1) * stride + b, sizeof moment);
      acc[j] = f[0] * moment;
    }
    for (std::size_t m = 1; m <= static_cast<std::size_t>(order); ++m) {
      Vec4 sum = a[1] * f[m - 1];
      for (std::size_t k = 2; k <= kDegree && k <= m; ++k) sum += a[k] * f[m - k];
      f[m] = -f[0] * sum;
      for (std::size_t j = 0; j <= kDegree; ++j) {
        Vec4 moment;
        std::memcpy(&moment, n + (j * static_cast<std::size_t>(order + 1) + m) * stride + b, sizeof moment);
        acc[j] += f[m] * moment;
      }
    }
    for (std::size_t j = 0; j <= kDegree; ++j) total[j] += acc[j];
  }
  for (std::size_t j = 0; j <= kDegree; ++j) sums[j] = (total[j][0] + total[j][1]) + (total[j][2] + total[j][3]);
}

}  // namespace

void BinnedLikelihood::binned_sums(const Binned& binned, int degree, const double* coefs, double* sums) const {
  const double* pow = binned.centre_pow.data();
  const double* n = binned.n.data();
  if (degree == 3) binned_sums_of<3>(binned.bin_ct, binned.order, kBinStride, pow, n, coefs, sums);
  if (degree == 2) binned_sums_of<2>(binned.bin_ct, binned.order, kBinStride, pow, n, coefs, sums);
  if (degree == 1) binned_sums_of<1>(binned.bin_ct, binned.order, kBinStride, pow, n, coefs, sums);
}

void BinnedLikelihood::state_sums(const Coefficients& d, Coefficients& sums) const {
  const GroupTerms coefs = group_coefs(d);
  GroupTerms group_sums;
  // The groups that take the exact kernel, the others left empty.
  PairGroups exact;
  exact.opposite = groups_->opposite;
  const bool exact_same = binned_[0].exact;
  const bool exact_first = binned_[1].exact;
  const bool exact_second = binned_[2].exact;
  const bool exact_het = binned_[3].exact;
  if (exact_same) exact.same_hom = groups_->same_hom;
  if (exact_first) exact.first_hom = groups_->first_hom;
  if (exact_second) exact.second_hom = groups_->second_hom;
  if (exact_het) exact.het = groups_->het;
  exact_sums_(exact, coefs, group_sums);
  if (!exact_same) binned_sums(binned_[0], kDegrees[0], coefs.same_hom.data(), group_sums.same_hom.data());
  if (!exact_first) binned_sums(binned_[1], kDegrees[1], coefs.first_hom.data(), group_sums.first_hom.data());
  if (!exact_second) binned_sums(binned_[2], kDegrees[2], coefs.second_hom.data(), group_sums.second_hom.data());
  if (!exact_het) binned_sums(binned_[3], kDegrees[3], coefs.het.data(), group_sums.het.data());
  sums = state_sums_of(group_sums);
}

PairGroups BinnedLikelihood::unbinned_groups() const {
  PairGroups exact;
  exact.opposite = groups_->opposite;
  const std::array<const Group*, kAxisGroupCt> groups = {&groups_->same_hom, &groups_->first_hom,
                                                         &groups_->second_hom, &groups_->het};
  const std::array<Group*, kAxisGroupCt> exact_groups = {&exact.same_hom, &exact.first_hom, &exact.second_hom,
                                                         &exact.het};
  for (std::size_t group_idx = 0; group_idx < kAxisGroupCt; ++group_idx) {
    if (binned_[group_idx].exact) *exact_groups[group_idx] = *groups[group_idx];
  }
  return exact;
}

double BinnedLikelihood::loglik_scale() const {
  double total = loglik_(unbinned_groups(), kEmStart);
  const GroupTerms coefs = group_coefs(kEmStart);
  const std::array<const double*, kAxisGroupCt> group_coefs_of = {coefs.same_hom.data(), coefs.first_hom.data(),
                                                                  coefs.second_hom.data(), coefs.het.data()};
  for (std::size_t group_idx = 0; group_idx < kAxisGroupCt; ++group_idx) {
    const Binned& binned = binned_[group_idx];
    if (binned.exact) continue;
    const int degree = kDegrees[group_idx];
    const double* c = group_coefs_of[group_idx];
    // The factor that the polynomial leaves out: x(1 - x) for one
    // homozygote, x otherwise (em_fast_kernel.hpp).
    const bool one_hom = group_idx == 1 || group_idx == 2;
    for (std::size_t bin_idx = 0; bin_idx < binned.bin_ct; ++bin_idx) {
      const double x = binned.point_x[bin_idx];
      double poly = c[degree];
      for (int j = degree; j-- > 0;) poly = poly * x + c[j];
      total += binned.point_w[bin_idx] * std::log((one_hom ? x * (1.0 - x) : x) * poly);
    }
  }
  return std::abs(total);
}

void BinnedLikelihood::newton_sums(const Coefficients& d, Coefficients& sums, PackedHessian& h) const {
  state_sums(d, sums);
  const GroupTerms coefs = group_coefs(d);
  // The plain loop for the axis groups not binned, the fast one for the
  // opposite group.
  PairGroups exact = unbinned_groups();
  exact.opposite = Group{};
  GroupTerms unused;
  GroupHessians group_h;
  group_newton_sums(exact, coefs, unused, group_h);
  opposite_curvature(groups_->opposite, coefs.opposite, group_h.opposite);
  const std::array<const double*, kAxisGroupCt> group_coefs_of = {coefs.same_hom.data(), coefs.first_hom.data(),
                                                                  coefs.second_hom.data(), coefs.het.data()};
  const std::array<double*, kAxisGroupCt> group_h_of = {group_h.same_hom.data(), group_h.first_hom.data(),
                                                        group_h.second_hom.data(), group_h.het.data()};
  for (std::size_t group_idx = 0; group_idx < kAxisGroupCt; ++group_idx) {
    const Binned& binned = binned_[group_idx];
    if (binned.exact) continue;
    point_curvature(kDegrees[group_idx], std::span<const double>(binned.point_x).first(binned.bin_ct),
                    std::span<const double>(binned.point_w).first(binned.bin_ct), group_coefs_of[group_idx],
                    group_h_of[group_idx]);
  }
  h = state_hessian_of(group_h);
}

}  // namespace kin::kinstate::em_fast
