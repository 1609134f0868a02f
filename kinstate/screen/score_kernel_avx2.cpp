// The score's kernels with AVX2 and FMA (built with -mavx2 -mfma): eight
// markers a vector. The sums go two first records by four second ones at a
// time, eight sums in registers, each of its own pair, so that a tile reads
// each vector once for several pairs; the edges take fewer of either, with
// the same lanes and order (score_kernel.hpp).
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
    __m256 second[Columns];
    for (std::size_t c = 0; c < Columns; ++c) second[c] = _mm256_loadu_ps(seconds[c] + m);
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256 first = _mm256_loadu_ps(firsts[r] + m);
      for (std::size_t c = 0; c < Columns; ++c) sums[r][c] = _mm256_fmadd_ps(first, second[c], sums[r][c]);
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::size_t c = 0; c < Columns; ++c) out[r * out_stride + c] = lane_total(sums[r][c]);
  }
}

template <std::size_t Rows>
void rows_block(const float* const* firsts, std::span<const float* const> seconds, std::size_t length, float* out) {
  std::size_t j = 0;
  for (; j + 4 <= seconds.size(); j += 4) block<Rows, 4>(firsts, seconds.data() + j, length, out + j, seconds.size());
  for (; j < seconds.size(); ++j) block<Rows, 1>(firsts, seconds.data() + j, length, out + j, seconds.size());
}

// Lane masks of each byte: lane k set where bit k is.
struct LaneMasks {
  alignas(32) int32_t lanes[256][8];
  LaneMasks() {
    for (int byte = 0; byte < 256; ++byte) {
      for (int lane = 0; lane < 8; ++lane) lanes[byte][lane] = (byte >> lane & 1) != 0 ? -1 : 0;
    }
  }
};
const LaneMasks kLaneMasks;

__m256 lane_mask(uint32_t bits, unsigned shift) {
  return _mm256_load_ps(reinterpret_cast<const float*>(kLaneMasks.lanes[bits >> shift & 0xFFu]));
}

}  // namespace

void decode_avx2(std::span<const ScoreWordBits> words, const float* table, std::size_t stride, float* z) {
  for (std::size_t word_idx = 0; word_idx < words.size(); ++word_idx) {
    const ScoreWordBits bits = words[word_idx];
    for (std::size_t part = 0; part < 4; ++part) {
      const std::size_t marker = 32 * word_idx + 8 * part;
      const auto shift = static_cast<unsigned>(8 * part);
      __m256 value = _mm256_blendv_ps(_mm256_loadu_ps(table + marker), _mm256_loadu_ps(table + stride + marker),
                                      lane_mask(bits.het, shift));
      value = _mm256_blendv_ps(value, _mm256_loadu_ps(table + 2 * stride + marker), lane_mask(bits.two, shift));
      _mm256_storeu_ps(z + marker, _mm256_and_ps(value, lane_mask(bits.typed, shift)));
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
  // The counts, two words at a time, then the totals four pairs a vector
  // (the last few one by one, with the same operations).
  constexpr std::size_t kGroup = 16;
  for (i = 0; i < firsts.size(); ++i) {
    const uint32_t* first = chunk.first_counted[i];
    for (std::size_t group = 0; group < seconds.size(); group += kGroup) {
      const std::size_t group_ct = std::min(kGroup, seconds.size() - group);
      alignas(16) int32_t counts[kGroup];
      for (std::size_t j = 0; j < group_ct; ++j) {
        const uint32_t* second = chunk.second_counted[group + j];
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
        counts[j] = static_cast<int32_t>(count);
      }
      const float* sums = chunk.sums + i * seconds.size() + group;
      const std::size_t row = i * totals.stride + group;
      std::size_t j = 0;
      for (; j + 4 <= group_ct; j += 4) {
        const std::size_t k = row + j;
        const __m256d sum = _mm256_cvtps_pd(_mm_loadu_ps(sums + j));
        const __m128i count = _mm_load_si128(reinterpret_cast<const __m128i*>(counts + j));
        const __m256d n = _mm256_cvtepi32_pd(count);
        _mm256_storeu_pd(totals.sum + k, _mm256_add_pd(_mm256_loadu_pd(totals.sum + k), sum));
        _mm256_storeu_pd(totals.square_sum + k, _mm256_fmadd_pd(sum, sum, _mm256_loadu_pd(totals.square_sum + k)));
        _mm256_storeu_pd(totals.cross_sum + k, _mm256_fmadd_pd(sum, n, _mm256_loadu_pd(totals.cross_sum + k)));
        _mm256_storeu_pd(totals.count_square_sum + k,
                         _mm256_fmadd_pd(n, n, _mm256_loadu_pd(totals.count_square_sum + k)));
        auto* counted = reinterpret_cast<__m256i*>(totals.counted_ct + k);
        _mm256_storeu_si256(counted, _mm256_add_epi64(_mm256_loadu_si256(counted), _mm256_cvtepi32_epi64(count)));
      }
      for (; j < group_ct; ++j) {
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
}

}  // namespace kin::kinstate::score_kernel
