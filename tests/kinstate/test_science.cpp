// The estimates recover what a simulated pedigree says about its pairs: mean
// kinship by relationship and the inbreeding of inbred children lie within
// the distance the estimator keeps at this size, and every pair's nine
// coefficients form a distribution. The estimates are the program's own rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "kinstate/em/em.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "tests/support/test_support.hpp"
#include "tools/science.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::sim::Relationship;
using kin::science::InbreedingGroup;

int32_t test_thread_ct() {
  return static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

// Three cycles of the family templates: every relationship, three children of
// first cousins and three of full sibs. At this size the estimates lie below
// the pedigree's kinship for related pairs, since the frequencies come from a
// sample that holds the pairs' relatives, and a little above it for
// unrelated and outbred individuals, whose coefficients cannot go below 0.
class PedigreeEstimates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kin::sim::SimConfig config;
    config.seed = 1;
    config.individual_ct = 90;
    config.marker_ct = 5000;
    config.missing_rate = 0.01;
    data_ = new kin::sim::SimData(kin::sim::simulate(config));
    const kin::test::ScratchDir scratch;
    estimates_ = new std::vector<kin::kinstate::Coefficients>(
        kin::science::estimate_all_pairs(*data_, scratch.path(), test_thread_ct()));
  }
  static void TearDownTestSuite() {
    delete estimates_;
    delete data_;
  }

  static const kin::sim::SimData* data_;
  static const std::vector<kin::kinstate::Coefficients>* estimates_;
};

const kin::sim::SimData* PedigreeEstimates::data_ = nullptr;
const std::vector<kin::kinstate::Coefficients>* PedigreeEstimates::estimates_ = nullptr;

// Tolerances: about 1.5 times the largest distance between the mean estimate
// and the pedigree value over 40 seeds at this size.
TEST_F(PedigreeEstimates, MeanKinshipByRelationshipIsNearThePedigrees) {
  struct Case {
    Relationship relationship;
    double phi;
    double tolerance;
  };
  const Case cases[] = {
      {Relationship::kParentOffspring, 0.25, 0.005}, {Relationship::kFullSibs, 0.25, 0.015},
      {Relationship::kHalfSibs, 0.125, 0.025},       {Relationship::kFirstCousins, 0.0625, 0.045},
      {Relationship::kAvuncular, 0.125, 0.03},       {Relationship::kGrandparent, 0.125, 0.03},
      {Relationship::kUnrelated, 0.0, 0.003},
  };
  const std::vector<kin::science::KinshipSummary> summaries = kin::science::summarise_kinship(*data_, *estimates_);
  for (const Case& c : cases) {
    const std::string name(kin::sim::relationship_name(c.relationship));
    auto found = std::find_if(summaries.begin(), summaries.end(),
                              [&](const auto& s) { return s.relationship == c.relationship; });
    ASSERT_NE(found, summaries.end()) << name;
    EXPECT_GT(found->phi.count, 0) << name;
    EXPECT_EQ(found->phi.pedigree_mean, c.phi) << name;
    EXPECT_NEAR(found->phi.mean, c.phi, c.tolerance) << name;
  }
}

// An inbred child's inbreeding shows on its own side of each pair, first or
// second, so averaging over its pairs recovers F only when the two sides are
// told apart.
TEST_F(PedigreeEstimates, InbreedingOfInbredChildrenIsNearTheirF) {
  struct Case {
    InbreedingGroup group;
    int32_t individual_ct;
    double f;
    double tolerance;
  };
  const Case cases[] = {
      {InbreedingGroup::kNotInbred, 84, 0.0, 0.007},
      {InbreedingGroup::kFirstCousinChild, 3, 0.0625, 0.055},
      {InbreedingGroup::kFullSibChild, 3, 0.25, 0.05},
  };
  const std::vector<kin::science::InbreedingSummary> summaries =
      kin::science::summarise_inbreeding(*data_, *estimates_);
  ASSERT_EQ(summaries.size(), std::size(cases));
  for (std::size_t case_idx = 0; case_idx < std::size(cases); ++case_idx) {
    const Case& c = cases[case_idx];
    const kin::science::InbreedingSummary& s = summaries[case_idx];
    const std::string name(kin::science::inbreeding_group_name(c.group));
    EXPECT_EQ(s.group, c.group) << name;
    EXPECT_EQ(s.f.count, c.individual_ct) << name;
    EXPECT_EQ(s.f.pedigree_mean, c.f) << name;
    EXPECT_NEAR(s.f.mean, c.f, c.tolerance) << name;
  }
}

TEST_F(PedigreeEstimates, EveryPairsCoefficientsFormADistribution) {
  ASSERT_EQ(estimates_->size(), std::size_t{90 * 89 / 2});
  for (std::size_t pair_idx = 0; pair_idx < estimates_->size(); ++pair_idx) {
    const kin::kinstate::Coefficients& d = (*estimates_)[pair_idx];
    double sum = 0.0;
    for (double value : d) {
      ASSERT_GE(value, -1e-12) << "pair " << pair_idx;
      ASSERT_LE(value, 1.0 + 1e-12) << "pair " << pair_idx;
      sum += value;
    }
    ASSERT_NEAR(sum, 1.0, 1e-9) << "pair " << pair_idx;
  }
}

// The relationship that the relatedness table names, against the simulated
// one, at 20,000 markers: five cycles of the family templates, so that the
// frequencies come from a sample with enough unrelated founders for first
// cousins to lie in the third-degree band. Every relationship with a band of
// its own is named right for most of its pairs (all of them for seed 1 but
// for first cousins at other seeds, 9 of 10), and "inbred" goes with the
// pairs of inbred individuals alone.
TEST(RelationshipNames, MatchTheSimulatedRelationships) {
#ifdef __SANITIZE_ADDRESS__
  // A science check of 11,175 pairs at 20,000 markers: the release build
  // runs it; the sanitizers see the same code in the smaller tests.
  GTEST_SKIP() << "runs in the release build only";
#endif
  const kin::sim::SimData data =
      kin::sim::simulate({.seed = 1, .individual_ct = 150, .marker_ct = 20000, .missing_rate = 0.01});
  const kin::test::ScratchDir scratch;
  const std::vector<kin::kinstate::Coefficients> estimates =
      kin::science::estimate_all_pairs(data, scratch.path(), test_thread_ct());
  const kin::science::RelationshipConfusion confusion = kin::science::confuse_relationships(data, estimates);
  for (std::size_t r = 0; r < kin::science::kSimRelationshipCt; ++r) {
    const auto relationship = static_cast<Relationship>(r);
    const kin::kinstate::RelationshipClass expected = kin::science::expected_class_of(relationship);
    if (expected == kin::kinstate::RelationshipClass::kUnknown) continue;
    int64_t total = 0;
    for (int64_t count : confusion.named[r]) total += count;
    const int64_t right = confusion.named[r][static_cast<std::size_t>(expected)];
    EXPECT_GT(total, 0) << kin::sim::relationship_name(relationship);
    EXPECT_GE(static_cast<double>(right), 0.8 * static_cast<double>(total))
        << kin::sim::relationship_name(relationship) << ": " << right << " of " << total;
  }
  EXPECT_EQ(confusion.inbred[0][1], 0) << "pairs without an inbred individual flagged inbred";
  const int64_t inbred_pair_ct = confusion.inbred[1][0] + confusion.inbred[1][1];
  EXPECT_GE(static_cast<double>(confusion.inbred[1][1]), 0.9 * static_cast<double>(inbred_pair_ct));
}

// The estimates are kinstate's rows for the same genotypes, in its pair
// order, whatever the thread count, and the scratch files are gone after.
TEST(ScienceEstimates, AreTheRowsKinstateWrites) {
  kin::sim::SimConfig config;
  config.seed = 5;
  config.individual_ct = 13;
  config.marker_ct = 300;
  config.missing_rate = 0.05;
  const kin::sim::SimData data = kin::sim::simulate(config);
  const kin::test::ScratchDir scratch;
  const std::string genotypes = scratch.file("genotypes.txt");
  kin::sim::write_genotype_file(data, genotypes);
  const kin::test::RunResult run = kin::test::run(
      kin::test::built_program("kinstate/kinstate"), {genotypes, scratch.file("result.txt"), "13", "300"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string expected = kin::test::read_file(scratch.file("result.txt"));

  const kin::test::ScratchDir estimate_scratch;
  for (int32_t thread_ct : {1, 3}) {
    const std::vector<kin::kinstate::Coefficients> estimates =
        kin::science::estimate_all_pairs(data, estimate_scratch.path(), thread_ct);
    std::string rows(kin::kinstate::kResultHeader);
    for (int32_t i = 0; i < data.individual_ct; ++i) {
      for (int32_t j = i + 1; j < data.individual_ct; ++j) {
        kin::kinstate::append_pair_row(rows, data.ids[static_cast<std::size_t>(i)], data.ids[static_cast<std::size_t>(j)],
                             estimates[static_cast<std::size_t>(kin::science::pair_index(data.individual_ct, i, j))]);
      }
    }
    EXPECT_EQ(rows, expected) << thread_ct << " threads";
    EXPECT_TRUE(kin::test::list_dir(estimate_scratch.path()).empty()) << thread_ct << " threads";
  }
}

// Both EM modes on the marker count of real panels: n = 60, M = 20,000, 1%
// missing. The converged estimate is the maximum of the likelihood, so it is
// never below the classic one's, and it takes the coefficients of unrelated
// pairs and outbred individuals to 0 where the classic stopping rule leaves
// them above. The bounds: unrelated kinship within 0.0005 of 0 and
// parent-offspring within 0.001 of 1/4; F of outbred individuals within 0.001
// of 0 (0.0005 at n = 200, where the frequencies come from more founders); no
// relationship worse than classic by more than 0.001. (The two children of
// first cousins in this sample are too few for a bound on their F.)
class BothModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kin::sim::SimConfig config;
    config.seed = 1;
    config.individual_ct = 60;
    config.marker_ct = 20000;
    config.missing_rate = 0.01;
    data_ = new kin::sim::SimData(kin::sim::simulate(config));
    const kin::test::ScratchDir scratch;
    classic_ = new std::vector<kin::kinstate::EmResult>(kin::science::estimate_all_pair_results(
        *data_, scratch.path(), test_thread_ct(), kin::kinstate::EmMode::kClassic));
    converged_ = new std::vector<kin::kinstate::EmResult>(kin::science::estimate_all_pair_results(
        *data_, scratch.path(), test_thread_ct(), kin::kinstate::EmMode::kConverged));
  }
  static void TearDownTestSuite() {
    delete converged_;
    delete classic_;
    delete data_;
  }

  static const kin::sim::SimData* data_;
  static const std::vector<kin::kinstate::EmResult>* classic_;
  static const std::vector<kin::kinstate::EmResult>* converged_;
};

const kin::sim::SimData* BothModes::data_ = nullptr;
const std::vector<kin::kinstate::EmResult>* BothModes::classic_ = nullptr;
const std::vector<kin::kinstate::EmResult>* BothModes::converged_ = nullptr;

TEST_F(BothModes, ConvergedLogLikelihoodIsNeverBelowClassic) {
  ASSERT_EQ(classic_->size(), converged_->size());
  for (std::size_t pair_idx = 0; pair_idx < classic_->size(); ++pair_idx) {
    ASSERT_TRUE(std::isfinite((*classic_)[pair_idx].loglik)) << "pair " << pair_idx;
    ASSERT_GE((*converged_)[pair_idx].loglik, (*classic_)[pair_idx].loglik) << "pair " << pair_idx;
    ASSERT_LT((*converged_)[pair_idx].iteration_ct, kin::kinstate::kConvergedStepCap) << "pair " << pair_idx;
    double sum = 0.0;
    for (double value : (*converged_)[pair_idx].d) {
      ASSERT_GE(value, 0.0) << "pair " << pair_idx;
      sum += value;
    }
    ASSERT_NEAR(sum, 1.0, 1e-12) << "pair " << pair_idx;
  }
}

TEST_F(BothModes, ConvergedBiasIsWithinTheBounds) {
  const auto classic_d = kin::science::coefficients_of(*classic_);
  const auto converged_d = kin::science::coefficients_of(*converged_);
  const auto classic_phi = kin::science::summarise_kinship(*data_, classic_d);
  const auto converged_phi = kin::science::summarise_kinship(*data_, converged_d);
  ASSERT_EQ(classic_phi.size(), converged_phi.size());
  for (std::size_t row_idx = 0; row_idx < converged_phi.size(); ++row_idx) {
    const auto& s = converged_phi[row_idx];
    const std::string name(kin::sim::relationship_name(s.relationship));
    const double bias = s.phi.mean - s.phi.pedigree_mean;
    const double classic_bias = classic_phi[row_idx].phi.mean - classic_phi[row_idx].phi.pedigree_mean;
    EXPECT_LE(std::abs(bias), std::abs(classic_bias) + 0.001) << name;
    if (s.relationship == Relationship::kUnrelated) {
      EXPECT_LE(std::abs(bias), 0.0005) << name;
    }
    if (s.relationship == Relationship::kParentOffspring) {
      EXPECT_LE(std::abs(bias), 0.001) << name;
    }
  }
  for (const auto& s : kin::science::summarise_inbreeding(*data_, converged_d)) {
    if (s.group == InbreedingGroup::kNotInbred) {
      EXPECT_LE(std::abs(s.f.mean - s.f.pedigree_mean), 0.001) << kin::science::inbreeding_group_name(s.group);
    }
  }
}

// Two per cent of the genotypes replaced by uniform draws pull the kinship of
// parents and children down and the inbreeding of outbred individuals up;
// the error model at that rate gives most of it back (converged EM, the
// founders' counted frequencies, as kinstate runs by default on a .fam with
// parents). What is left at 5,000 markers and 28 founders is the model's
// own bias, which the generating frequencies show too: the counts, drawn
// from without replacement, give what they give.
TEST(GenotypeErrors, TheErrorModelGivesBackParentsAndChildrenAndOutbredF) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "runs in the release build only";
#endif
  kin::sim::SimData data =
      kin::sim::simulate({.seed = 3, .individual_ct = 60, .marker_ct = 5000, .missing_rate = 0.01});
  EXPECT_GT(kin::science::add_genotype_errors(data, 0.02, 4), 60 * 5000 / 100);
  const kin::test::ScratchDir scratch;
  struct Bias {
    double parent_offspring;
    double outbred_f;
  };
  auto bias_of = [&](double model, kin::science::FreqSource source) {
    const std::vector<kin::kinstate::EmResult> results = kin::science::estimate_all_pair_results(
        data, scratch.path(), test_thread_ct(), kin::kinstate::EmMode::kConverged, source, model);
    const std::vector<kin::kinstate::Coefficients> d = kin::science::coefficients_of(results);
    Bias bias{};
    for (const auto& s : kin::science::summarise_kinship(data, d))
      if (s.relationship == Relationship::kParentOffspring) bias.parent_offspring = s.phi.mean - s.phi.pedigree_mean;
    for (const auto& s : kin::science::summarise_inbreeding(data, d))
      if (s.group == InbreedingGroup::kNotInbred) bias.outbred_f = s.f.mean;
    return bias;
  };
  const Bias plain = bias_of(0.0, kin::science::FreqSource::kFounderCount);
  const Bias modelled = bias_of(0.02, kin::science::FreqSource::kFounderCount);
  const Bias generating = bias_of(0.02, kin::science::FreqSource::kFounders);
  EXPECT_LT(plain.parent_offspring, -0.005);
  EXPECT_GT(plain.outbred_f, 0.02);
  EXPECT_LT(std::abs(modelled.parent_offspring), 0.005);
  EXPECT_LT(modelled.outbred_f, plain.outbred_f / 2);
  EXPECT_NEAR(modelled.parent_offspring, generating.parent_offspring, 0.001);
  EXPECT_NEAR(modelled.outbred_f, generating.outbred_f, 0.001);
}

// Ten families of 60 people, frequencies counted over their 28 founders (the
// default with a .fam of parents): each related pair's genes are copies of
// those founders' alleles, so the estimate that draws the pair's lineages
// from the counted alleles without replacement has every relationship's mean
// kinship where the generating frequencies put it, up to what 56 alleles
// tell of them (within 0.002 in this sample; averaged over ten samples,
// 0.0003). The counts' plain powers took 0.012 to 0.016 off first cousins.
TEST(FounderCounts, DrawnWithoutReplacementGiveWhatTheGeneratingFrequenciesGive) {
  const kin::sim::SimData data =
      kin::sim::simulate({.seed = 1, .individual_ct = 60, .marker_ct = 20000, .missing_rate = 0.01});
  const kin::test::ScratchDir scratch;
  auto kinship_by_relationship = [&](kin::science::FreqSource source) {
    const std::vector<kin::kinstate::EmResult> results = kin::science::estimate_all_pair_results(
        data, scratch.path(), test_thread_ct(), kin::kinstate::EmMode::kConverged, source);
    return kin::science::summarise_kinship(data, kin::science::coefficients_of(results));
  };
  const auto counted = kinship_by_relationship(kin::science::FreqSource::kFounderCount);
  const auto generating = kinship_by_relationship(kin::science::FreqSource::kFounders);
  ASSERT_EQ(counted.size(), generating.size());
  for (std::size_t row_idx = 0; row_idx < counted.size(); ++row_idx) {
    EXPECT_NEAR(counted[row_idx].phi.mean, generating[row_idx].phi.mean, 0.0025)
        << kin::sim::relationship_name(counted[row_idx].relationship);
  }
}

}  // namespace
