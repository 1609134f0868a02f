// Each individual's inbreeding coefficient, estimated once from its own
// genotypes: the moment estimate F = 1 - H / E of PLINK's --het, H its
// heterozygous markers and E = sum over its typed markers of the expected
// heterozygosity. With a frequency p counted from n alleles, 2p(1 - p) falls
// short of the population's heterozygosity by the factor (n - 1) / n on
// average, so E takes 2p(1 - p) · n / (n - 1), which makes it unbiased; a
// frequency read from a file is taken as the population's. F is not clamped:
// an outbred individual's estimate scatters around 0 in both directions,
// which keeps the mean over individuals, and the GRM's diagonal 1 + F, free of
// the upward bias that a boundary at 0 gives a pair's EM estimate.
//
// Its standard error under no inbreeding is that of a sum of independent
// heterozygosity indicators: SE = sqrt(sum h (1 - h)) / E, h the expected
// heterozygosity of each typed marker. An individual is called inbred when F
// reaches kInbredMinF (half the inbreeding of a child of first cousins) or
// kInbredSeFactor · SE where that is higher (below about 10,000 markers), so
// that an outbred individual passes with a chance of about 1 in 700 whatever
// the number of markers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/plink_fileset.hpp"
#include "kinstate/records/allele_freqs.hpp"
#include "kinstate/records/packed_store.hpp"

namespace kin::kinstate {

inline constexpr double kInbredMinF = 0.03125;
inline constexpr double kInbredSeFactor = 3.0;

struct IndividualInbreeding {
  double f = 0.0;   // NaN when no informative marker is typed
  double se = 0.0;
};

// One estimate per sample of codes; markers whose frequency is not inside
// (0, 1) are passed over. Ranges of samples are summed on up to thread_ct
// threads, each sample's sums in marker order, so the estimates are the same
// for any thread count.
std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const AlleleFreqs& freqs,
                                                        int32_t thread_ct = 1);

// The same from the records of a finished store (those of the same codes),
// record by record on up to thread_ct threads: the same bits, without a
// pass over the variant-major codes for each range of samples. Throws
// kin::Error when the store cannot be read.
std::vector<IndividualInbreeding> individual_inbreeding(const PackedStore& store, const AlleleFreqs& freqs,
                                                        int32_t thread_ct);

// The sums behind one sample's estimate, over its typed markers.
struct HetTally {
  int64_t het_ct = 0;     // H
  double expected = 0.0;  // E = sum of h
  double variance = 0.0;  // sum of h (1 - h)
};

// The loop that every estimate shares, whatever its frequencies. Adds to
// tallies[r] the typed markers of sample first_sample + r (r below
// tallies.size()). het holds each marker's expected heterozygosity h: sample
// first_sample + r's codes.variant_ct values start at het[r * row_stride], and
// row_stride 0 gives every sample the one row at het[0]. A marker whose h is
// not above 0 (NaN included) is passed over for that sample.
void tally_heterozygosity(const VariantMajorCodes& codes, int64_t first_sample, std::span<const double> het,
                          std::size_t row_stride, std::span<HetTally> tallies);

// F = 1 - H / E and its SE; NaN for both when E is 0.
IndividualInbreeding inbreeding_of(const HetTally& tally);

// max(kInbredMinF, kInbredSeFactor · se).
double inbred_cut_off(const IndividualInbreeding& estimate);
bool is_inbred(const IndividualInbreeding& estimate);

}  // namespace kin::kinstate
