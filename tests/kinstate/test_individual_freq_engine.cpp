// The pair estimate under individual frequencies: its kernels against their
// plain twins, the engine against today's engines when everyone has the
// same frequencies, its warm start, and structured samples with known truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "kinstate/em/em.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/individual_freq_engine.hpp"
#include "kinstate/em/individual_freq_kernel.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/em/state_prob.hpp"
#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/records/individual_freqs.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;
namespace ifr = kin::kinstate::individual_freq;

using ks::Coefficients;
using ks::EmMode;
using ks::EmResult;
using ks::IndividualFreqKernel;
using ks::IndividualFreqPairEngine;

// Frequencies from a table, individual-major; fill_ct counts the fills.
class TableFreqs final : public ks::IndividualFreqs {
 public:
  TableFreqs(std::vector<double> values, std::size_t marker_ct)
      : values_(std::move(values)), marker_ct_(marker_ct) {}
  // Everyone with the same frequencies.
  static std::shared_ptr<TableFreqs> shared(const std::vector<double>& freqs, int64_t individual_ct) {
    std::vector<double> values;
    for (int64_t i = 0; i < individual_ct; ++i) values.insert(values.end(), freqs.begin(), freqs.end());
    return std::make_shared<TableFreqs>(std::move(values), freqs.size());
  }
  std::size_t marker_ct() const noexcept override { return marker_ct_; }
  int64_t individual_ct() const noexcept override { return static_cast<int64_t>(values_.size() / marker_ct_); }
  void fill(int64_t record_idx, std::span<double> out) const override {
    ++fill_ct;
    const auto begin = values_.begin() + record_idx * static_cast<int64_t>(marker_ct_);
    std::copy(begin, begin + static_cast<int64_t>(marker_ct_), out.begin());
  }
  mutable int64_t fill_ct = 0;

 private:
  std::vector<double> values_;
  std::size_t marker_ct_;
};

// Each individual's genotypes packed as the store holds them.
std::vector<std::vector<uint64_t>> pack_all(const kin::sim::SimData& data) {
  const auto marker_ct = static_cast<std::size_t>(data.marker_ct);
  std::vector<std::vector<uint64_t>> records;
  for (int32_t i = 0; i < data.individual_ct; ++i) {
    std::vector<uint64_t> words(ks::packed_word_ct(marker_ct), 0);
    for (std::size_t m = 0; m < marker_ct; ++m) {
      const int8_t g = data.genotypes[static_cast<std::size_t>(i) * marker_ct + m];
      ks::packed_set(words, m, g < 0 ? ks::kMissingCode : static_cast<uint32_t>(g));
    }
    records.push_back(std::move(words));
  }
  return records;
}

// The sample's frequencies, each strictly inside (0, 1): a marker that the
// sample leaves monomorphic gets 1/2, for the engines compared alike.
std::vector<double> pooled_freqs(const kin::sim::SimData& data) {
  const auto marker_ct = static_cast<std::size_t>(data.marker_ct);
  std::vector<double> freqs(marker_ct);
  for (std::size_t m = 0; m < marker_ct; ++m) {
    double copies = 0.0;
    double typed = 0.0;
    for (int32_t i = 0; i < data.individual_ct; ++i) {
      const int8_t g = data.genotypes[static_cast<std::size_t>(i) * marker_ct + m];
      if (g < 0) continue;
      copies += g;
      typed += 2.0;
    }
    const double p = typed > 0.0 ? copies / typed : 0.5;
    freqs[m] = p > 0.0 && p < 1.0 ? p : 0.5;
  }
  return freqs;
}

// Each individual's true frequencies: its ancestry over the populations'.
std::vector<double> true_freqs(const kin::sim::SimData& data) {
  const auto marker_ct = static_cast<std::size_t>(data.marker_ct);
  const auto population_ct = static_cast<std::size_t>(data.population_ct);
  std::vector<double> values(static_cast<std::size_t>(data.individual_ct) * marker_ct, 0.0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(data.individual_ct); ++i) {
    for (std::size_t k = 0; k < population_ct; ++k) {
      const double share = data.ancestry[i * population_ct + k];
      for (std::size_t m = 0; m < marker_ct; ++m)
        values[i * marker_ct + m] += share * data.population_freqs[k * marker_ct + m];
    }
  }
  return values;
}

double max_abs_diff(const Coefficients& a, const Coefficients& b) {
  double worst = 0.0;
  for (std::size_t k = 0; k < ks::kStateCt; ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
  return worst;
}

// Two random records over marker_ct markers with random frequencies of
// their own (some NaN, some missing genotypes); with first_homozygous the
// first is never heterozygous, which leaves two classes empty.
struct RandomPair {
  std::vector<std::vector<uint64_t>> records;
  std::shared_ptr<TableFreqs> freqs;
};

RandomPair random_pair(std::mt19937_64& rng, std::size_t marker_ct, bool first_homozygous) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<uint32_t> code(0, 2);
  RandomPair pair;
  std::vector<double> values(2 * marker_ct);
  for (double& value : values)
    value = unit(rng) < 0.02 ? std::numeric_limits<double>::quiet_NaN() : 0.01 + 0.98 * unit(rng);
  for (int individual = 0; individual < 2; ++individual) {
    std::vector<uint64_t> words(ks::packed_word_ct(marker_ct), 0);
    for (std::size_t m = 0; m < marker_ct; ++m) {
      uint32_t g = unit(rng) < 0.03 ? ks::kMissingCode : code(rng);
      if (individual == 0 && first_homozygous && g == 1) g = 2;
      ks::packed_set(words, m, g);
    }
    pair.records.push_back(std::move(words));
  }
  pair.freqs = std::make_shared<TableFreqs>(std::move(values), marker_ct);
  return pair;
}

// Every level's pair kernels that this CPU runs against the plain twins on
// random pairs' terms (class sizes no multiple of four, empty classes): in
// the simplex's interior, on a face, and at a d that makes the opposite
// homozygotes impossible (no finite gradient, log-likelihood -inf in both).
TEST(IndividualFreqKernels, EveryLevelMatchesThePlainTwins) {
  std::mt19937_64 rng(3);
  const std::vector<Coefficients> points = {
      ks::kEmStart,
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1, 0.5, 0.4},
      {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.64},
      {0.3, 0.0, 0.1, 0.0, 0.1, 0.0, 0.2, 0.3, 0.0},
  };
  for (const auto& [marker_ct, first_homozygous] :
       {std::pair{std::size_t{0}, false}, std::pair{std::size_t{9}, false}, std::pair{std::size_t{1001}, false},
        std::pair{std::size_t{777}, true}}) {
    const RandomPair pair = random_pair(rng, marker_ct, first_homozygous);
    IndividualFreqPairEngine engine(pair.freqs, EmMode::kConverged);
    engine.estimate(0, 1, pair.records[0], pair.records[1], {});
    const ifr::PairTerms& terms = engine.terms();
    // The Newton pass of each build against its plain twin (the avx2 build
    // where this CPU runs it), at the points in the interior and on a face.
    std::vector<ifr::PairNewtonFn> newton_builds = {ifr::pair_newton_baseline};
    for (const ks::KernelLevel& level : ks::kernel_levels()) {
      if (level.pair_sums == &ks::em_fast::pair_sums_avx2 && level.runs_here())
        newton_builds.push_back(ifr::pair_newton_avx2);
    }
    for (const ifr::PairNewtonFn newton : newton_builds) {
      for (std::size_t point_idx = 0; point_idx < 3; ++point_idx) {
        Coefficients plain_g, fast_g;
        std::array<double, 45> plain_h, fast_h;
        ifr::pair_newton_plain(terms, points[point_idx], plain_g, plain_h);
        newton(terms, points[point_idx], fast_g, fast_h);
        for (std::size_t k = 0; k < ks::kStateCt; ++k)
          EXPECT_NEAR(fast_g[k], plain_g[k], 1e-12 * std::max(1.0, std::abs(plain_g[k]))) << k;
        for (std::size_t k = 0; k < 45; ++k)
          EXPECT_NEAR(fast_h[k], plain_h[k], 1e-12 * std::max(1.0, std::abs(plain_h[k]))) << k;
      }
    }
    for (const ks::KernelLevel& level : ks::kernel_levels()) {
      if (level.pair_sums == nullptr || !level.runs_here()) continue;
      SCOPED_TRACE(std::string(level.name) + " M=" + std::to_string(marker_ct));
      for (const Coefficients& d : points) {
        Coefficients plain;
        Coefficients fast;
        ifr::pair_sums_plain(terms, d, plain);
        level.pair_sums(terms, d, fast);
        // An impossible marker gives the plain twin NaN (0 / 0 in the
        // states that cannot give it), the kernels +inf or NaN elsewhere:
        // either way no finite gradient, which is what the converged
        // iteration looks at.
        bool plain_finite = true;
        bool fast_finite = true;
        for (std::size_t k = 0; k < ks::kStateCt; ++k) {
          plain_finite = plain_finite && std::isfinite(plain[k]);
          fast_finite = fast_finite && std::isfinite(fast[k]);
        }
        EXPECT_EQ(fast_finite, plain_finite);
        for (std::size_t k = 0; k < ks::kStateCt && plain_finite; ++k)
          EXPECT_NEAR(fast[k], plain[k], 1e-12 * std::max(1.0, std::abs(plain[k]))) << k;
        const double plain_loglik = ifr::pair_loglik_plain(terms, d);
        const double fast_loglik = level.pair_loglik(terms, d);
        if (std::isinf(plain_loglik)) {
          EXPECT_EQ(fast_loglik, plain_loglik);
        } else {
          EXPECT_NEAR(fast_loglik, plain_loglik, 1e-12 * std::max(1.0, std::abs(plain_loglik)));
        }
      }
    }
  }
}

// The terms class by class, and the nine columns in marker order, hold the
// kept markers' two_freq_state_probs: the columns exactly, the terms' products
// within rounding; a marker with a NaN frequency or a missing genotype is
// not kept.
TEST(IndividualFreqEngine, TabulatesTheKeptMarkers) {
  std::mt19937_64 rng(8);
  const std::size_t marker_ct = 1500;
  const RandomPair pair = random_pair(rng, marker_ct, false);
  IndividualFreqPairEngine sorted(pair.freqs, EmMode::kConverged);
  IndividualFreqPairEngine in_order(pair.freqs, EmMode::kClassic);
  sorted.estimate(0, 1, pair.records[0], pair.records[1], {});
  in_order.estimate(0, 1, pair.records[0], pair.records[1], {});
  std::vector<double> p1(marker_ct);
  std::vector<double> p2(marker_ct);
  pair.freqs->fill(0, p1);
  pair.freqs->fill(1, p2);
  std::array<std::size_t, ifr::kGenotypeClassCt> cursor{};
  std::size_t slot = 0;
  double opposite_sum = 0.0;
  for (std::size_t m = 0; m < marker_ct; ++m) {
    const uint32_t g1 = ks::packed_get(pair.records[0], m);
    const uint32_t g2 = ks::packed_get(pair.records[1], m);
    if (g1 == ks::kMissingCode || g2 == ks::kMissingCode || std::isnan(p1[m]) || std::isnan(p2[m])) continue;
    const auto expected = ks::two_freq_state_probs(static_cast<int32_t>(g1), static_cast<int32_t>(g2), p1[m], p2[m]);
    const ifr::GenotypeClass c = ifr::kClassOfPair[3 * g1 + g2];
    const auto from_terms = ifr::state_probs_of(sorted.terms().classes[c], c, cursor[c]++);
    for (std::size_t k = 0; k < ks::kStateCt; ++k) {
      EXPECT_EQ(in_order.state_probs(k)[slot], expected[k]) << m << " " << k;
      EXPECT_NEAR(from_terms[k], expected[k], 1e-15 * expected[k]) << m << " " << k;
      if (expected[k] == 0.0) {
        EXPECT_EQ(from_terms[k], 0.0);
      }
    }
    opposite_sum += p1[m] * p1[m] * (1 - p2[m]) * (1 - p2[m]) + (1 - p1[m]) * (1 - p1[m]) * p2[m] * p2[m];
    ++slot;
  }
  EXPECT_EQ(in_order.state_probs(0).size(), slot);
  EXPECT_LT(slot, marker_ct * 96 / 100);
  for (std::size_t c = 0; c < ifr::kGenotypeClassCt; ++c) EXPECT_EQ(sorted.terms().classes[c].marker_ct, cursor[c]);
  EXPECT_NEAR(sorted.unrelated_opposite_rate(), opposite_sum / static_cast<double>(slot), 1e-15);
}

// Everyone with the sample's frequencies: the classic mode is the reference
// engine bit for bit; the converged mode with the plain twins is
// em_estimate_converged on the reference's nine vectors bit for bit, and with
// the level's kernels at the same maximum. The pairs come as the walker
// hands them (a row's pairs in a row), so the first member's frequencies
// are filled once per row.
TEST(IndividualFreqEngine, SharedFrequenciesGiveTodaysEstimates) {
  const kin::sim::SimData data = kin::sim::simulate(
      {.seed = 7, .individual_ct = 20, .marker_ct = 700, .missing_rate = 0.03, .track_states = false});
  const auto records = pack_all(data);
  const std::vector<double> freqs = pooled_freqs(data);
  const auto table = TableFreqs::shared(freqs, data.individual_ct);
  IndividualFreqPairEngine classic(table, EmMode::kClassic);
  IndividualFreqPairEngine plain(table, EmMode::kConverged, IndividualFreqKernel::kPlain);
  IndividualFreqPairEngine fast(table, EmMode::kConverged);
  ks::ReferencePairEngine reference(freqs);

  const std::size_t marker_ct = freqs.size();
  std::array<std::vector<double>, ks::kStateCt> vectors;
  for (auto& vector : vectors) vector.resize(marker_ct);
  double worst_fast = 0.0;
  double worst_kinship = 0.0;
  double worst_loglik = 0.0;
  int64_t pair_ct = 0;
  int64_t higher_ct = 0;
  for (int64_t i = 0; i < data.individual_ct; ++i) {
    for (int64_t j = i + 1; j < data.individual_ct; ++j) {
      const std::span<const uint64_t> first(records[static_cast<std::size_t>(i)]);
      const std::span<const uint64_t> second(records[static_cast<std::size_t>(j)]);
      const EmResult expected_classic = reference.estimate(first, second);
      const EmResult got_classic = classic.estimate(i, j, first, second, {});
      ASSERT_EQ(got_classic.d, expected_classic.d) << i << " " << j;
      EXPECT_EQ(got_classic.iteration_ct, expected_classic.iteration_ct);
      EXPECT_EQ(got_classic.informative_ct, expected_classic.informative_ct);

      for (std::size_t m = 0; m < marker_ct; ++m) {
        const uint32_t g1 = ks::packed_get(first, m);
        const uint32_t g2 = ks::packed_get(second, m);
        for (std::size_t k = 0; k < ks::kStateCt; ++k) {
          vectors[k][m] = g1 == ks::kMissingCode || g2 == ks::kMissingCode
                              ? 0.0
                              : ks::kStateProbFns[k](static_cast<int32_t>(g1), static_cast<int32_t>(g2), freqs[m]);
        }
      }
      ks::StateProbVectors spans;
      for (std::size_t k = 0; k < ks::kStateCt; ++k) spans[k] = vectors[k];
      const EmResult expected = ks::em_estimate_converged(static_cast<int32_t>(marker_ct), spans);
      const EmResult got_plain = plain.estimate(i, j, first, second, {});
      ASSERT_EQ(got_plain.d, expected.d) << i << " " << j;
      EXPECT_EQ(got_plain.loglik, expected.loglik);
      EXPECT_EQ(got_plain.informative_ct, expected.informative_ct);
      const EmResult got_fast = fast.estimate(i, j, first, second, {});
      const double rise = (got_fast.loglik - expected.loglik) / std::abs(expected.loglik);
      worst_loglik = std::max(worst_loglik, -rise);
      if (rise < 1e-9) {
        worst_fast = std::max(worst_fast, max_abs_diff(got_fast.d, expected.d));
        worst_kinship = std::max(worst_kinship, std::abs(ks::kinship_of(got_fast.d) - ks::kinship_of(expected.d)));
      } else {
        ++higher_ct;
      }
      ++pair_ct;
    }
  }
  // The fast engine starts converge_em from Newton's method's point, so
  // where the reference's SQUAREM stops short of a flat maximum the fast
  // estimate is higher; it is never lower by more than rounding, and where
  // the two reach the same height they are at the same point within the
  // flatness of the maximum (as the fast engine of shared frequencies,
  // FastPairEngine, differs from the reference on these pairs).
  EXPECT_LT(worst_fast, 2e-4);
  EXPECT_LT(worst_kinship, 5e-5);
  EXPECT_LT(worst_loglik, 1e-10);
  EXPECT_GT(higher_ct, 0);
  // Three engines, one fill per row for the first member and one per pair
  // for the second.
  EXPECT_EQ(table->fill_ct, 3 * (data.individual_ct - 1 + pair_ct));
  EXPECT_THROW(fast.estimate(records[0], records[1]), kin::Error);
}

// The warm start from a hint reaches the maximum that the fixed start
// reaches, under individual frequencies, and the one the plain twins reach
// from the hint; the hint's rate of opposite homozygotes is the pair's own,
// its kinship the truth's.
TEST(IndividualFreqEngine, WarmStartReachesTheSameMaximum) {
  kin::sim::SimConfig config{.seed = 11, .individual_ct = 60, .marker_ct = 2000, .missing_rate = 0.01,
                             .population_ct = 2, .fst = {0.08}, .admixed_fraction = 0.5,
                             .track_states = false};
  const kin::sim::SimData data = kin::sim::simulate(config);
  const auto records = pack_all(data);
  const auto freqs = std::make_shared<TableFreqs>(true_freqs(data), static_cast<std::size_t>(data.marker_ct));
  IndividualFreqPairEngine engine(freqs, EmMode::kConverged);
  IndividualFreqPairEngine plain(freqs, EmMode::kConverged, IndividualFreqKernel::kPlain);
  int32_t warm_steps = 0;
  int32_t cold_steps = 0;
  for (const kin::sim::Family& family : data.families) {
    for (int32_t a = 0; a < family.member_ct; ++a) {
      for (int32_t b = a + 1; b < family.member_ct; ++b) {
        const int64_t i = family.first_idx + a;
        const int64_t j = family.first_idx + b;
        const std::span<const uint64_t> first(records[static_cast<std::size_t>(i)]);
        const std::span<const uint64_t> second(records[static_cast<std::size_t>(j)]);
        int32_t typed = 0;
        int32_t opposite = 0;
        for (std::size_t m = 0; m < static_cast<std::size_t>(data.marker_ct); ++m) {
          const uint32_t g1 = ks::packed_get(first, m);
          const uint32_t g2 = ks::packed_get(second, m);
          if (g1 == ks::kMissingCode || g2 == ks::kMissingCode) continue;
          ++typed;
          opposite += (g1 == 0 && g2 == 2) || (g1 == 2 && g2 == 0) ? 1 : 0;
        }
        const ks::EmStartHint hint{
            .kinship = family.kinship[static_cast<std::size_t>(a * family.member_ct + b)],
            .opposite_hom_rate = static_cast<double>(opposite) / typed,
            .known = true};
        const EmResult cold = engine.estimate(i, j, first, second, {});
        const EmResult warm = engine.estimate(i, j, first, second, hint);
        SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
        EXPECT_NEAR(warm.loglik, cold.loglik, 1e-6 * std::abs(cold.loglik));
        EXPECT_NEAR(ks::kinship_of(warm.d), ks::kinship_of(cold.d), 1e-3);
        // The plain twins (SQUAREM alone, exact arithmetic) from the same
        // start reach no higher maximum.
        const EmResult twin = plain.estimate(i, j, first, second, hint);
        EXPECT_GE(warm.loglik, twin.loglik - 1e-8 * std::abs(twin.loglik));
        EXPECT_NEAR(ks::kinship_of(warm.d), ks::kinship_of(twin.d), 1e-3);
        warm_steps += warm.iteration_ct;
        cold_steps += cold.iteration_ct;
      }
    }
  }
  EXPECT_LT(warm_steps, cold_steps);
}

struct KinshipMeans {
  double unrelated = 0.0;
  double parent_offspring = 0.0;
  double full_sibs = 0.0;
};

// Mean kinship by relationship over a structured sample: unrelated pairs
// from different families of the same population (at most 300), and the
// families' parent-offspring and full-sib pairs.
KinshipMeans kinship_means(const kin::sim::SimData& data, const std::shared_ptr<const ks::IndividualFreqs>& freqs) {
  const auto records = pack_all(data);
  IndividualFreqPairEngine engine(freqs, EmMode::kConverged);
  auto phi = [&](int64_t i, int64_t j) {
    return ks::kinship_of(engine.estimate(i, j, records[static_cast<std::size_t>(i)],
                                          records[static_cast<std::size_t>(j)], {})
                              .d);
  };
  double sums[3] = {};
  int32_t counts[3] = {};
  for (const kin::sim::Family& family : data.families) {
    for (int32_t a = 0; a < family.member_ct; ++a) {
      for (int32_t b = a + 1; b < family.member_ct; ++b) {
        const kin::sim::Relationship relationship =
            family.relationships[static_cast<std::size_t>(a * family.member_ct + b)];
        const int slot = relationship == kin::sim::Relationship::kParentOffspring ? 1
                         : relationship == kin::sim::Relationship::kFullSibs     ? 2
                                                                                 : -1;
        if (slot < 0) continue;
        sums[slot] += phi(family.first_idx + a, family.first_idx + b);
        ++counts[slot];
      }
    }
  }
  // The founders of every family of a population against those of the next
  // family of the same population.
  for (std::size_t f = 0; f + 1 < data.families.size() && counts[0] < 300; ++f) {
    const kin::sim::Family& one = data.families[f];
    const kin::sim::Family& other = data.families[f + 1];
    if (one.population_idx != other.population_idx) continue;
    for (int32_t a = 0; a < one.member_ct; ++a) {
      for (int32_t b = 0; b < other.member_ct && counts[0] < 300; ++b) {
        sums[0] += phi(one.first_idx + a, other.first_idx + b);
        ++counts[0];
      }
    }
  }
  EXPECT_GT(counts[0], 100);
  EXPECT_GT(counts[1], 20);
  EXPECT_GT(counts[2], 10);
  return {sums[0] / counts[0], sums[1] / counts[1], sums[2] / counts[2]};
}

// Two populations at F_ST 0.1, with admixed founders: with each individual's
// true frequencies unrelated pairs of a population come out unrelated and
// first-degree relatives at 1/4; the pooled frequencies of the whole sample
// make the unrelated pairs of a population look related. The estimate of an
// unrelated pair cannot go below 0, which leaves its mean a little above 0
// at this marker count even without structure: a one-population sample of
// the same size and its true frequencies shows how much.
TEST(IndividualFreqEngine, TrueFrequenciesRemoveTheStructuresKinship) {
  kin::sim::SimConfig config{.seed = 6, .individual_ct = 240, .marker_ct = 5000, .population_ct = 2,
                             .fst = {0.1}, .admixed_fraction = 0.3, .track_states = false};
  const kin::sim::SimData data = kin::sim::simulate(config);
  const auto own = std::make_shared<TableFreqs>(true_freqs(data), static_cast<std::size_t>(data.marker_ct));
  const KinshipMeans with_own = kinship_means(data, own);
  EXPECT_LT(std::abs(with_own.unrelated), 0.005);
  EXPECT_NEAR(with_own.parent_offspring, 0.25, 0.01);
  EXPECT_NEAR(with_own.full_sibs, 0.25, 0.02);

  const KinshipMeans with_pooled = kinship_means(data, TableFreqs::shared(pooled_freqs(data), data.individual_ct));
  EXPECT_GT(with_pooled.unrelated, 0.015);
  EXPECT_GT(with_pooled.parent_offspring, with_own.parent_offspring + 0.01);

  const kin::sim::SimData one_population =
      kin::sim::simulate({.seed = 6, .individual_ct = 240, .marker_ct = 5000, .track_states = false});
  const KinshipMeans without_structure = kinship_means(
      one_population,
      std::make_shared<TableFreqs>(true_freqs(one_population), static_cast<std::size_t>(one_population.marker_ct)));
  EXPECT_NEAR(with_own.unrelated, without_structure.unrelated, 0.002);
}

}  // namespace
