// Newton's method on a pair's groups: the groups' curvature (and the fast
// twin of the opposite group's) taken back to the nine states against Σ P/L
// and Σ P Pᵀ/L² over the state probabilities of every marker, the binned
// likelihood's rough curvature against it (and its rough log-likelihood
// scale against the exact one), and the converged estimate that
// starts with Newton's method against the one that does not, from the fixed
// start and from the screen's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kinstate/em/em_binned.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/em_fast.hpp"
#include "kinstate/em/em_group_newton.hpp"
#include "kinstate/em/em_start.hpp"
#include "kinstate/em/state_prob.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/screen/screen.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;
namespace ef = kin::kinstate::em_fast;
using ks::Coefficients;
using ks::kStateCt;

// Individuals' packed records and the sample's frequencies: a simulated
// family cycle with 1% missing, then unrelated individuals drawn at the same
// frequencies, some of them inbred.
struct Sample {
  std::vector<double> freqs;
  std::vector<std::vector<uint64_t>> records;
  std::vector<std::vector<int32_t>> genotypes;
};

Sample simulated_sample(int32_t family_ct, int32_t unrelated_ct, int32_t marker_ct) {
  const kin::sim::SimData data = kin::sim::simulate(
      {.seed = 3, .individual_ct = family_ct, .marker_ct = marker_ct, .missing_rate = 0.01, .track_states = false});
  const auto markers = static_cast<std::size_t>(marker_ct);
  Sample sample;
  for (int32_t i = 0; i < family_ct; ++i) {
    sample.genotypes.emplace_back(data.genotypes.begin() + static_cast<std::ptrdiff_t>(i * markers),
                                  data.genotypes.begin() + static_cast<std::ptrdiff_t>((i + 1) * markers));
  }
  sample.freqs.assign(markers, 0.0);
  for (std::size_t m = 0; m < markers; ++m) {
    double alleles = 0.0;
    double typed = 0.0;
    for (const std::vector<int32_t>& g : sample.genotypes) {
      if (g[m] < 0) continue;
      alleles += g[m];
      typed += 2.0;
    }
    sample.freqs[m] = alleles / typed;
  }
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int32_t i = 0; i < unrelated_ct; ++i) {
    const double inbred = i % 3 == 0 ? 0.25 : 0.0;
    std::vector<int32_t> g(markers);
    for (std::size_t m = 0; m < markers; ++m) {
      const int32_t a = unit(rng) < sample.freqs[m] ? 1 : 0;
      const int32_t b = unit(rng) < inbred ? a : (unit(rng) < sample.freqs[m] ? 1 : 0);
      g[m] = unit(rng) < 0.01 ? -1 : a + b;
    }
    sample.genotypes.push_back(std::move(g));
  }
  for (const std::vector<int32_t>& g : sample.genotypes) {
    std::vector<uint64_t> words(ks::packed_word_ct(markers), 0);
    for (std::size_t m = 0; m < markers; ++m) {
      ks::packed_set(words, m, g[m] < 0 ? ks::kMissingCode : static_cast<uint32_t>(g[m]));
    }
    sample.records.push_back(std::move(words));
  }
  return sample;
}

// Σ P/L and the lower triangle of Σ P Pᵀ/L² over the informative markers,
// one marker and state at a time.
void reference_newton_sums(const Sample& sample, std::size_t first, std::size_t second, const Coefficients& d,
                           Coefficients& sums, ks::PackedHessian& h) {
  sums = {};
  h = {};
  for (std::size_t m = 0; m < sample.freqs.size(); ++m) {
    Coefficients probs;
    double likelihood = 0.0;
    for (std::size_t k = 0; k < kStateCt; ++k) {
      probs[k] = ks::kStateProbFns[k](sample.genotypes[first][m], sample.genotypes[second][m], sample.freqs[m]);
      likelihood += d[k] * probs[k];
    }
    if (likelihood == 0.0) continue;
    for (std::size_t k = 0; k < kStateCt; ++k) {
      sums[k] += probs[k] / likelihood;
      for (std::size_t j = 0; j <= k; ++j) h[k * (k + 1) / 2 + j] += probs[k] * probs[j] / (likelihood * likelihood);
    }
  }
}

// Points of the simplex: the fixed start, an interior one, one with zeros and
// one with tiny coefficients.
std::vector<Coefficients> test_points() {
  return {ks::kEmStart,
          {0.05, 0.05, 0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2},
          {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5},
          {1e-12, 1e-9, 1e-6, 1e-12, 1e-6, 1e-9, 1e-3, 0.1, 1.0 - 0.1 - 1e-3 - 2e-6 - 2e-9 - 2e-12}};
}

double relative_error(double got, double want) {
  return want == 0.0 ? std::abs(got) : std::abs(got - want) / std::abs(want);
}

// At 3,000 markers the bins give the axis groups' curvature; at 40 most
// groups take the exact loop (too few entries to a bin), the double
// heterozygotes' few values still the bins.
TEST(GroupNewton, CurvatureMatchesTheNineStateSums) {
  struct Case {
    int32_t marker_ct;
    double least_binned_error;  // above rounding: the bins were used
    double most_binned_error;
  };
  for (const Case c : {Case{3000, 1e-8, 5e-3}, Case{40, 0.0, 5e-3}}) {
    const Sample sample = simulated_sample(20, 4, c.marker_ct);
    ks::FastEm engine(sample.freqs, ks::EmKernel::kScalar, ks::EmMode::kConverged);
    ef::BinnedLikelihood binned(ef::group_sums_scalar, ef::group_loglik);
    double exact_error = 0.0;
    double binned_error = 0.0;
    double scale_error = 0.0;
    for (std::size_t first = 0; first < sample.records.size(); first += 3) {
      for (std::size_t second = first + 1; second < sample.records.size(); second += 2) {
        const auto summary = engine.summarize(sample.records[first], sample.records[second]);
        ASSERT_TRUE(summary.has_value());
        binned.prepare(summary->groups);
        scale_error = std::max(scale_error,
                               relative_error(binned.loglik_scale(), std::abs(binned.loglik(ks::kEmStart))));
        for (const Coefficients& d : test_points()) {
          Coefficients want_sums;
          ks::PackedHessian want_h;
          reference_newton_sums(sample, first, second, d, want_sums, want_h);
          ef::GroupTerms group_sums;
          ef::GroupHessians group_h;
          ef::group_newton_sums(summary->groups, ef::group_coefs(d), group_sums, group_h);
          const Coefficients sums = ef::state_sums_of(group_sums);
          const ks::PackedHessian h = ef::state_hessian_of(group_h);
          std::array<double, 10> opposite_h;
          ef::opposite_curvature(summary->groups.opposite, ef::group_coefs(d).opposite, opposite_h);
          for (std::size_t i = 0; i < opposite_h.size(); ++i) {
            exact_error = std::max(exact_error, relative_error(opposite_h[i], group_h.opposite[i]));
          }
          Coefficients binned_sums;
          Coefficients plain_sums;
          ks::PackedHessian rough_h;
          binned.newton_sums(d, binned_sums, rough_h);
          binned.state_sums(d, plain_sums);
          EXPECT_EQ(binned_sums, plain_sums);
          for (std::size_t k = 0; k < kStateCt; ++k) {
            exact_error = std::max(exact_error, relative_error(sums[k], want_sums[k]));
          }
          for (std::size_t i = 0; i < h.size(); ++i) {
            exact_error = std::max(exact_error, relative_error(h[i], want_h[i]));
            binned_error = std::max(binned_error, relative_error(rough_h[i], want_h[i]));
          }
        }
      }
    }
    EXPECT_LE(exact_error, 1e-12) << c.marker_ct << " markers";
    // About 5e-4 at 3,000 markers.
    EXPECT_LE(binned_error, c.most_binned_error) << c.marker_ct << " markers";
    EXPECT_GE(binned_error, c.least_binned_error) << c.marker_ct << " markers";
    // The stopping rule's scale from the bins too.
    EXPECT_LE(scale_error, 1e-3) << c.marker_ct << " markers";
  }
}

// Every pair of families and unrelated individuals: the estimate from the
// screen's start reaches the maximum that the fixed start reaches, to 1e-8
// of the log-likelihood, and neither falls below what SQUAREM alone reaches
// from the same start (converge_em on the binned likelihood, the estimate
// before Newton's method came first) by more than 1e-10 of it.
TEST(GroupNewton, StartsReachTheSameMaximum) {
  const Sample sample = simulated_sample(30, 10, 10000);
  ks::FastEm engine(sample.freqs, ks::EmKernel::kAuto, ks::EmMode::kConverged);
  ks::FastEm plain_engine(sample.freqs, ks::EmKernel::kAuto, ks::EmMode::kConverged);
  ef::BinnedLikelihood plain(plain_engine.group_sums(), ef::group_loglik);
  const double rate = ks::unrelated_opposite_rate(sample.freqs);
  double worst_warm = 0.0;
  double worst_behind = 0.0;
  for (std::size_t first = 0; first < sample.records.size(); ++first) {
    for (std::size_t second = first + 1; second < sample.records.size(); ++second) {
      const std::vector<uint64_t>& a = sample.records[first];
      const std::vector<uint64_t>& b = sample.records[second];
      const ks::ScreenCounts counts = ks::screen_counts_by_marker(a, b, sample.freqs.size());
      const ks::EmStartHint hint{ks::screen_kinship(counts, 0.0, 0.0),
                                 static_cast<double>(counts.opposite_hom) / counts.nsnp, true};
      const ks::EmResult fixed = engine.estimate(a, b);
      const ks::EmResult warm = engine.estimate(a, b, hint);
      const double scale = std::abs(fixed.loglik);
      worst_warm = std::max(worst_warm, std::abs(warm.loglik - fixed.loglik) / scale);
      const auto summary = plain_engine.summarize(a, b);
      ASSERT_TRUE(summary.has_value());
      plain.prepare(summary->groups);
      for (const Coefficients& start : {ks::kEmStart, ks::em_start_from(hint, rate)}) {
        const ks::EmResult before = ks::converge_em(plain, summary->informative_ct, start);
        worst_behind = std::max(worst_behind, (before.loglik - std::min(fixed.loglik, warm.loglik)) / scale);
      }
    }
  }
  EXPECT_LE(worst_warm, 1e-8);
  EXPECT_LE(worst_behind, 1e-10);
}

}  // namespace
