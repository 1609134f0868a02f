#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::sim::Relationship;
using kin::sim::SimConfig;
using kin::sim::SimData;

int32_t index_of(const SimData& data, const std::string& id) {
  auto found = std::find(data.ids.begin(), data.ids.end(), id);
  EXPECT_NE(found, data.ids.end()) << id;
  return static_cast<int32_t>(found - data.ids.begin());
}

SimConfig config_with(int32_t individual_ct, int32_t marker_ct) {
  SimConfig config;
  config.individual_ct = individual_ct;
  config.marker_ct = marker_ct;
  return config;
}

// One cycle of families, many markers: the realized state fractions are
// within a few hundredths of their expectations.
class OneCycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { data_ = new SimData(kin::sim::simulate(config_with(30, 20000))); }
  static void TearDownTestSuite() { delete data_; }
  static const SimData& data() { return *data_; }
  int32_t idx(const std::string& id) const { return index_of(data(), id); }

 private:
  static SimData* data_;
};
SimData* OneCycle::data_ = nullptr;

TEST(Simulator, SameConfigSameDataAndOtherSeedOtherData) {
  SimConfig config = config_with(40, 300);
  config.missing_rate = 0.05;
  config.invalid_status_fraction = 0.1;
  const SimData first = kin::sim::simulate(config);
  const SimData second = kin::sim::simulate(config);
  EXPECT_EQ(first.ids, second.ids);
  EXPECT_EQ(first.genotypes, second.genotypes);
  EXPECT_EQ(first.allele_freqs, second.allele_freqs);
  EXPECT_EQ(first.statuses, second.statuses);
  EXPECT_EQ(first.families[2].state_counts, second.families[2].state_counts);

  config.seed = 2;
  const SimData other = kin::sim::simulate(config);
  EXPECT_EQ(first.ids, other.ids);
  EXPECT_NE(first.genotypes, other.genotypes);
  EXPECT_NE(first.allele_freqs, other.allele_freqs);
}

TEST(Simulator, MoreIndividualsOrMissingDataKeepTheUnderlyingGenotypes) {
  const SimConfig small = config_with(30, 500);
  SimConfig larger = config_with(42, 500);
  larger.missing_rate = 0.1;
  const SimData a = kin::sim::simulate(small);
  const SimData b = kin::sim::simulate(larger);
  ASSERT_EQ(b.ids.size(), 42u);
  EXPECT_EQ(b.ids[41], "F7_7");  // the second cycle's half-sib family, whole
  EXPECT_EQ(b.families.back().member_ct, 7);
  std::size_t missing_ct = 0;
  for (std::size_t k = 0; k < a.genotypes.size(); ++k) {
    if (b.genotypes[k] == -1) {
      ++missing_ct;
    } else {
      ASSERT_EQ(a.genotypes[k], b.genotypes[k]) << k;
    }
  }
  EXPECT_NEAR(static_cast<double>(missing_ct) / static_cast<double>(a.genotypes.size()), 0.1,
              0.01);
}

TEST(Simulator, ALastFamilyCutShortKeepsItsParents) {
  const SimData data = kin::sim::simulate(config_with(33, 10));
  ASSERT_EQ(data.families.size(), 6u);
  EXPECT_EQ(data.families.back().member_ct, 3);
  EXPECT_EQ(data.ids[32], "F6_3");
  EXPECT_EQ(data.father_idx[32], 30);
  EXPECT_EQ(data.mother_idx[32], 31);
  EXPECT_EQ(kin::sim::relationship(data, 30, 32), Relationship::kParentOffspring);
}

struct PairCase {
  const char* first;
  const char* second;
  Relationship relationship;
  double twice_phi;
};

TEST_F(OneCycle, KinshipAndRelationshipOfKnownPairs) {
  const PairCase cases[] = {
      {"F1_1", "F1_3", Relationship::kParentOffspring, 0.5},
      {"F1_3", "F1_5", Relationship::kFullSibs, 0.5},
      {"F2_3", "F2_6", Relationship::kHalfSibs, 0.25},
      {"F3_6", "F3_9", Relationship::kFirstCousins, 0.125},
      {"F3_7", "F3_9", Relationship::kFirstCousins, 0.125},
      {"F3_4", "F3_6", Relationship::kAvuncular, 0.25},
      {"F3_1", "F3_9", Relationship::kGrandparent, 0.25},
      {"F3_5", "F3_9", Relationship::kUnrelated, 0.0},
      {"F5_1", "F5_2", Relationship::kUnrelated, 0.0},
      {"F1_3", "F2_3", Relationship::kUnrelated, 0.0},
      // An inbred child and its parents share more than one line of descent.
      {"F3_6", "F3_10", Relationship::kOther, 0.5625},
      {"F4_3", "F4_5", Relationship::kOther, 0.75},
  };
  for (const PairCase& c : cases) {
    const int32_t i = idx(c.first);
    const int32_t j = idx(c.second);
    EXPECT_EQ(kin::sim::relationship(data(), i, j), c.relationship) << c.first << " " << c.second;
    EXPECT_EQ(kin::sim::relationship(data(), j, i), c.relationship) << c.first << " " << c.second;
    EXPECT_EQ(2 * kin::sim::kinship(data(), i, j), c.twice_phi) << c.first << " " << c.second;
    EXPECT_EQ(kin::sim::kinship(data(), i, j), kin::sim::kinship(data(), j, i));
  }
  EXPECT_EQ(data().inbreeding[static_cast<std::size_t>(idx("F3_10"))], 1.0 / 16);
  EXPECT_EQ(data().inbreeding[static_cast<std::size_t>(idx("F4_5"))], 1.0 / 4);
  for (int32_t i = 0; i < data().individual_ct; ++i) {
    EXPECT_EQ(2 * kin::sim::kinship(data(), i, i), 1.0 + data().inbreeding[static_cast<std::size_t>(i)]);
  }
  std::vector<int> relationship_ct(8, 0);
  for (int32_t i = 0; i < data().individual_ct; ++i) {
    for (int32_t j = i + 1; j < data().individual_ct; ++j) {
      ++relationship_ct[static_cast<std::size_t>(kin::sim::relationship(data(), i, j))];
    }
  }
  for (int count : relationship_ct) EXPECT_GT(count, 0);
}

struct StateCase {
  const char* first;
  const char* second;
  std::array<double, 9> expected;
};

TEST_F(OneCycle, RealizedStatesMatchTheirExpectations) {
  const StateCase cases[] = {
      {"F1_2", "F1_4", {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"F2_6", "F2_7", {0, 0, 0, 0, 0, 0, 0.25, 0.5, 0.25}},
      {"F2_4", "F2_7", {0, 0, 0, 0, 0, 0, 0, 0.5, 0.5}},
      {"F3_6", "F3_9", {0, 0, 0, 0, 0, 0, 0, 0.25, 0.75}},
      {"F3_1", "F3_7", {0, 0, 0, 0, 0, 0, 0, 0.5, 0.5}},
      {"F1_1", "F5_3", {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      // Inbred children against an unrelated individual, in both orders.
      {"F3_10", "F5_1", {0, 0, 0, 1.0 / 16, 0, 0, 0, 0, 15.0 / 16}},
      {"F5_1", "F4_5", {0, 0, 0, 0, 0, 0.25, 0, 0, 0.75}},
      {"F3_10", "F4_5", {0, 1.0 / 64, 0, 3.0 / 64, 0, 15.0 / 64, 0, 0, 45.0 / 64}},
      // A child of full sibs and its parent: 1/4 autozygous, then always
      // sharing the parent's gene (state 5), otherwise sharing one or two.
      {"F4_3", "F4_5", {0, 0, 0, 0, 0.25, 0, 0.25, 0.5, 0}},
  };
  for (const StateCase& c : cases) {
    const auto states = kin::sim::realized_states(data(), idx(c.first), idx(c.second));
    for (std::size_t k = 0; k < 9; ++k) {
      EXPECT_NEAR(states[k], c.expected[k], 0.015) << c.first << " " << c.second << " d" << k + 1;
    }
  }
}

// For every pair, in both orders: fractions sum to 1 and give back the
// pedigree's kinship and both inbreeding coefficients.
TEST_F(OneCycle, RealizedStatesAgreeWithKinshipAndInbreeding) {
  for (int32_t i = 0; i < data().individual_ct; ++i) {
    for (int32_t j = 0; j < data().individual_ct; ++j) {
      if (i == j) continue;
      const auto d = kin::sim::realized_states(data(), i, j);
      double total = 0;
      for (double fraction : d) total += fraction;
      EXPECT_NEAR(total, 1.0, 1e-12);
      const double phi = d[0] + (d[2] + d[4] + d[6]) / 2 + d[7] / 4;
      EXPECT_NEAR(phi, kin::sim::kinship(data(), i, j), 0.01) << i << " " << j;
      EXPECT_NEAR(d[0] + d[1] + d[2] + d[3], data().inbreeding[static_cast<std::size_t>(i)], 0.01);
      EXPECT_NEAR(d[0] + d[1] + d[4] + d[5], data().inbreeding[static_cast<std::size_t>(j)], 0.01);
    }
  }
}

// Gene drop and genotypes agree: a parent and child never carry opposite
// homozygotes.
TEST_F(OneCycle, GenotypesFollowMendelianInheritance) {
  const auto marker_ct = static_cast<std::size_t>(data().marker_ct);
  for (std::size_t child = 0; child < data().ids.size(); ++child) {
    if (data().father_idx[child] == kin::sim::kNoParent) continue;
    for (int32_t parent : {data().father_idx[child], data().mother_idx[child]}) {
      const int8_t* p = &data().genotypes[static_cast<std::size_t>(parent) * marker_ct];
      const int8_t* c = &data().genotypes[child * marker_ct];
      for (std::size_t m = 0; m < marker_ct; ++m) {
        ASSERT_LE(std::abs(p[m] - c[m]), 1) << data().ids[child] << " marker " << m;
      }
    }
  }
}

TEST(Simulator, AlleleFrequencyModels) {
  SimConfig config = config_with(60, 4000);
  config.monomorphic_fraction = 0.2;
  config.track_states = false;
  for (auto model : {kin::sim::FrequencyModel::kUniform, kin::sim::FrequencyModel::kUShaped}) {
    config.frequency_model = model;
    const SimData data = kin::sim::simulate(config);
    int monomorphic_ct = 0;
    int edge_ct = 0;
    double founder_deviation = 0;
    for (std::size_t m = 0; m < data.allele_freqs.size(); ++m) {
      const double p = data.allele_freqs[m];
      int founder_ct = 0;
      int allele_sum = 0;
      for (std::size_t i = 0; i < data.ids.size(); ++i) {
        if (data.father_idx[i] != kin::sim::kNoParent) continue;
        ++founder_ct;
        allele_sum += data.genotypes[i * data.allele_freqs.size() + m];
      }
      const double founder_freq = allele_sum / (2.0 * founder_ct);
      if (p == 0.0 || p == 1.0) {
        ++monomorphic_ct;
        ASSERT_EQ(founder_freq, p);
        continue;
      }
      ASSERT_GE(p, 0.05);
      ASSERT_LE(p, 0.95);
      if (p < 0.2 || p > 0.8) ++edge_ct;
      founder_deviation += founder_freq - p;
    }
    const double polymorphic_ct = 4000.0 - monomorphic_ct;
    EXPECT_NEAR(monomorphic_ct / 4000.0, 0.2, 0.02);
    EXPECT_NEAR(founder_deviation / polymorphic_ct, 0.0, 0.005);
    // P(p < 0.2 or p > 0.8): 1/3 when uniform on [0.05, 0.95], 0.42 for the U shape.
    const double expected_edge = model == kin::sim::FrequencyModel::kUniform ? 1.0 / 3 : 0.424;
    EXPECT_NEAR(edge_ct / polymorphic_ct, expected_edge, 0.03);
  }
}

TEST(Simulator, StatusesClusterInFamilies) {
  SimConfig config = config_with(6000, 1);
  config.track_states = false;
  config.invalid_status_fraction = 0.05;
  const SimData data = kin::sim::simulate(config);
  int case_ct = 0;
  int valid_ct = 0;
  int invalid_ct = 0;
  for (int32_t status : data.statuses) {
    ASSERT_TRUE(status == 0 || status == 1 || status == 2 || status == -9) << status;
    if (status == 0 || status == 1) {
      ++valid_ct;
      case_ct += status;
    } else {
      ++invalid_ct;
    }
  }
  EXPECT_NEAR(case_ct / static_cast<double>(valid_ct), 0.3, 0.03);
  EXPECT_NEAR(invalid_ct / 6000.0, 0.05, 0.01);

  // Sibling liabilities correlate 0.4 (half the heritability plus the family
  // variance), which puts the sib of a case at about 0.48 against 0.3.
  int case_sib_ct = 0;
  int case_sib_case_ct = 0;
  for (const kin::sim::Family& family : data.families) {
    const int32_t end = family.first_idx + family.member_ct;
    for (int32_t i = family.first_idx; i < end; ++i) {
      for (int32_t j = i + 1; j < end; ++j) {
        if (kin::sim::relationship(data, i, j) != Relationship::kFullSibs) continue;
        const int32_t si = data.statuses[static_cast<std::size_t>(i)];
        const int32_t sj = data.statuses[static_cast<std::size_t>(j)];
        if (si == 1 && (sj == 0 || sj == 1)) {
          ++case_sib_ct;
          case_sib_case_ct += sj;
        }
      }
    }
  }
  EXPECT_GT(case_sib_case_ct / static_cast<double>(case_sib_ct), 0.38);
}

TEST(Simulator, SettingsOutOfRangeAreRejected) {
  auto bad = [](auto change) {
    SimConfig config = config_with(10, 10);
    change(config);
    return config;
  };
  const SimConfig cases[] = {
      bad([](SimConfig& c) { c.individual_ct = 0; }),
      bad([](SimConfig& c) { c.marker_ct = -3; }),
      bad([](SimConfig& c) { c.missing_rate = 1.5; }),
      bad([](SimConfig& c) { c.missing_rate = std::nan(""); }),
      bad([](SimConfig& c) { c.monomorphic_fraction = -0.1; }),
      bad([](SimConfig& c) { c.min_freq = 0.5; }),
      bad([](SimConfig& c) { c.case_fraction = 0.0; }),
      bad([](SimConfig& c) { c.heritability = 0.7; c.family_variance = 0.4; }),
      bad([](SimConfig& c) { c.invalid_status_fraction = 2.0; }),
  };
  for (const SimConfig& config : cases) {
    EXPECT_THROW(kin::sim::simulate(config), kin::Error);
  }
  SimConfig untracked = config_with(10, 10);
  untracked.track_states = false;
  EXPECT_THROW(kin::sim::realized_states(kin::sim::simulate(untracked), 0, 1), kin::Error);
}

}  // namespace
