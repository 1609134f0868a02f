// kinstate --ancestry-pcs K on a structured sample: three populations with
// families in each and admixed founders. One frequency per marker makes
// unrelated people of one ancestry look related; each individual's own
// frequencies name them unrelated, and keep the relatives' names.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/support/formats.hpp"
#include "tests/support/option_cases.hpp"
#include "tests/support/test_support.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::test::fields_of;
using kin::test::lines_of;
using kin::test::read_file;
using kin::test::RunResult;
using kin::test::ScratchDir;

std::string program() { return kin::test::built_program("kinstate/kinstate"); }

kin::sim::SimData structured_sample() {
  kin::sim::SimConfig config;
  config.seed = 31;
  config.individual_ct = 240;
  config.marker_ct = 5000;
  config.population_ct = 3;
  config.fst = {0.05, 0.08, 0.12};
  config.admixed_fraction = 0.1;
  config.missing_rate = 0.01;
  config.track_states = false;
  return kin::sim::simulate(config);
}

// What the .kin0 says of the pairs of each kind that the simulation knows.
struct Scores {
  int64_t unrelated_within = 0;      // unrelated, both of one population, not admixed
  int64_t unrelated_within_named = 0;  // ... named unrelated
  int64_t unrelated = 0;
  double unrelated_phi_sum = 0.0;
  int64_t parent_offspring = 0;
  int64_t parent_offspring_named = 0;
  int64_t full_sibs = 0;
  int64_t full_sibs_named = 0;
};

Scores score(const kin::sim::SimData& data, const std::string& kin0) {
  std::map<std::string, int32_t> index;
  for (int32_t i = 0; i < data.individual_ct; ++i) index[data.ids[static_cast<std::size_t>(i)]] = i;
  auto population_of = [&data](int32_t i) {
    // -1 for an admixed individual: no population holds all its ancestry.
    for (int32_t k = 0; k < data.population_ct; ++k) {
      if (data.ancestry[static_cast<std::size_t>(i * data.population_ct + k)] == 1.0) return k;
    }
    return -1;
  };
  Scores scores;
  const std::vector<std::string> lines = lines_of(kin0);
  for (std::size_t line_idx = 1; line_idx < lines.size(); ++line_idx) {
    const std::vector<std::string> fields = fields_of(lines[line_idx], '\t');
    // The .fam splits each simulated identifier F<f>_<k> into FID and IID.
    const int32_t first = index.at(fields[0] + "_" + fields[1]);
    const int32_t second = index.at(fields[2] + "_" + fields[3]);
    const std::string& name = fields[14];
    const int32_t family = data.family_idx[static_cast<std::size_t>(first)];
    if (family != data.family_idx[static_cast<std::size_t>(second)]) {
      ++scores.unrelated;
      scores.unrelated_phi_sum += std::stod(fields[8]);
      const int32_t population = population_of(first);
      if (population >= 0 && population == population_of(second)) {
        ++scores.unrelated_within;
        scores.unrelated_within_named += name == "unrelated" ? 1 : 0;
      }
      continue;
    }
    const kin::sim::Family& members = data.families[static_cast<std::size_t>(family)];
    const int32_t a = first - members.first_idx;
    const int32_t b = second - members.first_idx;
    const kin::sim::Relationship relationship =
        members.relationships[static_cast<std::size_t>(a * members.member_ct + b)];
    if (relationship == kin::sim::Relationship::kParentOffspring) {
      ++scores.parent_offspring;
      scores.parent_offspring_named += name == "parent-offspring" ? 1 : 0;
    } else if (relationship == kin::sim::Relationship::kFullSibs) {
      ++scores.full_sibs;
      scores.full_sibs_named += name == "full-sibs" ? 1 : 0;
    }
  }
  return scores;
}

TEST(AncestryOption, OwnFrequenciesNameUnrelatedPeopleOfOneAncestryUnrelated) {
  const kin::sim::SimData data = structured_sample();
  const ScratchDir dir;
  const kin::test::FormatFiles files = kin::test::write_formats(data, dir);
  auto kin0_of = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--bfile", files.bfile, "--out", dir.file("r.txt"), "--kin0", dir.file("r.kin0")};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult result = kin::test::run(program(), args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return read_file(dir.file("r.kin0"));
  };
  const Scores pooled = score(data, kin0_of({}));
  const Scores own = score(data, kin0_of({"--ancestry-pcs", "2"}));
  ASSERT_GT(own.unrelated_within, 1000);
  ASSERT_GT(own.parent_offspring, 50);
  ASSERT_GT(own.full_sibs, 20);
  // One frequency per marker: most unrelated pairs of one population read
  // as distant relatives.
  EXPECT_LT(pooled.unrelated_within_named, pooled.unrelated_within / 2);
  EXPECT_GE(own.unrelated_within_named, own.unrelated_within * 98 / 100);
  EXPECT_LT(std::abs(own.unrelated_phi_sum / static_cast<double>(own.unrelated)), 0.005);
  EXPECT_EQ(own.parent_offspring_named, own.parent_offspring);
  EXPECT_GE(own.full_sibs_named, own.full_sibs * 95 / 100);
}

// --ancestry-pcs 0 is the default byte for byte; the options that would
// give the frequencies another source stop before any work.
TEST(AncestryOption, ZeroIsTheDefaultAndOtherSourcesConflict) {
  kin::sim::SimConfig config;
  config.seed = 32;
  config.individual_ct = 30;
  config.marker_ct = 400;
  config.track_states = false;
  const ScratchDir dir;
  const kin::test::FormatFiles files = kin::test::write_formats(kin::sim::simulate(config), dir);
  auto result_of = [&](const std::vector<std::string>& extra) {
    return kin::test::option_result(program(), files.bfile, dir.file("option.out"), extra);
  };
  EXPECT_EQ(result_of({"--ancestry-pcs", "0"}), result_of({}));
  const ScratchDir out;
  kin::test::expect_option_failures(
      "kinstate", out,
      {{{"--bfile", files.bfile, "--out", out.file("o"), "--ancestry-pcs", "-1"},
        "--ancestry-pcs: expected a whole decimal number from 0 to 2147483647, found \"-1\""},
       {{"--bfile", files.bfile, "--out", out.file("o"), "--ancestry-pcs", "2", "--read-freq", files.bfile + ".bim"},
        "--ancestry-pcs and --read-freq both say where the frequencies come from; give one"},
       {{"--bfile", files.bfile, "--out", out.file("o"), "--ancestry-pcs", "2", "--genotype-error", "0.01"},
        "--ancestry-pcs takes no --genotype-error: the error model assumes one frequency per marker"}});
}

}  // namespace
