#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kinadj/chi_square.hpp"
#include "tests/kinadj/test_data.hpp"

namespace {

using kin::test::genotypes_of;
using kin::test::identity_matrix;
using kin::test::make_matrix;

// The lines of one SNP, checked to be the same by both reductions.
std::string lines_of(const std::vector<std::int32_t>& statuses, const kin::kinadj::KinshipMatrix& matrix,
                     const std::string& genotype_line) {
  std::vector<std::uint8_t> genotypes = genotypes_of(genotype_line);
  kin::kinadj::TypedPairSums typed_pair_sums(statuses, matrix);
  std::vector<std::uint32_t> scratch(matrix.size());
  std::string fast;
  kin::kinadj::chi_square_tests(genotypes, typed_pair_sums, fast, scratch);
  std::string by_pairs;
  kin::kinadj::chi_square_tests_by_pair_visits(statuses, matrix, genotypes,
                                       kin::kinadj::form_kinship_sums(statuses, matrix), by_pairs);
  EXPECT_EQ(fast, by_pairs) << genotype_line;
  return fast;
}

// What printf's "%f" writes for value.
std::string printf_f(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// 0.0 / 0.0 as the processor computes it at run time (its sign included).
double runtime_nan() {
  volatile double zero = 0.0;
  return zero / zero;
}

const std::vector<std::int32_t> kSevenStatuses{1, 1, 0, 0, 1, 0, 0};

TEST(ChiSquareTests, SevenIndividualsWithAnIdentityMatrix) {
  kin::kinadj::KinshipMatrix identity = identity_matrix(7);
  // AF_all 1/2, AF_case 1/6, T 8/9, both statistics 14/3.
  EXPECT_EQ(lines_of(kSevenStatuses, identity, "0121021"),
            "7 0.500000 0.166667 4.666667  4.666667\n");
  // Fifth missing: AF_all 7/12, AF_case 1/4, both statistics 96/35.
  EXPECT_EQ(lines_of(kSevenStatuses, identity, "0121921"),
            "6 0.583333 0.250000 2.742857  2.742857\n");
}

TEST(ChiSquareTests, RelativesEnlargeTheVarianceOfTheCaseFrequency) {
  // Individuals 0 and 1 are sibs (twice the kinship coefficient 0.5), both
  // cases: the corrected statistic is smaller than the plain one.
  std::vector<double> values(49, 0.0);
  for (std::size_t idx = 0; idx < 7; ++idx) values[idx * 7 + idx] = 1.0;
  values[0 * 7 + 1] = values[1 * 7 + 0] = 0.5;
  // D = 4/9 - 2 * 4/21 + 8/49 = 100/441, T = 8/9, T / D = 3.92.
  EXPECT_EQ(lines_of(kSevenStatuses, make_matrix(7, values), "0121021"),
            "7 0.500000 0.166667 4.666667  3.920000\n");
}

struct SnpCase {
  const char* name;
  std::vector<std::int32_t> statuses;
  const char* genotypes;
  std::string lines;
};

void PrintTo(const SnpCase& c, std::ostream* os) { *os << c.name; }

class ChiSquareEdge : public testing::TestWithParam<SnpCase> {};

TEST_P(ChiSquareEdge, WritesTheExpectedLines) {
  const SnpCase& c = GetParam();
  auto individual_ct = static_cast<std::int32_t>(c.statuses.size());
  EXPECT_EQ(lines_of(c.statuses, identity_matrix(individual_ct), c.genotypes), c.lines);
}

std::string nan_text() { return printf_f(runtime_nan()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ChiSquareEdge,
    testing::Values(
        SnpCase{"NobodyTyped", {1, 0, 2, -9}, "9999", "0 NA NA NA NA\n"},
        SnpCase{"NoCaseTyped", {1, 0, 2, 0}, "9120", "ERROR\n0 NA NA NA NA\n"},
        SnpCase{"OnlyInvalidTyped", {2, -9, 1}, "119", "ERROR\nERROR\n0 NA NA NA NA\n"},
        SnpCase{"MonomorphicZero", {1, 0, 0}, "000", "0 NA NA NA NA\n"},
        SnpCase{"MonomorphicTwo", {1, 0, 0}, "222", "0 NA NA NA NA\n"},
        SnpCase{"CasesMonomorphic", {1, 1, 0}, "002", "0 NA NA NA NA\n"},
        SnpCase{"AllHeterozygous", {1, 0, 1, 0}, "1111", "4 0.500000 0.500000 0.000000  0.000000\n"},
        // 0 / 0 in both statistics, the divisor of the corrected one exact.
        SnpCase{"OnlyCasesTyped", {1, 1, 0}, "129", "2 0.750000 0.750000 " + nan_text() + "  " + nan_text() + "\n"},
        SnpCase{"EveryIndividualATypedCase", {1, 1, 1}, "120", "3 0.500000 0.500000 " + nan_text() + "  " + nan_text() + "\n"},
        // The typed individual of status 2 stays out of AF_all (3/4 if its
        // alleles counted) and out of the kinship sums.
        SnpCase{"InvalidStatusTakesNoPart", {1, 0, 2}, "102", "ERROR\n2 0.250000 0.500000 1.333333  1.333333\n"},
        SnpCase{"ErrorLinesOnlyWhereTyped", {5, 1, 0, -9}, "9129", "2 0.750000 0.500000 1.333333  1.333333\n"},
        SnpCase{"NoIndividuals", {}, "", "0 NA NA NA NA\n"}),
    [](const testing::TestParamInfo<SnpCase>& param_info) { return std::string(param_info.param.name); });

TEST(ChiSquareTests, EachSnpStartsFromTheSameSums) {
  kin::test::RandomCase data(9, 3, 11);
  kin::kinadj::TypedPairSums typed_pair_sums(data.statuses, data.matrix);
  std::vector<std::uint32_t> scratch(9);
  std::string first, second;
  std::vector<std::uint8_t> snp = genotypes_of("012101210");
  kin::kinadj::chi_square_tests(snp, typed_pair_sums, first, scratch);
  std::string between;
  kin::kinadj::chi_square_tests(genotypes_of("999012999"), typed_pair_sums, between, scratch);
  kin::kinadj::chi_square_tests(snp, typed_pair_sums, second, scratch);
  EXPECT_EQ(first, second);
}

TEST(ChiSquareTests, FastRowsPrintAsThePairVisitRowsOnRandomData) {
  for (std::int32_t individual_ct : {2, 5, 16, 40, 77}) {
    kin::test::RandomCase data(individual_ct, 200, 1000u + static_cast<std::uint32_t>(individual_ct));
    kin::kinadj::KinshipSums whole = kin::kinadj::form_kinship_sums(data.statuses, data.matrix);
    kin::kinadj::TypedPairSums typed_pair_sums(data.statuses, data.matrix);
    std::vector<std::uint32_t> scratch(data.matrix.size());
    std::string fast, by_pairs;
    for (const std::vector<std::uint8_t>& genotypes : data.snps) {
      kin::kinadj::chi_square_tests(genotypes, typed_pair_sums, fast, scratch);
      kin::kinadj::chi_square_tests_by_pair_visits(data.statuses, data.matrix, genotypes, whole, by_pairs);
    }
    EXPECT_EQ(fast, by_pairs) << "N = " << individual_ct;
  }
}

// The sums formed on several threads (rows split for the rows' sums,
// columns for the columns') print every SNP's row as one thread's do, bit
// for bit, also where the parts are uneven or outnumber the individuals.
TEST(ChiSquareTests, SumsFormedOnSeveralThreadsPrintAsOnOne) {
  for (const std::int32_t individual_ct : {3, 40, 77}) {
    kin::test::RandomCase data(individual_ct, 100, 2000u + static_cast<std::uint32_t>(individual_ct));
    const kin::kinadj::TypedPairSums one(data.statuses, data.matrix);
    std::vector<std::uint32_t> scratch(data.matrix.size());
    for (const std::int32_t thread_ct : {2, 5, 8}) {
      const kin::kinadj::TypedPairSums several(data.statuses, data.matrix, kin::kinadj::SparseRows::kHeld, thread_ct);
      std::string by_one, by_several;
      for (const std::vector<std::uint8_t>& genotypes : data.snps) {
        kin::kinadj::chi_square_tests(genotypes, one, by_one, scratch);
        kin::kinadj::chi_square_tests(genotypes, several, by_several, scratch);
      }
      EXPECT_EQ(by_several, by_one) << "N = " << individual_ct << ", " << thread_ct << " threads";
    }
  }
}

}  // namespace
