#include "kinstate/screen/score_kinship.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {

ScoreKinship::ScoreKinship(std::span<const double> freqs) : ScoreKinship(freqs, active_kernel_level()) {}

ScoreKinship::ScoreKinship(std::span<const double> freqs, const KernelLevel& level)
    : offset_(freqs.size(), 0.0f), slope_(freqs.size(), 0.0f), sums_(kernels_of(level).score_sums) {
  for (std::size_t marker_idx = 0; marker_idx < freqs.size(); ++marker_idx) {
    const double p = freqs[marker_idx];
    if (!(std::min(p, 1.0 - p) >= kScoreMinMaf)) continue;
    const double sd = std::sqrt(2.0 * p * (1.0 - p));
    offset_[marker_idx] = static_cast<float>(-2.0 * p / sd);
    slope_[marker_idx] = static_cast<float>(1.0 / sd);
  }
  const std::size_t word_ct = packed_word_ct(freqs.size());
  const std::size_t chunk_ct = std::min(kScoreChunkTarget, word_ct / kScoreChunkMinWords);
  if (chunk_ct >= kScoreChunkMinCount) {
    for (std::size_t chunk_idx = 0; chunk_idx <= chunk_ct; ++chunk_idx) chunk_words_.push_back(chunk_idx * word_ct / chunk_ct);
  }
}

ScoreKinship::ScoreKinship(std::span<const double> freqs, std::span<const int64_t> allele_cts) : ScoreKinship(freqs) {
  // The mean over the markers the score counts.
  double inverse_sum = 0.0;
  std::size_t counted_ct = 0;
  for (std::size_t marker_idx = 0; marker_idx < freqs.size(); ++marker_idx) {
    if (offset_[marker_idx] == 0.0f || allele_cts[marker_idx] <= 0) continue;
    inverse_sum += 1.0 / static_cast<double>(allele_cts[marker_idx]);
    ++counted_ct;
  }
  if (counted_ct > 0) margin_ = kScoreDrawsMargin * inverse_sum / static_cast<double>(counted_ct);
}

void ScoreKinship::decode(std::span<const uint64_t> words, Row& row) const {
  const std::size_t marker_ct = offset_.size();
  row.u.assign(marker_ct, 0.0f);
  row.v.assign(marker_ct, 0.0f);
  row.counted.assign(packed_word_ct(marker_ct), 0);
  for (std::size_t word_idx = 0; word_idx < row.counted.size(); ++word_idx) {
    const uint64_t word = words[word_idx];
    const std::size_t begin = word_idx * kMarkersPerWord;
    const std::size_t lane_ct = std::min(kMarkersPerWord, marker_ct - begin);
    uint64_t counted = 0;
    for (std::size_t lane = 0; lane < lane_ct; ++lane) {
      const auto code = static_cast<uint32_t>(word >> (2 * lane)) & 3u;
      const std::size_t marker_idx = begin + lane;
      // A marker kept has offset -2p / sd, never 0.
      if (code == kMissingCode || offset_[marker_idx] == 0.0f) continue;
      const float z = offset_[marker_idx] + static_cast<float>(code) * slope_[marker_idx];
      row.u[marker_idx] = z * offset_[marker_idx];
      row.v[marker_idx] = z * slope_[marker_idx];
      counted |= uint64_t{1} << (2 * lane);
    }
    row.counted[word_idx] = counted;
  }
}

ScoreKinship::Estimate ScoreKinship::estimate(const Row& first, std::span<const uint64_t> second_words) const {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The chunks' sums (at most kScoreChunkTarget of them; one chunk of every
  // word without a layout), then the kinship, then the spread about it.
  const std::size_t whole[2] = {0, first.counted.size()};
  const std::span<const std::size_t> layout = chunk_words_.empty() ? std::span<const std::size_t>(whole) : chunk_words_;
  const std::size_t chunk_ct = layout.size() - 1;
  std::array<ScoreSums, kScoreChunkTarget> chunks;
  sums_(first.u, first.v, first.counted, second_words.first(first.counted.size()), layout,
        std::span(chunks).first(chunk_ct));
  double sum = 0.0;
  int64_t counted_ct = 0;
  for (std::size_t chunk_idx = 0; chunk_idx < chunk_ct; ++chunk_idx) {
    sum += chunks[chunk_idx].sum;
    counted_ct += chunks[chunk_idx].counted_ct;
  }
  if (counted_ct == 0) return {kNaN, kNaN, 0};
  const double kinship = sum / (2.0 * static_cast<double>(counted_ct));
  if (chunk_ct < 2) return {kinship, kNaN, counted_ct};
  double square_sum = 0.0;
  for (std::size_t chunk_idx = 0; chunk_idx < chunk_ct; ++chunk_idx) {
    const double residual = chunks[chunk_idx].sum - 2.0 * kinship * static_cast<double>(chunks[chunk_idx].counted_ct);
    square_sum += residual * residual;
  }
  const double spread = std::sqrt(square_sum * static_cast<double>(chunk_ct) / static_cast<double>(chunk_ct - 1));
  return {kinship, spread / (2.0 * static_cast<double>(counted_ct)), counted_ct};
}

}  // namespace kin::kinstate
