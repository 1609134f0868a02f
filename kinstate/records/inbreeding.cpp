#include "kinstate/records/inbreeding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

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

// Records whose sums are formed side by side.
constexpr std::size_t kHetGroup = 8;

// Adds each record's typed markers with an expected heterozygosity above 0,
// in marker order; an untyped marker adds 0, which leaves a sum's bits as
// they are.
void tally_records(std::span<const std::span<const uint64_t>> words, std::span<const double> het,
                   std::span<HetTally> tallies) {
  const std::size_t group_ct = words.size();
  std::array<double, kHetGroup> expected{};
  std::array<double, kHetGroup> variance{};
  std::array<int64_t, kHetGroup> het_ct{};
  for (std::size_t word_idx = 0; word_idx * kMarkersPerWord < het.size(); ++word_idx) {
    // A group short of kHetGroup records fills up with untyped ones, so that
    // the loop below has a fixed length.
    std::array<uint64_t, kHetGroup> codes;
    for (std::size_t r = 0; r < kHetGroup; ++r) codes[r] = r < group_ct ? words[r][word_idx] : ~uint64_t{0};
    const std::size_t first = word_idx * kMarkersPerWord;
    const std::size_t end = std::min(het.size(), first + kMarkersPerWord);
    for (std::size_t m = first; m < end; ++m) {
      const double h = het[m];
      const unsigned shift = static_cast<unsigned>(2 * (m - first));
      if (!(h > 0.0)) continue;
      const double v = h * (1.0 - h);
      for (std::size_t r = 0; r < kHetGroup; ++r) {
        const auto code = static_cast<uint32_t>(codes[r] >> shift) & 3u;
        const bool typed = code != kMissingCode;
        expected[r] += typed ? h : 0.0;
        variance[r] += typed ? v : 0.0;
        het_ct[r] += code == 1 ? 1 : 0;
      }
    }
  }
  for (std::size_t r = 0; r < group_ct; ++r) tallies[r] = {het_ct[r], expected[r], variance[r]};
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
  // A group of records goes through the markers side by side: their sums are
  // separate chains of additions, which the core runs in parallel.
  // Batches of records go to whichever thread is free, each with a buffer
  // of its own.
  constexpr int64_t kBatch = 64;
  std::vector<std::optional<RecordBlock>> buffers(static_cast<std::size_t>(std::max(thread_ct, 1)));
  split_work_in_chunks(store.record_ct(), thread_ct, kBatch, [&](int32_t thread_idx, int64_t first, int64_t end) {
    std::optional<RecordBlock>& records = buffers[static_cast<std::size_t>(thread_idx)];
    if (!records) records.emplace(store, kBatch);
    const int64_t count = end - first;
    store.read_block(first, count, *records);
    for (int64_t pos = 0; pos < count; pos += static_cast<int64_t>(kHetGroup)) {
      const auto group_ct = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(kHetGroup), count - pos));
      std::array<std::span<const uint64_t>, kHetGroup> words;
      for (std::size_t r = 0; r < group_ct; ++r) words[r] = records->words(pos + static_cast<int64_t>(r));
      std::array<HetTally, kHetGroup> tallies{};
      tally_records(std::span(words).first(group_ct), het, std::span(tallies).first(group_ct));
      for (std::size_t r = 0; r < group_ct; ++r) out[static_cast<std::size_t>(first + pos) + r] = inbreeding_of(tallies[r]);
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
