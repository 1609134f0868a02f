#include "kinadj/wide_table.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/format.hpp"
#include "kinadj/p_values.hpp"

namespace kin::kinadj {
namespace {

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();

void append_fixed_or_na(std::string& out, double value) {
  if (std::isfinite(value))
    append_fixed6(out, value);
  else
    out += "NA";
}

void append_general_or_na(std::string& out, double value) {
  if (std::isfinite(value))
    append_general6(out, value);
  else
    out += "NA";
}

double statistic_or_na(const SnpStatistics& stats, double value) {
  return stats.testable && std::isfinite(value) ? value : kNa;
}

}  // namespace

namespace {

// Copies of A1 and of the other allele among the typed cases and controls.
struct AlleleTable {
  double case_a1, case_a2, control_a1, control_a2;
};

AlleleTable allele_table(const SnpStatistics& stats) {
  auto case_a1 = static_cast<double>(stats.allele_sum_case);
  auto control_a1 = static_cast<double>(stats.allele_sum_all - stats.allele_sum_case);
  return {case_a1, 2.0 * stats.case_ct - case_a1, control_a1, 2.0 * stats.control_ct - control_a1};
}

}  // namespace

double allelic_odds_ratio(const SnpStatistics& stats) {
  const AlleleTable table = allele_table(stats);
  double denominator = table.case_a2 * table.control_a1;
  if (denominator == 0.0) return kNa;
  return table.case_a1 * table.control_a2 / denominator;
}

double allelic_log_odds_se(const SnpStatistics& stats) {
  const AlleleTable table = allele_table(stats);
  if (table.case_a1 == 0.0 || table.case_a2 == 0.0 || table.control_a1 == 0.0 || table.control_a2 == 0.0) return kNa;
  return std::sqrt(1.0 / table.case_a1 + 1.0 / table.case_a2 + 1.0 / table.control_a1 + 1.0 / table.control_a2);
}

void append_wide_row(const SnpInfo& info, const SnpStatistics& stats, std::string& out) {
  for (std::string_view field : {info.chr, info.id, info.bp, info.a1, info.a2}) {
    out += field;
    out += '\t';
  }
  append_int(out, stats.case_ct);
  out += '\t';
  append_int(out, stats.control_ct);
  out += '\t';
  append_fixed_or_na(out, stats.case_ct > 0 ? static_cast<double>(stats.allele_sum_case) / (2.0 * stats.case_ct) : kNa);
  out += '\t';
  append_fixed_or_na(out, stats.control_ct > 0 ? static_cast<double>(stats.allele_sum_all - stats.allele_sum_case) /
                                                     (2.0 * stats.control_ct)
                                               : kNa);
  const double kinadj = statistic_or_na(stats, stats.Kinadj_square);
  const double plain = statistic_or_na(stats, stats.Chi_square);
  out += '\t';
  append_fixed_or_na(out, kinadj);
  out += '\t';
  append_general_or_na(out, chi_square_1df_p(kinadj));
  out += '\t';
  append_general_or_na(out, allelic_odds_ratio(stats));
  out += '\t';
  append_general_or_na(out, allelic_log_odds_se(stats));
  out += '\t';
  append_fixed_or_na(out, plain);
  out += '\t';
  append_general_or_na(out, chi_square_1df_p(plain));
  out += '\n';
}

AssociationTests::AssociationTests(std::span<const std::int32_t> statuses, const Kinship& kinship,
                                   std::int32_t thread_ct)
    : sums_(std::visit(
          [&](const auto& matrix) -> std::variant<TypedPairSums, SparseTypedSums, BasicTypedPairSums<float>> {
            using Matrix = std::decay_t<decltype(matrix)>;
            if constexpr (std::is_same_v<Matrix, SparseKinship>)
              return SparseTypedSums(statuses, matrix);
            else
              return BasicTypedPairSums<typename Matrix::Entry>(statuses, matrix, SparseRows::kHeld, thread_ct);
          },
          kinship.matrix)),
      packed_(std::visit([](const auto& sums) { return sums.status_classes(); }, sums_)),
      scratch_(make_scratch()) {}

AssociationTests::Scratch AssociationTests::make_scratch() const {
  return Scratch{std::vector<std::uint32_t>(packed_.individual_ct()),
                 std::vector<std::uint32_t>(packed_.individual_ct(), 0)};
}

SnpStatistics AssociationTests::test(std::span<const std::uint8_t> genotypes) {
  return std::visit(
      [&](const auto& sums) {
        SnpStatistics stats = count_snp(sums.status_classes(), genotypes);
        if (stats.testable) add_statistics(sums.reduce(genotypes, scratch_.idx), stats);
        return stats;
      },
      sums_);
}

SnpStatistics AssociationTests::test_codes(std::span<const std::uint8_t> codes) {
  return test_codes(codes, scratch_);
}

SnpStatistics AssociationTests::test_codes(std::span<const std::uint8_t> codes, Scratch& own) const {
  SnpStatistics stats = packed_.count(codes);
  if (!stats.testable) return stats;
  std::span<std::uint32_t> scratch(own.idx);
  if (const auto* sparse = std::get_if<SparseTypedSums>(&sums_)) {
    add_statistics(sparse->reduce_codes(codes, packed_, scratch), stats);
    return stats;
  }
  std::visit(
      [&](const auto& sums) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(sums)>, SparseTypedSums>) {
          using Split = typename std::decay_t<decltype(sums)>::Split;
          add_statistics(sums.reduce_with([&](bool typed) {
            std::size_t total_ct = 0;
            const std::size_t case_ct = packed_.list(codes, typed, scratch, total_ct);
            return Split{scratch.first(case_ct), scratch.subspan(case_ct, total_ct - case_ct)};
          }, std::span<std::uint32_t>(own.slots)),
                         stats);
        }
      },
      sums_);
  return stats;
}

void InflationTally::add(const SnpStatistics& stats) {
  if (!stats.testable) return;
  if (std::isfinite(stats.Chi_square)) chisq_.push_back(stats.Chi_square);
  if (std::isfinite(stats.Kinadj_square)) kinadj_.push_back(stats.Kinadj_square);
}

InflationSummary InflationTally::summary() {
  InflationSummary summary;
  summary.tested_ct = static_cast<std::int64_t>(chisq_.size());
  summary.kinadj_ct = static_cast<std::int64_t>(kinadj_.size());
  summary.lambda_chisq = genomic_inflation(chisq_);
  summary.lambda_kinadj = genomic_inflation(kinadj_);
  return summary;
}

std::string describe_inflation(const InflationSummary& summary) {
  auto lambda_text = [](double lambda) {
    if (!std::isfinite(lambda)) return std::string("NA");
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, lambda, std::chars_format::fixed, 4);
    return std::string(buffer, result.ptr);
  };
  std::string text;
  append_int(text, summary.tested_ct);
  text += summary.tested_ct == 1 ? " SNP tested; lambda " : " SNPs tested; lambda ";
  text += lambda_text(summary.lambda_chisq);
  text += " (CHISQ_UNADJ), ";
  text += lambda_text(summary.lambda_kinadj);
  if (summary.kinadj_ct == summary.tested_ct) {
    text += " (CHISQ)";
  } else {
    text += " (CHISQ, over the ";
    append_int(text, summary.kinadj_ct);
    text += summary.kinadj_ct == 1 ? " SNP where it is finite)" : " SNPs where it is finite)";
  }
  return text;
}

}  // namespace kin::kinadj
