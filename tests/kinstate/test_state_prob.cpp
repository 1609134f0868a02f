#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kinstate/em/state_prob.hpp"

namespace {

using kin::kinstate::kStateProbFns;
using kin::kinstate::StateProbFn;

// The whole table at p = 1/4, q = 3/4, in 256ths (every cell is then a whole
// number and exact in binary). Rows: (0,0), (0,1), (0,2), (1,0), ..., (2,2).
constexpr int kTableQuarter[9][kin::kinstate::kStateCt] = {
    {192, 144, 144, 108, 144, 108, 144, 108, 81},
    {0, 0, 48, 72, 0, 0, 0, 36, 54},
    {0, 48, 0, 12, 0, 36, 0, 0, 9},
    {0, 0, 0, 0, 48, 72, 0, 36, 54},
    {0, 0, 0, 0, 0, 0, 96, 48, 36},
    {0, 0, 0, 0, 48, 24, 0, 12, 6},
    {0, 48, 0, 36, 0, 12, 0, 0, 9},
    {0, 0, 48, 24, 0, 0, 0, 12, 6},
    {64, 16, 16, 4, 16, 4, 16, 4, 1},
};

TEST(StateProb, EveryCellAtAQuarter) {
  for (int32_t first = 0; first < 3; ++first) {
    for (int32_t second = 0; second < 3; ++second) {
      for (int k = 0; k < kin::kinstate::kStateCt; ++k) {
        EXPECT_EQ(kStateProbFns[static_cast<std::size_t>(k)](first, second, 0.25),
                  kTableQuarter[3 * first + second][k] / 256.0)
            << "pair (" << first << "," << second << ") state " << k + 1;
      }
    }
  }
}

TEST(StateProb, BothHeterozygousAtOneHalf) {
  const std::array<double, kin::kinstate::kStateCt> expected = {0, 0, 0, 0, 0, 0, 0.5, 0.25, 0.25};
  for (int k = 0; k < kin::kinstate::kStateCt; ++k)
    EXPECT_EQ(kStateProbFns[static_cast<std::size_t>(k)](1, 1, 0.5), expected[static_cast<std::size_t>(k)]);
}

TEST(StateProb, EachStateSumsToOneOverTheNinePairs) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    double p = unit(rng);
    for (StateProbFn fn : kStateProbFns) {
      double sum = 0.0;
      for (int32_t first = 0; first < 3; ++first)
        for (int32_t second = 0; second < 3; ++second) sum += fn(first, second, p);
      EXPECT_NEAR(sum, 1.0, 1e-12) << p;
    }
  }
}

TEST(StateProb, FixedAlleleLeavesOnlyTheMatchingHomozygousPair) {
  for (double p : {0.0, 1.0}) {
    int32_t homozygote = p == 1.0 ? 2 : 0;
    for (int32_t first = 0; first < 3; ++first) {
      for (int32_t second = 0; second < 3; ++second) {
        double expected = first == homozygote && second == homozygote ? 1.0 : 0.0;
        for (StateProbFn fn : kStateProbFns) EXPECT_EQ(fn(first, second, p), expected);
      }
    }
  }
}

TEST(StateProb, CodesOutsideTheTableGiveZeroWhateverP) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int32_t pairs[][2] = {{-1, 2}, {2, -1}, {-1, -1}, {3, 0}, {1, 3}, {-2, 1}, {0, 9}};
  for (const auto& pair : pairs) {
    for (double p : {0.0, 0.3, 1.0, 1.5, nan}) {
      for (StateProbFn fn : kStateProbFns) {
        double value = fn(pair[0], pair[1], p);
        EXPECT_EQ(value, 0.0) << pair[0] << "," << pair[1] << " p=" << p;
        EXPECT_FALSE(std::signbit(value));
      }
    }
  }
}

TEST(StateProb, NanFrequencyIsNanWhereACellHasAFormula) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int32_t first = 0; first < 3; ++first) {
    for (int32_t second = 0; second < 3; ++second) {
      for (int k = 0; k < kin::kinstate::kStateCt; ++k) {
        double value = kStateProbFns[static_cast<std::size_t>(k)](first, second, nan);
        EXPECT_EQ(std::isnan(value), kTableQuarter[3 * first + second][k] != 0)
            << "pair (" << first << "," << second << ") state " << k + 1;
      }
    }
  }
}

TEST(StateProb, SwappingTheIndividualsExchangesTheInbredStates) {
  // States 3 and 5, and 4 and 6, trade places; the others stay. Exact, bit for bit.
  constexpr std::array<int, kin::kinstate::kStateCt> kSwapped = {0, 1, 4, 5, 2, 3, 6, 7, 8};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    double p = unit(rng);
    for (int32_t first = -1; first < 4; ++first) {
      for (int32_t second = -1; second < 4; ++second) {
        for (std::size_t k = 0; k < kin::kinstate::kStateCt; ++k) {
          EXPECT_EQ(kStateProbFns[k](first, second, p),
                    kStateProbFns[static_cast<std::size_t>(kSwapped[k])](second, first, p))
              << "pair (" << first << "," << second << ") state " << k + 1 << " p=" << p;
        }
      }
    }
  }
}

// ---- Two frequencies: one per individual ----------------------------------

using kin::kinstate::prob_two_freqs;
using kin::kinstate::two_freq_state_probs;

// The rule written out by brute force: genes (first's two, second's two)
// carry lineage labels; a lineage draws its allele from the first's
// frequency, the second's, or their mean, by who carries it, and every
// assignment of alleles to the lineages is summed over.
double two_freq_by_lineages(int state, int32_t first_genotype, int32_t second_genotype, double p1, double p2) {
  constexpr int kLineages[kin::kinstate::kStateCt][4] = {
      {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 0, 1}, {0, 0, 1, 2}, {0, 1, 0, 0},
      {0, 1, 2, 2}, {0, 1, 0, 1}, {0, 1, 0, 2}, {0, 1, 2, 3}};
  const int* genes = kLineages[state - 1];
  int lineage_ct = 0;
  for (int g = 0; g < 4; ++g) lineage_ct = std::max(lineage_ct, genes[g] + 1);
  std::array<double, 4> freq{};
  for (int lineage = 0; lineage < lineage_ct; ++lineage) {
    const bool in_first = genes[0] == lineage || genes[1] == lineage;
    const bool in_second = genes[2] == lineage || genes[3] == lineage;
    freq[static_cast<std::size_t>(lineage)] = in_first && in_second ? (p1 + p2) / 2 : in_first ? p1 : p2;
  }
  double total = 0.0;
  for (int alleles = 0; alleles < (1 << lineage_ct); ++alleles) {
    double prob = 1.0;
    for (int lineage = 0; lineage < lineage_ct; ++lineage) {
      const double f = freq[static_cast<std::size_t>(lineage)];
      prob *= (alleles >> lineage) & 1 ? f : 1.0 - f;
    }
    auto allele = [&](int gene) { return (alleles >> genes[gene]) & 1; };
    if (allele(0) + allele(1) == first_genotype && allele(2) + allele(3) == second_genotype) total += prob;
  }
  return total;
}

// With the same frequency for both, the table bit for bit, missing codes
// and codes past 2 included.
TEST(TwoFreqStateProb, EqualFrequenciesGiveTheTableExactly) {
  for (double p : {0.25, 0.5, 0.1, 0.37, 0.9, 1e-3, 0.999}) {
    for (int32_t first = -1; first < 4; ++first) {
      for (int32_t second = -1; second < 4; ++second) {
        const std::array<double, kin::kinstate::kStateCt> all = two_freq_state_probs(first, second, p, p);
        for (int k = 1; k <= kin::kinstate::kStateCt; ++k) {
          const double expected = kStateProbFns[static_cast<std::size_t>(k - 1)](first, second, p);
          EXPECT_EQ(prob_two_freqs(k, first, second, p, p), expected)
              << "pair (" << first << "," << second << ") state " << k << " p=" << p;
          EXPECT_EQ(all[static_cast<std::size_t>(k - 1)], expected);
        }
      }
    }
  }
}

// Against the lineages by brute force, with each state's column a
// distribution over the nine pairs, and the swap of the individuals
// exchanging states 3 and 5, 4 and 6, at random and at extreme frequencies.
TEST(TwoFreqStateProb, LineageRuleDistributionsAndSwap) {
  constexpr std::array<int, kin::kinstate::kStateCt> kSwapped = {1, 2, 5, 6, 3, 4, 7, 8, 9};
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::array<double, 2>> freq_pairs = {{0.2, 0.6}, {0.001, 0.999}, {0.999, 0.001}, {0.5, 0.01}};
  for (int trial = 0; trial < 100; ++trial) freq_pairs.push_back({unit(rng), unit(rng)});
  for (const auto& [p1, p2] : freq_pairs) {
    for (int k = 1; k <= kin::kinstate::kStateCt; ++k) {
      double total = 0.0;
      for (int32_t first = 0; first < 3; ++first) {
        for (int32_t second = 0; second < 3; ++second) {
          const double value = prob_two_freqs(k, first, second, p1, p2);
          EXPECT_NEAR(value, two_freq_by_lineages(k, first, second, p1, p2), 1e-15)
              << "pair (" << first << "," << second << ") state " << k << " p1=" << p1 << " p2=" << p2;
          EXPECT_GE(value, 0.0);
          EXPECT_DOUBLE_EQ(prob_two_freqs(kSwapped[static_cast<std::size_t>(k - 1)], second, first, p2, p1), value);
          total += value;
        }
      }
      EXPECT_NEAR(total, 1.0, 1e-14) << "state " << k << " p1=" << p1 << " p2=" << p2;
    }
  }
  // By hand: one shared gene at the mean 0.4, both heterozygous.
  EXPECT_NEAR(prob_two_freqs(8, 1, 1, 0.2, 0.6), 0.6 * 0.2 * 0.6 + 0.4 * 0.8 * 0.4, 1e-16);
  EXPECT_NEAR(prob_two_freqs(3, 0, 1, 0.2, 0.6), 0.6 * 0.6, 1e-16);
}

}  // namespace

namespace {

// Draws without replacement: every state a distribution over the nine pairs;
// cells by hand from 6 alleles of which 2 are counted (the falling
// factorials: opposite homozygotes under state 9 draw two of the counted and
// two of the four others in order, 2·1·4·3 / (6·5·4·3)); four counted alleles
// cannot come from two; a large sample gives the powers of c / X.
TEST(SampledStateProb, DistributionsHandCountsAndTheLimit) {
  using kin::kinstate::sampled_state_probs;
  for (const auto [counted, total] : {std::pair<int64_t, int64_t>{2, 6}, {0, 10}, {7, 7}, {13, 40}, {1, 200}}) {
    std::array<double, kin::kinstate::kStateCt> sums{};
    for (int32_t g1 = 0; g1 <= 2; ++g1) {
      for (int32_t g2 = 0; g2 <= 2; ++g2) {
        const auto probs = sampled_state_probs(g1, g2, counted, total);
        for (std::size_t k = 0; k < sums.size(); ++k) {
          EXPECT_GE(probs[k], 0.0);
          sums[k] += probs[k];
        }
      }
    }
    for (std::size_t k = 0; k < sums.size(); ++k) EXPECT_NEAR(sums[k], 1.0, 1e-14) << counted << "/" << total;
  }
  EXPECT_DOUBLE_EQ(sampled_state_probs(2, 0, 2, 6)[8], 2.0 * 1 * 4 * 3 / (6.0 * 5 * 4 * 3));
  EXPECT_DOUBLE_EQ(sampled_state_probs(1, 1, 2, 6)[8], 4.0 * 2 * 1 * 4 * 3 / (6.0 * 5 * 4 * 3));
  EXPECT_DOUBLE_EQ(sampled_state_probs(1, 1, 2, 6)[6], 2.0 * 2 * 4 / (6.0 * 5));
  EXPECT_EQ(sampled_state_probs(2, 2, 2, 6)[8], 0.0);
  EXPECT_GT(sampled_state_probs(2, 2, 2, 6)[1], 0.0);
  for (int32_t g1 = 0; g1 <= 2; ++g1) {
    for (int32_t g2 = 0; g2 <= 2; ++g2) {
      const auto probs = sampled_state_probs(g1, g2, 300000, 1000000);
      for (std::size_t k = 0; k < probs.size(); ++k)
        EXPECT_NEAR(probs[k], kStateProbFns[k](g1, g2, 0.3), 2e-6) << g1 << g2 << " state " << k + 1;
    }
  }
  EXPECT_TRUE(std::isnan(sampled_state_probs(0, 0, 1, 3)[0]));
  EXPECT_TRUE(std::isnan(sampled_state_probs(0, 0, 9, 8)[0]));
  EXPECT_EQ(sampled_state_probs(3, 0, 2, 6)[0], 0.0);
}

}  // namespace
