// The score's kernels with AVX2 and FMA (built with -mavx2 -mfma): eight
// markers a vector. The sums go two first records by six second ones at a
// time, twelve sums in registers, each of its own pair, so that a tile reads
// each vector once for several pairs; the edges take fewer of either, with
// the same lanes and order (score_kernel.hpp). The counts go sixteen pairs a
// vector.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/screen/score_kernel.hpp"

namespace kin::kinstate::score_kernel {
namespace {

float lane_total(__m256 sums) {
  // (l0 + l4, l1 + l5, l2 + l6, l3 + l7), then its halves' sums.
  const __m128 quarter = _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1));
  const __m128 half = _mm_add_ps(quarter, _mm_movehl_ps(quarter, quarter));
  return _mm_cvtss_f32(_mm_add_ss(half, _mm_shuffle_ps(half, half, 1)));
}

template <std::size_t Rows, std::size_t Columns>
void block(const float* const* firsts, const float* const* seconds, std::size_t length, float* out,
           std::size_t out_stride) {
  __m256 sums[Rows][Columns];
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::size_t c = 0; c < Columns; ++c) sums[r][c] = _mm256_setzero_ps();
  }
  for (std::size_t m = 0; m < length; m += 8) {
    // The first records' vectors stay in registers; each second one is
    // loaded once for all of them.
    __m256 first[Rows];
    for (std::size_t r = 0; r < Rows; ++r) first[r] = _mm256_loadu_ps(firsts[r] + m);
    for (std::size_t c = 0; c < Columns; ++c) {
      __m256 second = _mm256_loadu_ps(seconds[c] + m);
      // In a register: folded into each FMA as a memory operand it would be
      // loaded once for every first record, and the loads would bound the
      // loop before the FMAs do.
      asm("" : "+x"(second));
      for (std::size_t r = 0; r < Rows; ++r) sums[r][c] = _mm256_fmadd_ps(first[r], second, sums[r][c]);
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::size_t c = 0; c < Columns; ++c) out[r * out_stride + c] = lane_total(sums[r][c]);
  }
}

template <std::size_t Rows>
void rows_block(const float* const* firsts, std::span<const float* const> seconds, std::size_t length, float* out) {
  std::size_t j = 0;
  for (; j + 6 <= seconds.size(); j += 6) block<Rows, 6>(firsts, seconds.data() + j, length, out + j, seconds.size());
  for (; j + 4 <= seconds.size(); j += 4) block<Rows, 4>(firsts, seconds.data() + j, length, out + j, seconds.size());
  for (; j < seconds.size(); ++j) block<Rows, 1>(firsts, seconds.data() + j, length, out + j, seconds.size());
}

// Bytes' counts of set bits, by nibbles through a table.
__m256i byte_counts(__m256i bits) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2,
                                         3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(bits, nibble));
  const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(bits, 4), nibble));
  return _mm256_add_epi8(low, high);
}

// Each 32-bit lane's total of its four bytes.
__m256i lane_counts(__m256i bytes) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1)), _mm256_set1_epi16(1));
}

// Each pair's count of the markers counted in both, into chunk.counts. Per
// sixteen second records, their words side by side (a column of sixteen a
// word), so that one first word is set against sixteen second ones at once;
// the counts add up in bytes, at most 8 a word, for up to kBlockWords words
// before they are widened.
void count_pairs(const TileChunk& chunk) {
  constexpr std::size_t kColumns = 16;
  constexpr std::size_t kBlockWords = 31;
  constexpr std::size_t kMinFirsts = 4;
  const std::size_t first_ct = chunk.first_counted.size();
  const std::size_t second_ct = chunk.second_counted.size();
  alignas(32) uint32_t columns[kBlockWords][kColumns];
  alignas(32) int32_t row[kColumns];
  if (first_ct < kMinFirsts) {
    // Too few first records to pay for the columns: pair by pair, two words
    // at a time.
    for (std::size_t i = 0; i < first_ct; ++i) {
      const uint32_t* first = chunk.first_counted[i];
      for (std::size_t j = 0; j < second_ct; ++j) {
        const uint32_t* second = chunk.second_counted[j];
        int64_t count = 0;
        std::size_t word = 0;
        for (; word + 2 <= chunk.word_ct; word += 2) {
          uint64_t a = 0;
          uint64_t b = 0;
          std::memcpy(&a, first + word, sizeof a);
          std::memcpy(&b, second + word, sizeof b);
          count += std::popcount(a & b);
        }
        if (word < chunk.word_ct) count += std::popcount(first[word] & second[word]);
        chunk.counts[i * second_ct + j] = static_cast<int32_t>(count);
      }
    }
    return;
  }
  if (chunk.word_ct == 0) {
    std::fill_n(chunk.counts, first_ct * second_ct, 0);
    return;
  }
  for (std::size_t group = 0; group < second_ct; group += kColumns) {
    const std::size_t group_ct = std::min(kColumns, second_ct - group);
    for (std::size_t block = 0; block < chunk.word_ct; block += kBlockWords) {
      const std::size_t word_ct = std::min(kBlockWords, chunk.word_ct - block);
      for (std::size_t word = 0; word < word_ct; ++word) {
        for (std::size_t j = 0; j < kColumns; ++j) {
          columns[word][j] = j < group_ct ? chunk.second_counted[group + j][block + word] : 0;
        }
      }
      for (std::size_t i = 0; i < first_ct; ++i) {
        const uint32_t* first = chunk.first_counted[i] + block;
        __m256i low = _mm256_setzero_si256();
        __m256i high = _mm256_setzero_si256();
        for (std::size_t word = 0; word < word_ct; ++word) {
          const __m256i bits = _mm256_set1_epi32(static_cast<int32_t>(first[word]));
          const auto* column = reinterpret_cast<const __m256i*>(columns[word]);
          low = _mm256_add_epi8(low, byte_counts(_mm256_and_si256(bits, _mm256_load_si256(column))));
          high = _mm256_add_epi8(high, byte_counts(_mm256_and_si256(bits, _mm256_load_si256(column + 1))));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), lane_counts(low));
        _mm256_store_si256(reinterpret_cast<__m256i*>(row + 8), lane_counts(high));
        int32_t* counts = chunk.counts + i * second_ct + group;
        for (std::size_t j = 0; j < group_ct; ++j) counts[j] = block == 0 ? row[j] : counts[j] + row[j];
      }
    }
  }
}

}  // namespace

void decode_avx2(std::span<const ScoreWordBits> words, const float* table, std::size_t stride, float* z) {
  // Each word's bits in every lane, shifted so that lane l's sign bit is
  // marker 8 · part + l's: the blends go by the sign bit alone.
  const __m256i shifts[4] = {_mm256_setr_epi32(31, 30, 29, 28, 27, 26, 25, 24),
                             _mm256_setr_epi32(23, 22, 21, 20, 19, 18, 17, 16),
                             _mm256_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8),
                             _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)};
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t word_idx = 0; word_idx < words.size(); ++word_idx) {
    const ScoreWordBits bits = words[word_idx];
    const __m256i het = _mm256_set1_epi32(static_cast<int32_t>(bits.het));
    const __m256i two = _mm256_set1_epi32(static_cast<int32_t>(bits.two));
    const __m256i typed = _mm256_set1_epi32(static_cast<int32_t>(bits.typed));
    for (std::size_t part = 0; part < 4; ++part) {
      const std::size_t marker = 32 * word_idx + 8 * part;
      __m256 value = _mm256_blendv_ps(_mm256_loadu_ps(table + marker), _mm256_loadu_ps(table + stride + marker),
                                      _mm256_castsi256_ps(_mm256_sllv_epi32(het, shifts[part])));
      value = _mm256_blendv_ps(value, _mm256_loadu_ps(table + 2 * stride + marker),
                               _mm256_castsi256_ps(_mm256_sllv_epi32(two, shifts[part])));
      _mm256_storeu_ps(z + marker,
                       _mm256_blendv_ps(zero, value, _mm256_castsi256_ps(_mm256_sllv_epi32(typed, shifts[part]))));
    }
  }
}

void chunk_avx2(const TileChunk& chunk, const ChunkTotals& totals) {
  const std::size_t length = 32 * chunk.word_ct;
  const std::span<const float* const> firsts = chunk.first_z;
  const std::span<const float* const> seconds = chunk.second_z;
  std::size_t i = 0;
  for (; i + 2 <= firsts.size(); i += 2) {
    rows_block<2>(firsts.data() + i, seconds, length, chunk.sums + i * seconds.size());
  }
  if (i < firsts.size()) rows_block<1>(firsts.data() + i, seconds, length, chunk.sums + i * seconds.size());
  count_pairs(chunk);
  // The totals four pairs a vector (the last few one by one, with the same
  // operations).
  const std::size_t second_ct = seconds.size();
  for (i = 0; i < firsts.size(); ++i) {
    const int32_t* counts = chunk.counts + i * second_ct;
    const float* sums = chunk.sums + i * second_ct;
    const std::size_t row = i * totals.stride;
    std::size_t j = 0;
    for (; j + 4 <= second_ct; j += 4) {
      const std::size_t k = row + j;
      const __m256d sum = _mm256_cvtps_pd(_mm_loadu_ps(sums + j));
      const __m128i count = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + j));
      const __m256d n = _mm256_cvtepi32_pd(count);
      _mm256_storeu_pd(totals.sum + k, _mm256_add_pd(_mm256_loadu_pd(totals.sum + k), sum));
      _mm256_storeu_pd(totals.square_sum + k, _mm256_fmadd_pd(sum, sum, _mm256_loadu_pd(totals.square_sum + k)));
      _mm256_storeu_pd(totals.cross_sum + k, _mm256_fmadd_pd(sum, n, _mm256_loadu_pd(totals.cross_sum + k)));
      _mm256_storeu_pd(totals.count_square_sum + k,
                       _mm256_fmadd_pd(n, n, _mm256_loadu_pd(totals.count_square_sum + k)));
      auto* counted = reinterpret_cast<__m256i*>(totals.counted_ct + k);
      _mm256_storeu_si256(counted, _mm256_add_epi64(_mm256_loadu_si256(counted), _mm256_cvtepi32_epi64(count)));
    }
    for (; j < second_ct; ++j) {
      const std::size_t k = row + j;
      const double sum = sums[j];
      const auto n = static_cast<double>(counts[j]);
      totals.sum[k] += sum;
      totals.square_sum[k] = std::fma(sum, sum, totals.square_sum[k]);
      totals.cross_sum[k] = std::fma(sum, n, totals.cross_sum[k]);
      totals.count_square_sum[k] = std::fma(n, n, totals.count_square_sum[k]);
      totals.counted_ct[k] += counts[j];
    }
  }
}

}  // namespace kin::kinstate::score_kernel
