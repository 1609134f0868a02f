// kinadj's options in the option form, and their check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/genotypes/genotype_options.hpp"
#include "common/options.hpp"

namespace kin::kinadj {

// The usage line of --help, the inputs from the format table.
const std::string& usage();

struct RunOptions {
  GenotypeOptions genotypes;  // the input and its filters
  std::string pheno;    // FID IID status per line; empty: the .fam's statuses
  std::string kinship;  // any kinship read_kinship() recognises
  // Off-diagonal entries below this in absolute value are taken as 0 and the
  // kinship is held sparse; not given: as read.
  std::optional<double> kinship_zero_below;
  std::string out;      // the result file
  int32_t thread_ct = 0;  // threads of the SNP pass and of VCF/BCF decompression; 0: every CPU available
  bool help = false;     // answered before parsing; in the table for --help
  bool version = false;
};

std::span<const OptionRow<RunOptions>> option_table();

// The options that words (the arguments after the program name) give, with
// one genotype input, statuses for it, the kinship matrix and the result file
// present. Throws kin::Error otherwise.
RunOptions parse_run_options(std::span<const char* const> words);

}  // namespace kin::kinadj
