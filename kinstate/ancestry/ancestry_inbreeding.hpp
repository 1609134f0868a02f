// Each individual's inbreeding coefficient with its own allele frequencies:
// the moment estimate of kinstate/records/inbreeding.hpp, F = 1 - H / E with
// its SE, but E summing 2p (1 - p) of the individual's own p at each marker
// (IndividualFreqs), so that an outbred individual of a structured sample
// scatters around 0 instead of showing its population's excess homozygosity
// against the pooled frequencies.
//
// As the pooled estimate takes 2p(1 - p) · n / (n - 1) for a frequency
// counted from n alleles, E takes 2p(1 - p) times a factor per individual
// that undoes the shortfall of its frequencies' sampling error: for the
// ancestry model's predictions, AncestryModel::het_factor, 1 / (1 - h / 2)
// with h the individual's leverage (about (K + 1) / fit set size). Without
// it, F sits below 0 by about h / 2 for outbred individuals (-0.013 at K = 6
// and 280 unrelated individuals), more the more components.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/plink_fileset.hpp"
#include "kinstate/ancestry/ancestry_pcs.hpp"
#include "kinstate/records/inbreeding.hpp"
#include "kinstate/records/individual_freqs.hpp"

namespace kin::kinstate {

// One estimate per sample of codes (freqs' records in the samples' order,
// freqs.marker_ct() == codes.variant_ct), E of sample i taking
// het_factors[i] · 2p(1 - p) (1 for every sample when het_factors is empty);
// a marker where the individual's frequency is NaN is passed over. thread_ct
// threads share the samples.
std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const IndividualFreqs& freqs,
                                                        std::span<const double> het_factors, int32_t thread_ct);
// With the model's frequencies and its het_factor for each individual.
std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const AncestryModel& model,
                                                        int32_t thread_ct);

}  // namespace kin::kinstate
