#include "kinstate/records/inbreeding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/records/split_work_internal.hpp"

namespace kin::kinstate {
namespace {

// Each marker's expected heterozygosity 2p(1 - p), made unbiased for a
// frequency counted from n alleles by n / (n - 1); 0 for a marker passed
// over.
std::vector<double> expected_heterozygosity(const AlleleFreqs& freqs, std::size_t marker_ct) {
  std::vector<double> het(marker_ct, 0.0);
  for (std::size_t m = 0; m < marker_ct; ++m) {
    const double p = freqs.freqs[m];
    if (!(p > 0.0 && p < 1.0)) continue;
    const double allele_ct = m < freqs.allele_cts.size() ? static_cast<double>(freqs.allele_cts[m]) : 0.0;
    het[m] = 2.0 * p * (1.0 - p) * (allele_ct > 1.0 ? allele_ct / (allele_ct - 1.0) : 1.0);
  }
  return het;
}

// Ranges of at least this many samples, so that a thread's share is worth
// its start.
constexpr int64_t kRangeMinSampleCt = 64;

int32_t range_count(int64_t sample_ct, int32_t thread_ct) {
  return static_cast<int32_t>(std::clamp<int64_t>(sample_ct / kRangeMinSampleCt, 1, std::max(thread_ct, 1)));
}

}  // namespace

std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const AlleleFreqs& freqs,
                                                        int32_t thread_ct) {
  const std::vector<double> het = expected_heterozygosity(freqs, static_cast<std::size_t>(codes.variant_ct));
  std::vector<HetTally> tallies(static_cast<std::size_t>(codes.sample_ct));
  split_work(codes.sample_ct, range_count(codes.sample_ct, thread_ct), [&](int32_t, int64_t begin, int64_t end) {
    tally_heterozygosity(codes, begin, het, 0,
                         std::span<HetTally>(tallies).subspan(static_cast<std::size_t>(begin),
                                                              static_cast<std::size_t>(end - begin)));
  });
  std::vector<IndividualInbreeding> out(tallies.size());
  std::transform(tallies.begin(), tallies.end(), out.begin(), inbreeding_of);
  return out;
}

std::vector<IndividualInbreeding> individual_inbreeding(const PackedStore& store, const AlleleFreqs& freqs,
                                                        int32_t thread_ct) {
  const auto marker_ct = static_cast<std::size_t>(store.marker_ct());
  const std::vector<double> het = expected_heterozygosity(freqs, marker_ct);
  std::vector<IndividualInbreeding> out(static_cast<std::size_t>(store.record_ct()));
  // Each record's sums run over its markers in order, the additions the
  // variant-major count makes for that sample, so the two give the same bits.
  constexpr int64_t kBatch = 64;
  split_work(store.record_ct(), range_count(store.record_ct(), thread_ct), [&](int32_t, int64_t begin, int64_t end) {
    RecordBlock records(store, kBatch);
    for (int64_t first = begin; first < end; first += kBatch) {
      const int64_t count = std::min(kBatch, end - first);
      store.read_block(first, count, records);
      for (int64_t pos = 0; pos < count; ++pos) {
        const std::span<const uint64_t> words = records.words(pos);
        HetTally tally;
        for (std::size_t m = 0; m < marker_ct; ++m) {
          const double h = het[m];
          const uint32_t code = packed_get(words, m);
          if (!(h > 0.0) || code == kMissingCode) continue;
          tally.expected += h;
          tally.variance += h * (1.0 - h);
          tally.het_ct += code == 1 ? 1 : 0;
        }
        out[static_cast<std::size_t>(first + pos)] = inbreeding_of(tally);
      }
    }
  });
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
        add(row, bed_code_at(bytes, sample_idx), h, variance);
      }
    } else {
      for (std::size_t row = 0; row < tallies.size(); ++row) {
        const double h = het[row * row_stride + v];
        if (!(h > 0.0)) continue;
        const std::size_t sample_idx = first + row;
        add(row, bed_code_at(bytes, sample_idx), h, h * (1.0 - h));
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
