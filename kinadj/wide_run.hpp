// The option form's pass over the SNPs: one wide row per SNP with the kinship
// matched to the genotype individuals, lambda of both statistics at the end.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/output_file.hpp"
#include "common/text_scanner.hpp"
#include "kinadj/kinship_reader.hpp"
#include "kinadj/snp_source.hpp"
#include "kinadj/wide_table.hpp"

namespace kin::kinadj {

// Writes the header and every SNP's row to out (not committed), and returns
// the inflation over the run. statuses and kinship give one entry per
// individual in the order of the genotypes; individuals of a status other
// than 0 and 1 take no part. The SNPs are tested on thread_ct threads; the
// rows are the same, in the same order, with any number.
InflationSummary run_wide_tests(GenotypeSnpSource& genotypes, std::span<const std::int32_t> statuses,
                                const Kinship& kinship, std::int32_t thread_ct, OutputFile& out);

}  // namespace kin::kinadj
