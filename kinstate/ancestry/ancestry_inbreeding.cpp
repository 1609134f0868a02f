#include "kinstate/ancestry/ancestry_inbreeding.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "common/error.hpp"
#include "kinstate/records/split_work_internal.hpp"

namespace kin::kinstate {
namespace {

// Samples whose frequency rows are filled at once: whole .bed bytes, and
// rows small enough (16 x M doubles) to stay near the cache while the
// markers' codes stream past.
constexpr int64_t kRowBlock = 16;

}  // namespace

std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const IndividualFreqs& freqs,
                                                        std::span<const double> het_factors, int32_t thread_ct) {
  if (static_cast<int64_t>(freqs.marker_ct()) != codes.variant_ct || freqs.individual_ct() != codes.sample_ct)
    throw Error("", 0,
                "individual frequencies: " + std::to_string(freqs.individual_ct()) + " individuals by " +
                    std::to_string(freqs.marker_ct()) + " markers for genotypes of " +
                    std::to_string(codes.sample_ct) + " by " + std::to_string(codes.variant_ct));
  if (!het_factors.empty() && static_cast<int64_t>(het_factors.size()) != codes.sample_ct)
    throw Error("", 0,
                "individual frequencies: " + std::to_string(het_factors.size()) + " heterozygosity factors for " +
                    std::to_string(codes.sample_ct) + " individuals");
  const auto marker_ct = static_cast<std::size_t>(codes.variant_ct);
  const int64_t block_ct = (codes.sample_ct + kRowBlock - 1) / kRowBlock;
  std::vector<HetTally> tallies(static_cast<std::size_t>(codes.sample_ct));
  split_work(block_ct, thread_ct, [&](int32_t, int64_t begin, int64_t end) {
    std::vector<double> het(static_cast<std::size_t>(kRowBlock) * marker_ct);
    for (int64_t block_idx = begin; block_idx < end; ++block_idx) {
      const int64_t first = block_idx * kRowBlock;
      const int64_t row_ct = std::min(kRowBlock, codes.sample_ct - first);
      for (int64_t row = 0; row < row_ct; ++row) {
        const std::span<double> p(het.data() + static_cast<std::size_t>(row) * marker_ct, marker_ct);
        freqs.fill(first + row, p);
        const double factor = het_factors.empty() ? 1.0 : het_factors[static_cast<std::size_t>(first + row)];
        // NaN stays NaN, which the tally passes over.
        for (double& value : p) value = 2.0 * value * (1.0 - value) * factor;
      }
      tally_heterozygosity(codes, first, het, marker_ct,
                           std::span<HetTally>(tallies).subspan(static_cast<std::size_t>(first),
                                                               static_cast<std::size_t>(row_ct)));
    }
  });
  std::vector<IndividualInbreeding> out(tallies.size());
  std::transform(tallies.begin(), tallies.end(), out.begin(), inbreeding_of);
  return out;
}

std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const AncestryModel& model,
                                                        int32_t thread_ct) {
  std::vector<double> factors(static_cast<std::size_t>(model.individual_ct()));
  for (int64_t idx = 0; idx < model.individual_ct(); ++idx) factors[static_cast<std::size_t>(idx)] = model.het_factor(idx);
  return individual_inbreeding(codes, model, factors, thread_ct);
}

}  // namespace kin::kinstate
