// The genotype error model (--genotype-error) and the draws without
// replacement from counted alleles: their state probabilities and the engine
// of tabulated probabilities that estimates a pair with them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "kinstate/em/table_engine.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/em/state_prob.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "tests/kinstate/sim_store.hpp"

namespace {

using kin::kinstate::kStateCt;
using kin::kinstate::prob_with_error;

// Without errors the model is the state table itself; with them each state
// is still a distribution over the nine observed pairs, and opposite
// homozygotes under state 7 (two genes shared) take the value by hand:
// both miscalled away from a shared genotype, q²(1 - 2E/3)(E/3) + 2pq(E/3)² +
// p²(E/3)(1 - 2E/3).
TEST(ErrorModel, StateProbabilitiesAreDistributionsAndZeroErrorIsTheTable) {
  for (double p : {0.05, 0.3, 0.5, 0.9}) {
    for (int state = 1; state <= kStateCt; ++state) {
      for (double error : {0.0, 0.01, 0.2}) {
        double total = 0.0;
        for (int32_t g1 = 0; g1 <= 2; ++g1) {
          for (int32_t g2 = 0; g2 <= 2; ++g2) {
            const double value = prob_with_error(state, g1, g2, p, error);
            if (error == 0.0) {
              EXPECT_EQ(value, kin::kinstate::kStateProbFns[static_cast<std::size_t>(state - 1)](g1, g2, p));
            } else {
              EXPECT_GT(value, 0.0) << state << " " << g1 << " " << g2;
            }
            total += value;
          }
        }
        EXPECT_NEAR(total, 1.0, 1e-14) << p << " " << state << " " << error;
      }
    }
    const double e = 0.01;
    const double q = 1 - p;
    EXPECT_NEAR(prob_with_error(7, 0, 2, p, e),
                q * q * (1 - 2 * e / 3) * (e / 3) + 2 * p * q * (e / 3) * (e / 3) + p * p * (e / 3) * (1 - 2 * e / 3),
                1e-16);
  }
  EXPECT_EQ(prob_with_error(3, -1, 1, 0.3, 0.01), 0.0);
}

// At rate 0 the error model's engine is the reference engine, pair for pair
// and bit for bit, in the classic mode; in the converged mode it is the
// converged reference on the nine state vectors.
TEST(ErrorModel, AtRateZeroTheEngineIsTheReference) {
  const kin::test::SimulatedStore data({.seed = 7, .individual_ct = 24, .marker_ct = 700, .missing_rate = 0.03,
                                        .track_states = false});
  const auto table = std::make_shared<const kin::kinstate::StateProbTable>(data.freqs(), std::span<const int64_t>(), 0.0);
  kin::kinstate::TablePairEngine classic(table, kin::kinstate::EmMode::kClassic);
  kin::kinstate::TablePairEngine converged(table, kin::kinstate::EmMode::kConverged,
                                           kin::kinstate::TableKernel::kPlain);
  kin::kinstate::ReferencePairEngine reference(data.freqs());
  const kin::kinstate::PackedStore& store = data.store();
  kin::test::for_each_stored_pair(store, [&](int64_t i, int64_t j, std::span<const uint64_t> first,
                                             std::span<const uint64_t> second) {
    const kin::kinstate::EmResult got = classic.estimate(first, second);
    const kin::kinstate::EmResult want = reference.estimate(first, second);
    ASSERT_EQ(got.d, want.d) << i << " " << j;
    ASSERT_EQ(got.iteration_ct, want.iteration_ct);
    ASSERT_EQ(got.informative_ct, want.informative_ct);
    std::array<std::vector<double>, kStateCt> vectors;
    kin::kinstate::StateProbVectors spans;
    for (std::size_t k = 0; k < kStateCt; ++k) {
      for (std::size_t m = 0; m < static_cast<std::size_t>(store.marker_ct()); ++m) {
        const auto a = static_cast<int32_t>(kin::kinstate::packed_get(first, m));
        const auto b = static_cast<int32_t>(kin::kinstate::packed_get(second, m));
        vectors[k].push_back(a == 3 || b == 3 ? 0.0 : kin::kinstate::kStateProbFns[k](a, b, data.freqs()[m]));
      }
      spans[k] = vectors[k];
    }
    const kin::kinstate::EmResult got_converged = converged.estimate(first, second);
    const kin::kinstate::EmResult want_converged = kin::kinstate::em_estimate_converged(store.marker_ct(), spans);
    ASSERT_EQ(got_converged.d, want_converged.d) << i << " " << j;
    ASSERT_EQ(got_converged.loglik, want_converged.loglik);
  });
}

// The merged converged estimate against the plain twin over the same
// table, with counts (40 alleles at most markers, too few at some, whose
// frequencies keep their powers) and with errors on top: the merged rows'
// terms give the table's likelihood exactly (its log-likelihood at its own
// estimate is em_loglik's over the table's rows), it reaches at least the
// plain maximum, and the kinship agrees.
TEST(TableEngine, MergedEntriesReachThePlainMaximum) {
  const kin::test::SimulatedStore data({.seed = 9, .individual_ct = 16, .marker_ct = 900, .missing_rate = 0.03,
                                        .track_states = false});
  const kin::kinstate::PackedStore& store = data.store();
  std::vector<int64_t> counts(data.freqs().size(), 40);
  for (std::size_t m = 0; m < counts.size(); m += 7) counts[m] = 3;
  for (const double error : {0.0, 0.01}) {
    const auto table = std::make_shared<const kin::kinstate::StateProbTable>(data.freqs(), counts, error);
    EXPECT_LT(table->model_ct(), counts.size() / 4);
    kin::kinstate::TablePairEngine merged(table, kin::kinstate::EmMode::kConverged);
    kin::kinstate::TablePairEngine plain(table, kin::kinstate::EmMode::kConverged, kin::kinstate::TableKernel::kPlain);
    kin::test::for_each_stored_pair(store, [&](int64_t i, int64_t j, std::span<const uint64_t> first,
                                               std::span<const uint64_t> second) {
      const kin::kinstate::EmResult got = merged.estimate(first, second);
      const kin::kinstate::EmResult want = plain.estimate(first, second);
      ASSERT_EQ(got.informative_ct, want.informative_ct);
      std::array<std::vector<double>, kStateCt> vectors;
      kin::kinstate::StateProbVectors spans;
      for (std::size_t k = 0; k < kStateCt; ++k) {
        for (std::size_t m = 0; m < static_cast<std::size_t>(store.marker_ct()); ++m) {
          const uint32_t a = kin::kinstate::packed_get(first, m);
          const uint32_t b = kin::kinstate::packed_get(second, m);
          vectors[k].push_back(a == 3 || b == 3 ? 0.0 : table->row(m, a, b)[k]);
        }
        spans[k] = vectors[k];
      }
      EXPECT_NEAR(got.loglik, kin::kinstate::em_loglik(store.marker_ct(), spans, got.d), 1e-12 * std::abs(got.loglik));
      EXPECT_GE(got.loglik, want.loglik + 1e-10 * want.loglik) << i << " " << j << " error " << error;
      EXPECT_NEAR(kin::kinstate::kinship_of(got.d), kin::kinstate::kinship_of(want.d), 2e-4) << i << " " << j;
    });
  }
}

// An engine told that no output takes the log-likelihood leaves it NaN and
// the estimate as it was, bit for bit: the fast engine in both modes and the
// engine of tabulated probabilities (merged, with draws; plain, classic).
TEST(PairEngines, ALogLikelihoodNotWantedLeavesTheEstimateAsItWas) {
  const kin::test::SimulatedStore data({.seed = 4, .individual_ct = 10, .marker_ct = 800, .missing_rate = 0.02,
                                        .track_states = false});
  const std::vector<int64_t> counts(data.freqs().size(), 30);
  const auto table = std::make_shared<const kin::kinstate::StateProbTable>(data.freqs(), counts, 0.0);
  using Make = std::function<std::unique_ptr<kin::kinstate::PairEngine>()>;
  const std::vector<Make> makes = {
      [&] { return std::make_unique<kin::kinstate::FastPairEngine>(data.freqs(), kin::kinstate::EmKernel::kAuto,
                                                                   kin::kinstate::EmMode::kConverged); },
      [&] { return std::make_unique<kin::kinstate::FastPairEngine>(data.freqs(), kin::kinstate::EmKernel::kAuto,
                                                                   kin::kinstate::EmMode::kClassic); },
      [&] { return std::make_unique<kin::kinstate::TablePairEngine>(table, kin::kinstate::EmMode::kConverged); },
      [&] {
        return std::make_unique<kin::kinstate::TablePairEngine>(table, kin::kinstate::EmMode::kClassic,
                                                                kin::kinstate::TableKernel::kPlain);
      },
  };
  for (std::size_t make_idx = 0; make_idx < makes.size(); ++make_idx) {
    SCOPED_TRACE("engine " + std::to_string(make_idx));
    const auto with = makes[make_idx]();
    const auto without = makes[make_idx]();
    without->set_loglik_wanted(false);
    int64_t skipped_ct = 0;
    kin::test::for_each_stored_pair(data.store(), [&](int64_t i, int64_t j, std::span<const uint64_t> first,
                                                      std::span<const uint64_t> second) {
      const kin::kinstate::EmResult wanted = with->estimate(first, second);
      const kin::kinstate::EmResult skipped = without->estimate(first, second);
      EXPECT_TRUE(std::isfinite(wanted.loglik)) << i << " " << j;
      // (One whose fit compared two faces keeps the log-likelihood it took.)
      EXPECT_TRUE(std::isnan(skipped.loglik) || skipped.loglik == wanted.loglik) << i << " " << j;
      skipped_ct += std::isnan(skipped.loglik) ? 1 : 0;
      EXPECT_EQ(wanted.d, skipped.d) << i << " " << j;
      EXPECT_EQ(wanted.iteration_ct, skipped.iteration_ct) << i << " " << j;
    });
    EXPECT_GT(skipped_ct, 0);
  }
}

}  // namespace
