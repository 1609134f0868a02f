#include "kinadj/options.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/parse.hpp"

namespace kin::kinadj {
namespace {

using Row = OptionRow<RunOptions>;
using Common = CommonRows<RunOptions>;

const std::array kProgramRows = {
    Row{{"--pheno", "FILE", "statuses as FID IID value lines (1 control, 2 case, 0/-9/NA missing; or 0/1), in place of the .fam's"},
        store_text<&RunOptions::pheno>},
    Row{{"--kinship", "FILE",
         "kinship: N x N matrix in sample order, kinstate result, ID1 ID2 VALUE list, GCTA GRM prefix "
         "(.grm.bin/.grm.gz/.grm/.grm.sp) or PLINK --make-rel prefix (.rel/.rel.bin); text may be gzipped"},
        store_text<&RunOptions::kinship>},
    Row{{"--kinship-zero-below", "T",
         "take off-diagonal kinship entries below T in absolute value as 0 and hold the rest sparse"},
        [](RunOptions& o, OptionValues v) {
          std::optional<double> threshold = parse_double(v[0]);
          if (!threshold || !(*threshold >= 0.0) || !std::isfinite(*threshold))
            throw Error("", 0, "--kinship-zero-below: expected a number of 0 or more, found " + quote_token(v[0]));
          o.kinship_zero_below = *threshold;
        }},
    Common::kOut,
    Row{{"--threads", "N", "threads that test the SNPs and decompress VCF/BCF input (default: every CPU available)"},
        [](RunOptions& o, OptionValues v) { o.thread_ct = parse_count_argument("--threads", v[0], 1); }},
};

}  // namespace

std::span<const OptionRow<RunOptions>> option_table() {
  static const std::vector<Row> table = genotype_program_table<RunOptions>(kProgramRows);
  return table;
}

const std::string& usage() {
  static const std::string text = "kinadj " + input_usage() +
                                  " [--pheno FILE] --kinship FILE --out FILE (--pheno for an input without "
                                  "statuses)\n" +
                                  filter_usage("              ");
  return text;
}

RunOptions parse_run_options(std::span<const char* const> words) {
  RunOptions options = parse_options(option_table(), words);
  check_genotype_input(options.genotypes);
  check_out(options.out);
  const InputFormat& format = *options.genotypes.chosen().first;
  if (!format.has_statuses && options.pheno.empty())
    throw Error("", 0, "no statuses for " + std::string(format.option) + ": give --pheno FILE");
  if (options.kinship.empty()) throw Error("", 0, "no kinship matrix: give --kinship FILE");
  return options;
}

}  // namespace kin::kinadj
