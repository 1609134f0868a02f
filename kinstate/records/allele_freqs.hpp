// Where the option form's allele frequencies come from, besides the count
// over every record that the record sink makes.
//
// Relatives share alleles, so a frequency counted over a sample of families
// leans towards the families' own alleles, and every kinship estimate made
// with it is pulled down (first cousins by about -0.009 at 200 individuals).
// Two ways around that:
//   - founders only (PLINK's rule): with parents named in the .fam, count the
//     individuals none of whose parents is in it;
//   - frequencies from elsewhere (--read-freq): PLINK 1.9's .frq or PLINK 2's
//     .afreq, matched to the .bim by variant ID and alleles.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/plink_fileset.hpp"

namespace kin::kinstate {

// One frequency per variant of the counted allele (A1, or the VCF's ALT), and
// the number of alleles it was counted from (0 when it was read from a file):
// what an unbiased expected heterozygosity needs.
struct AlleleFreqs {
  std::vector<double> freqs;
  std::vector<int64_t> allele_cts;
};

// Counted over the samples i with use[i] != 0 (every sample when use is
// empty); NaN where none of them is typed. Ranges of variants are counted on
// up to thread_ct threads.
AlleleFreqs count_allele_freqs(const VariantMajorCodes& codes, std::span<const uint8_t> use, int32_t thread_ct = 1);

// 1 for a founder: an individual neither of whose parents is an individual of
// the same family in samples (a parent named but absent counts as none, as in
// PLINK). founder_ct: the number of founders.
std::vector<uint8_t> founder_mask(std::span<const FamSample> samples, int64_t& founder_ct);

// The frequencies of path (.frq: CHR SNP A1 A2 MAF NCHROBS, MAF being A1's;
// .afreq: #CHROM ID REF ALT ... ALT_FREQS ..., ALT_FREQS being ALT's, told
// apart by the header) for the variants of the .bim: freqs[v] of variants[v]'s
// A1, NaN for a variant the file lacks. Throws kin::Error with the file's line
// for a variant whose alleles are not the .bim's pair (in either order), for a
// frequency outside [0, 1], a line of too few fields or an unknown header.
std::vector<double> read_freq_file(const std::string& path, std::span<const BimVariant> variants);

// The variants of codes with keep[v] != 0, copied into bytes; the result
// points into bytes.
VariantMajorCodes keep_variants(const VariantMajorCodes& codes, std::span<const uint8_t> keep,
                                std::vector<uint8_t>& bytes);

}  // namespace kin::kinstate
