#include "kinstate/records/inbreeding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {

namespace {

// Each .bed byte's four samples: 1.0 where typed (any code but 01), and 1
// where heterozygous (10).
struct ByteClasses {
  std::array<std::array<double, 4>, 256> typed;
  std::array<std::array<int64_t, 4>, 256> het;
};

constexpr ByteClasses byte_classes() {
  ByteClasses classes{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned pos = 0; pos < 4; ++pos) {
      const unsigned code = (byte >> (2 * pos)) & 3u;
      classes.typed[byte][pos] = code == 1 ? 0.0 : 1.0;
      classes.het[byte][pos] = code == 2 ? 1 : 0;
    }
  }
  return classes;
}
constexpr ByteClasses kByteClasses = byte_classes();

// The sums of one range of samples [first_idx, end_idx), both multiples of 4
// or end_idx the sample count, every variant in order: each sample's sums
// take the same additions in the same order whatever the ranges, so the
// result does not depend on the thread count. A missing call adds 0.0 · h,
// which leaves a sum as it is, so no branch per sample.
void add_sample_range(const VariantMajorCodes& codes, std::span<const double> het_expected,
                      std::span<const double> het_variance, std::size_t first_idx, std::size_t end_idx,
                      std::span<int64_t> het_cts, std::span<double> expected, std::span<double> variances) {
  const std::size_t first_byte = first_idx / 4;
  const std::size_t whole_end = end_idx / 4;
  for (int64_t variant_idx = 0; variant_idx < codes.variant_ct; ++variant_idx) {
    const auto v = static_cast<std::size_t>(variant_idx);
    const double h = het_expected[v];
    if (h < 0.0) continue;
    const double variance = het_variance[v];
    const std::span<const uint8_t> bytes = codes.variant(variant_idx);
    for (std::size_t byte_idx = first_byte; byte_idx < whole_end; ++byte_idx) {
      const uint8_t byte = bytes[byte_idx];
      const std::array<double, 4>& typed = kByteClasses.typed[byte];
      const std::array<int64_t, 4>& het = kByteClasses.het[byte];
      for (std::size_t pos = 0; pos < 4; ++pos) {
        expected[4 * byte_idx + pos] += h * typed[pos];
        variances[4 * byte_idx + pos] += variance * typed[pos];
        het_cts[4 * byte_idx + pos] += het[pos];
      }
    }
    for (std::size_t sample_idx = 4 * whole_end; sample_idx < end_idx; ++sample_idx) {
      const unsigned code = (bytes[sample_idx / 4] >> (2 * (sample_idx % 4))) & 3u;
      if (code == 1) continue;
      expected[sample_idx] += h;
      variances[sample_idx] += variance;
      het_cts[sample_idx] += code == 2 ? 1 : 0;
    }
  }
}

}  // namespace

std::vector<IndividualInbreeding> individual_inbreeding(const VariantMajorCodes& codes, const AlleleFreqs& freqs,
                                                        int32_t thread_ct) {
  const auto sample_ct = static_cast<std::size_t>(codes.sample_ct);
  const auto variant_ct = static_cast<std::size_t>(codes.variant_ct);
  // Each marker's expected heterozygosity and its variance, -1 for a marker
  // passed over.
  std::vector<double> het_expected(variant_ct, -1.0);
  std::vector<double> het_variance(variant_ct, 0.0);
  for (std::size_t v = 0; v < variant_ct; ++v) {
    const double p = freqs.freqs[v];
    if (!(p > 0.0 && p < 1.0)) continue;
    const double allele_ct = v < freqs.allele_cts.size() ? static_cast<double>(freqs.allele_cts[v]) : 0.0;
    const double h = 2.0 * p * (1.0 - p) * (allele_ct > 1.0 ? allele_ct / (allele_ct - 1.0) : 1.0);
    het_expected[v] = h;
    het_variance[v] = h * (1.0 - h);
  }
  std::vector<int64_t> het_cts(sample_ct, 0);
  std::vector<double> expected(sample_ct, 0.0);
  std::vector<double> variances(sample_ct, 0.0);
  // Ranges of 256 samples and more: a cache line of each variant's codes,
  // so that no two threads read one line, and four lines of the sums.
  constexpr std::size_t kRangeQuantum = 256;
  const std::size_t quantum_ct = (sample_ct + kRangeQuantum - 1) / kRangeQuantum;
  const std::size_t range_ct =
      std::max<std::size_t>(1, std::min(static_cast<std::size_t>(std::max(thread_ct, 1)), quantum_ct));
  auto run_range = [&](std::size_t range_idx) {
    const std::size_t first_idx = std::min(sample_ct, range_idx * quantum_ct / range_ct * kRangeQuantum);
    const std::size_t end_idx = std::min(sample_ct, (range_idx + 1) * quantum_ct / range_ct * kRangeQuantum);
    add_sample_range(codes, het_expected, het_variance, first_idx, end_idx, het_cts, expected, variances);
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t range_idx = 1; range_idx < range_ct; ++range_idx) workers.emplace_back(run_range, range_idx);
    run_range(0);
  }
  std::vector<IndividualInbreeding> out(sample_ct);
  for (std::size_t idx = 0; idx < sample_ct; ++idx) {
    if (expected[idx] > 0.0) {
      out[idx] = {1.0 - static_cast<double>(het_cts[idx]) / expected[idx], std::sqrt(variances[idx]) / expected[idx]};
    } else {
      out[idx] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    }
  }
  return out;
}

std::vector<IndividualInbreeding> individual_inbreeding(const PackedStore& store, const AlleleFreqs& freqs,
                                                        int32_t thread_ct) {
  const auto record_ct = static_cast<std::size_t>(store.record_ct());
  const auto marker_ct = static_cast<std::size_t>(store.marker_ct());
  std::vector<double> het_expected(marker_ct, -1.0);
  std::vector<double> het_variance(marker_ct, 0.0);
  for (std::size_t m = 0; m < marker_ct; ++m) {
    const double p = freqs.freqs[m];
    if (!(p > 0.0 && p < 1.0)) continue;
    const double allele_ct = m < freqs.allele_cts.size() ? static_cast<double>(freqs.allele_cts[m]) : 0.0;
    const double h = 2.0 * p * (1.0 - p) * (allele_ct > 1.0 ? allele_ct / (allele_ct - 1.0) : 1.0);
    het_expected[m] = h;
    het_variance[m] = h * (1.0 - h);
  }
  std::vector<IndividualInbreeding> out(record_ct);
  // Each record's sums run over its markers in order, the additions the
  // variant-major count makes for that sample, so the two give the same bits.
  constexpr int64_t kBatch = 64;
  const int64_t range_ct = std::clamp<int64_t>(store.record_ct() / kBatch, 1, std::max(thread_ct, 1));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(range_ct));
  auto run_range = [&](int64_t range_idx) {
    try {
      const int64_t begin = range_idx * store.record_ct() / range_ct;
      const int64_t end = (range_idx + 1) * store.record_ct() / range_ct;
      RecordBlock records(store, kBatch);
      for (int64_t first = begin; first < end; first += kBatch) {
        const int64_t count = std::min(kBatch, end - first);
        store.read_block(first, count, records);
        for (int64_t pos = 0; pos < count; ++pos) {
          const std::span<const uint64_t> words = records.words(pos);
          int64_t het_ct = 0;
          double expected = 0.0;
          double variance = 0.0;
          for (std::size_t m = 0; m < marker_ct; ++m) {
            const double h = het_expected[m];
            const uint32_t code = packed_get(words, m);
            if (h < 0.0 || code == kMissingCode) continue;
            expected += h;
            variance += het_variance[m];
            het_ct += code == 1 ? 1 : 0;
          }
          IndividualInbreeding& estimate = out[static_cast<std::size_t>(first + pos)];
          if (expected > 0.0) {
            estimate = {1.0 - static_cast<double>(het_ct) / expected, std::sqrt(variance) / expected};
          } else {
            estimate = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
          }
        }
      }
    } catch (...) {
      failures[static_cast<std::size_t>(range_idx)] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int64_t range_idx = 1; range_idx < range_ct; ++range_idx) workers.emplace_back(run_range, range_idx);
    run_range(0);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

double inbred_cut_off(const IndividualInbreeding& estimate) {
  return std::max(kInbredMinF, kInbredSeFactor * estimate.se);
}

bool is_inbred(const IndividualInbreeding& estimate) { return estimate.f >= inbred_cut_off(estimate); }

}  // namespace kin::kinstate
