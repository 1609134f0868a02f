/*
 * Turns genotype records into standardized floats and sums their products into kinship estimates
 * with a standard error. Construction lays down a table of z by code and marker, a mask of the
 * markers that count and the word bounds of the chunks. Decoding reads a record's bits against the
 * table and the mask, the chunk kernel adds each chunk's sums to running totals, and finish makes
 * the estimate from those. One pair goes through estimate and many through estimate_tile, which
 * share the kernel, the bounds and finish. Chunks are cut at whole words, so that floats and masks
 * split at the same markers.
 */
#include "kinstate/screen/score_kinship.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {
namespace {

using screen_kernel::PlaneBlock;

// Word w's bits (32 markers) from a record's planes: block w / 4, half
// (w / 2) % 2, and of that half's 64 lanes the low or the high 32.
ScoreWordBits plane_bits(std::span<const PlaneBlock> planes, std::size_t word_idx) {
  // Word 7, for example, lies in block 1, half 1, with a shift of 32: the high lanes of that half.
  // The casts below drop the other 32 lanes.
  const PlaneBlock& block = planes[word_idx / 4];
  const std::size_t half = (word_idx / 2) % 2;
  const unsigned shift = static_cast<unsigned>(32 * (word_idx % 2));
  return ScoreWordBits{static_cast<uint32_t>(block.het_typed[2 * half] >> shift),
                       static_cast<uint32_t>(block.zero_two[2 * half + 1] >> shift),
                       static_cast<uint32_t>(block.het_typed[2 * half + 1] >> shift)};
}

// A marker's two bits are its code: the even bits of the word are the low ones, the odd bits the
// high ones. 01 is het, 10 is two, 11 is missing and so untyped, and 00 is typed with neither.
// Lanes past the last marker may come out typed; the zeros in table_ and kept_ there keep them out
// of the sums and counts.
ScoreWordBits packed_bits(uint64_t word) {
  const auto low = static_cast<uint32_t>(even_bits(word));
  const auto high = static_cast<uint32_t>(even_bits(word >> 1));
  return ScoreWordBits{low & ~high, ~low & high, ~(low & high)};
}

}  // namespace

ScoreKinship::ScoreKinship(std::span<const double> freqs) : ScoreKinship(freqs, active_kernel_level()) {}

// stride_ is formed from word_ct_, and table_ and kept_ from both, so these members must stay
// declared in this order in the class.
ScoreKinship::ScoreKinship(std::span<const double> freqs, const KernelLevel& level)
    : word_ct_(packed_word_ct(freqs.size())),
      stride_(kMarkersPerWord * word_ct_),
      table_(3 * stride_, 0.0f),
      kept_(word_ct_, 0),
      decode_(kernels_of(level).score_decode),
      chunk_(kernels_of(level).score_chunk) {
  for (std::size_t marker_idx = 0; marker_idx < freqs.size(); ++marker_idx) {
    const double p = freqs[marker_idx];
    // Written as a negated test so that a NaN frequency is skipped too. What gets past it has p
    // between kScoreMinMaf and 1 - kScoreMinMaf, so sd below is above zero.
    if (!(std::min(p, 1.0 - p) >= kScoreMinMaf)) continue;
    const double sd = std::sqrt(2.0 * p * (1.0 - p));
    for (std::size_t code = 0; code < 3; ++code) {
      // At p = 0.5, sd is 0.707 and the three codes give -1.414, 0 and 1.414.
      table_[code * stride_ + marker_idx] = static_cast<float>((static_cast<double>(code) - 2.0 * p) / sd);
    }
    kept_[marker_idx / kMarkersPerWord] |= uint32_t{1} << (marker_idx % kMarkersPerWord);
  }
  // With 1,000 words this is min(64, 125) = 64 chunks, and the bounds 0, 15, 31, ... spread the
  // remainder, so chunks have 15 or 16 words. With 100 words it is 12, under kScoreChunkMinCount,
  // and chunk_words_ stays empty.
  const std::size_t chunk_ct = std::min(kScoreChunkTarget, word_ct_ / kScoreChunkMinWords);
  if (chunk_ct >= kScoreChunkMinCount) {
    for (std::size_t chunk_idx = 0; chunk_idx <= chunk_ct; ++chunk_idx) {
      chunk_words_.push_back(chunk_idx * word_ct_ / chunk_ct);
    }
  }
  // whole_[0] stays 0, so the two entries bound one chunk of every word.
  whole_[1] = word_ct_;
}

// The other constructor runs first, so kept_ is filled when the loop reads it. With 400 alleles at
// each counted marker the margin is 2 / 400 = 0.005; with no marker counted it stays 0.
ScoreKinship::ScoreKinship(std::span<const double> freqs, std::span<const int64_t> allele_cts) : ScoreKinship(freqs) {
  // The mean over the markers the score counts.
  double inverse_sum = 0.0;
  std::size_t counted_ct = 0;
  for (std::size_t marker_idx = 0; marker_idx < freqs.size(); ++marker_idx) {
    const bool kept = (kept_[marker_idx / kMarkersPerWord] >> (marker_idx % kMarkersPerWord) & 1u) != 0;
    // A marker with no alleles counted would divide by zero in the mean.
    if (!kept || allele_cts[marker_idx] <= 0) continue;
    inverse_sum += 1.0 / static_cast<double>(allele_cts[marker_idx]);
    ++counted_ct;
  }
  if (counted_ct > 0) margin_ = kScoreDrawsMargin * inverse_sum / static_cast<double>(counted_ct);
}

// Holds one more entry than there are chunks. The span points into this object and lives no longer
// than it.
std::span<const std::size_t> ScoreKinship::layout() const noexcept {
  return chunk_words_.empty() ? std::span<const std::size_t>(whole_) : std::span<const std::size_t>(chunk_words_);
}

// word_begin moves the table and the mask, while bits, z and counted start at their own first
// entry. A marker left out gets z = 0 from the table and a clear bit in counted, so that the sum
// and the count leave out the same markers.
void ScoreKinship::decode_bits(std::span<const ScoreWordBits> bits, std::size_t word_begin, float* z,
                               uint32_t* counted) const {
  decode_(bits, table_.data() + kMarkersPerWord * word_begin, stride_, z);
  for (std::size_t word_idx = 0; word_idx < bits.size(); ++word_idx) {
    counted[word_idx] = bits[word_idx].typed & kept_[word_begin + word_idx];
  }
}

// words must hold at least word_ct_ words.
void ScoreKinship::decode(std::span<const uint64_t> words, Row& row) const {
  std::vector<ScoreWordBits> bits(word_ct_);
  for (std::size_t word_idx = 0; word_idx < word_ct_; ++word_idx) bits[word_idx] = packed_bits(words[word_idx]);
  row.z.resize(stride_);
  row.counted.resize(word_ct_);
  decode_bits(bits, 0, row.z.data(), row.counted.data());
}

void ScoreKinship::decode_planes(std::span<const PlaneBlock> planes, std::size_t word_begin, std::size_t word_ct,
                                 std::vector<ScoreWordBits>& bits, float* z, uint32_t* counted) const {
  if (bits.size() < word_ct) bits.resize(word_ct);
  for (std::size_t word = 0; word < word_ct; ++word) bits[word] = plane_bits(planes, word_begin + word);
  // bits only grows, so it may be longer than this call's words; the rest is left from an earlier
  // one.
  decode_bits(std::span(bits).first(word_ct), word_begin, z, counted);
}

void ScoreKinship::decode(std::span<const PlaneBlock> planes, Row& row) const {
  std::vector<ScoreWordBits> bits;
  row.z.resize(stride_);
  row.counted.resize(word_ct_);
  decode_planes(planes, 0, word_ct_, bits, row.z.data(), row.counted.data());
}

// Needs the totals of every chunk in layout(): the square sums are over chunks, and the number of
// chunks comes from there.
ScoreKinship::Estimate ScoreKinship::finish(const score_kernel::ChunkTotals& totals, std::size_t k) const {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const int64_t counted_ct = totals.counted_ct[k];
  if (counted_ct == 0) return {kNaN, kNaN, 0};
  const auto count = static_cast<double>(counted_ct);
  const double kinship = totals.sum[k] / (2.0 * count);
  const std::size_t chunk_ct = layout().size() - 1;
  // A single chunk has no spread, and chunk_ct - 1 would divide by zero below.
  if (chunk_ct < 2) return {kinship, kNaN, counted_ct};
  // sum (S_c - 2 k N_c)², expanded.
  const double square_sum =
      std::max(0.0, totals.square_sum[k] - 4.0 * kinship * totals.cross_sum[k] +
                        4.0 * kinship * kinship * totals.count_square_sum[k]);
  // The expanded square is held at zero above because rounding among its three terms can leave it
  // slightly negative, and its root would then be NaN.
  const double spread = std::sqrt(square_sum * static_cast<double>(chunk_ct) / static_cast<double>(chunk_ct - 1));
  return {kinship, spread / (2.0 * count), counted_ct};
}

// Both rows must have been decoded with this object's frequencies, or their z and masks do not
// match the bounds. The totals are those of a single pair, hence the stride of 1 and index 0.
ScoreKinship::Estimate ScoreKinship::estimate(const Row& first, const Row& second) const {
  const std::span<const std::size_t> bounds = layout();
  double sums[4] = {};
  int64_t counted_ct = 0;
  const score_kernel::ChunkTotals totals{&sums[0], &sums[1], &sums[2], &sums[3], &counted_ct, 1};
  float chunk_sum = 0.0f;
  int32_t chunk_count = 0;
  for (std::size_t chunk_idx = 0; chunk_idx + 1 < bounds.size(); ++chunk_idx) {
    const std::size_t begin = bounds[chunk_idx];
    const float* first_z = first.z.data() + kMarkersPerWord * begin;
    const float* second_z = second.z.data() + kMarkersPerWord * begin;
    const uint32_t* first_counted = first.counted.data() + begin;
    const uint32_t* second_counted = second.counted.data() + begin;
    chunk_(score_kernel::TileChunk{std::span(&first_z, 1), std::span(&second_z, 1), std::span(&first_counted, 1),
                                   std::span(&second_counted, 1), bounds[chunk_idx + 1] - begin, &chunk_sum,
                                   &chunk_count},
           totals);
  }
  return finish(totals, 0);
}

void ScoreKinship::estimate_tile(std::span<const std::span<const PlaneBlock>> firsts,
                                 std::span<const std::span<const PlaneBlock>> seconds, TileBuffers& buffers,
                                 std::span<Estimate> out) const {
  const std::size_t first_ct = firsts.size();
  // Grown but not shrunk, so rows past first_ct may be from an earlier call; the loops stop at
  // first_ct.
  if (buffers.firsts.size() < first_ct) buffers.firsts.resize(first_ct);
  for (std::size_t i = 0; i < first_ct; ++i) {
    Row& row = buffers.firsts[i];
    row.z.resize(stride_);
    row.counted.resize(word_ct_);
    decode_planes(firsts[i], 0, word_ct_, buffers.bits, row.z.data(), row.counted.data());
  }
  const std::span<const std::size_t> bounds = layout();
  std::size_t max_words = 0;
  for (std::size_t chunk_idx = 0; chunk_idx + 1 < bounds.size(); ++chunk_idx)
    max_words = std::max(max_words, bounds[chunk_idx + 1] - bounds[chunk_idx]);
  // Sized for the longest chunk, since chunks can differ by a word.
  buffers.seconds_z.resize(kTileSeconds * kMarkersPerWord * max_words);
  buffers.seconds_counted.resize(kTileSeconds * max_words);
  buffers.sums.resize(first_ct * kTileSeconds);
  buffers.counts.resize(first_ct * kTileSeconds);
  buffers.first_z.resize(first_ct);
  buffers.first_counted.resize(first_ct);
  buffers.second_z.resize(kTileSeconds);
  buffers.second_counted.resize(kTileSeconds);
  // Bands of second records whose pairs' totals fit in cache (about
  // kTileTotalsBytes), chunk by chunk within a band, so that the first
  // records' chunk stays in cache for every tile of the band; each pair's
  // totals go on from chunk to chunk.
  const std::size_t second_total = seconds.size();
  // With 64 first records, 262,144 / (40 * 64) is 102 second records, cut to 96 to make whole
  // tiles. With 1,000 it comes to 0, and the band is one tile of 16.
  const std::size_t band = std::max<std::size_t>(
      kTileSeconds, kTileTotalsBytes / (5 * sizeof(double) * std::max<std::size_t>(first_ct, 1)) / kTileSeconds *
                        kTileSeconds);
  for (std::size_t band_begin = 0; band_begin < second_total; band_begin += band) {
    const std::size_t band_ct = std::min(band, second_total - band_begin);
    const std::size_t pair_ct = first_ct * band_ct;
    // The kernel adds to the totals, so each band starts from zeros. The four sums lie one after
    // the other, pair_ct entries each.
    buffers.totals.assign(4 * pair_ct, 0.0);
    buffers.counted_cts.assign(pair_ct, 0);
    double* const totals_data = buffers.totals.data();
    for (std::size_t chunk_idx = 0; chunk_idx + 1 < bounds.size(); ++chunk_idx) {
      const std::size_t begin = bounds[chunk_idx];
      const std::size_t word_ct = bounds[chunk_idx + 1] - begin;
      const std::size_t length = kMarkersPerWord * word_ct;
      for (std::size_t i = 0; i < first_ct; ++i) {
        buffers.first_z[i] = buffers.firsts[i].z.data() + kMarkersPerWord * begin;
        buffers.first_counted[i] = buffers.firsts[i].counted.data() + begin;
      }
      for (std::size_t tile_begin = 0; tile_begin < band_ct; tile_begin += kTileSeconds) {
        const std::size_t second_ct = std::min(kTileSeconds, band_ct - tile_begin);
        // The next tile's planes of this chunk, a block (a cache line) each:
        // the records lie a whole record apart, a stride that the hardware's
        // prefetch does not follow, and the planes of a large sample are
        // more than the cache holds.
        const std::size_t next_end = word_ct > 0 ? std::min(band_ct, tile_begin + 2 * kTileSeconds) : 0;
        for (std::size_t j = tile_begin + kTileSeconds; j < next_end; ++j) {
          const PlaneBlock* planes = seconds[band_begin + j].data();
          // A chunk need not start on a block: words 15 to 30 touch blocks 3 to 7. The test of
          // word_ct above keeps begin + word_ct - 1 from wrapping for an empty chunk.
          for (std::size_t block = begin / 4; block <= (begin + word_ct - 1) / 4; ++block) {
            __builtin_prefetch(planes + block);
          }
        }
        for (std::size_t j = 0; j < second_ct; ++j) {
          // Rows are packed by this chunk's own length, not by the longest chunk's.
          float* z = buffers.seconds_z.data() + j * length;
          uint32_t* counted = buffers.seconds_counted.data() + j * word_ct;
          decode_planes(seconds[band_begin + tile_begin + j], begin, word_ct, buffers.bits, z, counted);
          buffers.second_z[j] = z;
          buffers.second_counted[j] = counted;
        }
        // The pointers start at the tile's first column and the stride is the band's width, so
        // pair (i, j) of the tile lands at i * band_ct + tile_begin + j.
        const score_kernel::ChunkTotals totals{totals_data + tile_begin,
                                               totals_data + pair_ct + tile_begin,
                                               totals_data + 2 * pair_ct + tile_begin,
                                               totals_data + 3 * pair_ct + tile_begin,
                                               buffers.counted_cts.data() + tile_begin,
                                               band_ct};
        chunk_(score_kernel::TileChunk{std::span<const float* const>(buffers.first_z.data(), first_ct),
                                       std::span<const float* const>(buffers.second_z.data(), second_ct),
                                       std::span<const uint32_t* const>(buffers.first_counted.data(), first_ct),
                                       std::span<const uint32_t* const>(buffers.second_counted.data(), second_ct),
                                       word_ct, buffers.sums.data(), buffers.counts.data()},
               totals);
      }
    }
    // The same arrays from the band's first column, now that every chunk has been added.
    const score_kernel::ChunkTotals totals{totals_data, totals_data + pair_ct, totals_data + 2 * pair_ct,
                                           totals_data + 3 * pair_ct, buffers.counted_cts.data(), band_ct};
    for (std::size_t i = 0; i < first_ct; ++i) {
      for (std::size_t j = 0; j < band_ct; ++j) {
        // out has rows as long as all the second records, while the totals have rows as long as
        // the band.
        out[i * second_total + band_begin + j] = finish(totals, i * band_ct + j);
      }
    }
  }
}

}  // namespace kin::kinstate
