#include "kinstate/records/inbreeding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kin::kinstate {

std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const AlleleFreqs& freqs) {
  const auto variant_ct = static_cast<std::size_t>(codes.variant_ct);
  std::vector<double> het(variant_ct, 0.0);
  for (std::size_t v = 0; v < variant_ct; ++v) {
    const double p = freqs.freqs[v];
    if (!(p > 0.0 && p < 1.0)) continue;
    const double allele_ct = v < freqs.allele_cts.size() ? static_cast<double>(freqs.allele_cts[v]) : 0.0;
    het[v] = 2.0 * p * (1.0 - p) * (allele_ct > 1.0 ? allele_ct / (allele_ct - 1.0) : 1.0);
  }
  std::vector<HetTally> tallies(static_cast<std::size_t>(codes.sample_ct));
  tally_heterozygosity(codes, 0, het, 0, tallies);
  std::vector<IndividualInbreeding> out(tallies.size());
  std::transform(tallies.begin(), tallies.end(), out.begin(), inbreeding_of);
  return out;
}

// Layout: codes variant-major (.bed codes, 01 missing, 10 heterozygous);
// het row-major by sample, row_stride apart (0: one shared row). Each tally
// sums its sample's markers in marker order, so its sums do not depend on how
// the samples were cut into calls.
void tally_heterozygosity(const VariantMajorCodes& codes, int64_t first_sample, std::span<const double> het,
                          std::size_t row_stride, std::span<HetTally> tallies) {
  const auto first = static_cast<std::size_t>(first_sample);
  auto add = [&](std::size_t row, unsigned code, double h, double variance) {
    if (code == 1) return;
    HetTally& tally = tallies[row];
    tally.expected += h;
    tally.variance += variance;
    tally.het_ct += code == 2 ? 1 : 0;
  };
  for (int64_t variant_idx = 0; variant_idx < codes.variant_ct; ++variant_idx) {
    const auto v = static_cast<std::size_t>(variant_idx);
    const std::span<const uint8_t> bytes = codes.variant(variant_idx);
    if (row_stride == 0) {
      const double h = het[v];
      if (!(h > 0.0)) continue;
      const double variance = h * (1.0 - h);
      for (std::size_t row = 0; row < tallies.size(); ++row) {
        const std::size_t sample_idx = first + row;
        add(row, (bytes[sample_idx / 4] >> (2 * (sample_idx % 4))) & 3u, h, variance);
      }
    } else {
      for (std::size_t row = 0; row < tallies.size(); ++row) {
        const double h = het[row * row_stride + v];
        if (!(h > 0.0)) continue;
        const std::size_t sample_idx = first + row;
        add(row, (bytes[sample_idx / 4] >> (2 * (sample_idx % 4))) & 3u, h, h * (1.0 - h));
      }
    }
  }
}

IndividualInbreeding inbreeding_of(const HetTally& tally) {
  if (!(tally.expected > 0.0))
    return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  return {1.0 - static_cast<double>(tally.het_ct) / tally.expected, std::sqrt(tally.variance) / tally.expected};
}

double inbred_cut_off(const IndividualInbreeding& estimate) {
  return std::max(kInbredMinF, kInbredSeFactor * estimate.se);
}

bool is_inbred(const IndividualInbreeding& estimate) { return estimate.f >= inbred_cut_off(estimate); }

}  // namespace kin::kinstate
