// One whole run of the tester over opened inputs: statuses, kinship matrix,
// the kinship sums formed once, then one SNP line after another.
#pragma once

#include <cstdint>

#include "common/output_file.hpp"
#include "common/text_scanner.hpp"

namespace kin {

// Writes the header and the lines of snp_ct SNPs to out (not committed).
// With individual_ct of 0 the SNP file is not read: each SNP is untestable.
// Throws kin::Error for malformed input or a failed write.
void run_association_tests(TextScanner& phenotype, TextScanner& kinship, TextScanner& snps,
                           std::int32_t individual_ct, std::int32_t snp_ct, OutputFile& out);

}  // namespace kin
