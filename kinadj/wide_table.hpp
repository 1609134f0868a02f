// The option form's result: one tab-separated row per SNP with its position
// and alleles, the typed counts and allele frequencies of cases and controls,
// the kinship-corrected statistic (CHISQ) and its P value, the allelic odds
// ratio and the standard error of its logarithm, and the plain allelic
// statistic (CHISQ_UNADJ) and its P value; and the genomic inflation of both
// statistics over the run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kinadj/chi_square.hpp"
#include "kinadj/kinship_reader.hpp"
#include "kinadj/kinship_sums.hpp"
#include "kinadj/packed_snp.hpp"
#include "kinadj/sparse_kinship.hpp"

namespace kin::kinadj {

inline constexpr std::string_view kWideHeader =
    "CHR\tSNP\tBP\tA1\tA2\tN_CASE\tN_CTRL\tAF_CASE\tAF_CTRL\tCHISQ\tP\tOR\tSE\tCHISQ_UNADJ\tP_UNADJ\n";

// Where a SNP is and its alleles, as its file writes them; A1 is the allele
// counted by the genotypes.
struct SnpInfo {
  std::string_view chr;
  std::string_view id;
  std::string_view bp;
  std::string_view a1;
  std::string_view a2;
};

// Copies of A1 over copies of the other allele among the cases, over the same
// among the controls; NaN when a denominator is 0.
double allelic_odds_ratio(const SnpStatistics& stats);

// The standard error of the odds ratio's logarithm from the same 2 x 2 table
// of allele copies (Woolf): sqrt(1/a + 1/b + 1/c + 1/d); NaN when a cell is 0.
double allelic_log_odds_se(const SnpStatistics& stats);

// Appends the SNP's row: N_CASE and N_CTRL the typed cases and controls, the
// reals of frequencies and statistics as "%f" writes them, P values, the odds
// ratio and its SE as "%g" does, and NA for whatever cannot be computed (a
// frequency with nobody to count, the statistics of an untestable SNP, a
// statistic that is not a finite number, a P value of a negative one).
void append_wide_row(const SnpInfo& info, const SnpStatistics& stats, std::string& out);

// Both statistics of a SNP with the kinship of either kind.
class AssociationTests {
 public:
  // Keeps references to statuses and kinship, which must outlive this object.
  // A dense matrix's sums are formed on thread_ct threads.
  AssociationTests(std::span<const std::int32_t> statuses, const Kinship& kinship, std::int32_t thread_ct = 1);

  SnpStatistics test(std::span<const std::uint8_t> genotypes);
  // The same from the SNP's packed codes (packed_snp.hpp).
  SnpStatistics test_codes(std::span<const std::uint8_t> codes);
  // A thread's own scratch for the one below.
  struct Scratch {
    std::vector<std::uint32_t> idx;
    std::vector<std::uint32_t> slots;  // zeros between SNPs
  };
  Scratch make_scratch() const;
  // The same with a scratch of the caller's (make_scratch), so that several
  // threads, each with its own, may test SNPs with one object.
  SnpStatistics test_codes(std::span<const std::uint8_t> codes, Scratch& scratch) const;

 private:
  std::variant<TypedPairSums, SparseTypedSums, BasicTypedPairSums<float>> sums_;
  PackedStatuses packed_;
  Scratch scratch_;
};

struct InflationSummary {
  std::int64_t tested_ct = 0;  // SNPs with a finite CHISQ_UNADJ
  std::int64_t kinadj_ct = 0;  // SNPs with a finite CHISQ
  double lambda_chisq = 0.0;   // of CHISQ_UNADJ; NaN with none
  double lambda_kinadj = 0.0;  // of CHISQ, over the SNPs where it is finite
};

// Collects the statistics of every SNP of a run.
class InflationTally {
 public:
  void add(const SnpStatistics& stats);
  InflationSummary summary();

 private:
  std::vector<double> chisq_;
  std::vector<double> kinadj_;
};

// The run's summary: "N SNPs tested; lambda X (CHISQ_UNADJ), Y (CHISQ)", and
// where CHISQ is finite at fewer SNPs, how many its lambda is over.
std::string describe_inflation(const InflationSummary& summary);

}  // namespace kin::kinadj
