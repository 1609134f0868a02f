// The score sums with AVX2 and FMA (built with -mavx2 -mfma): eight markers
// a vector. Each 16-bit quarter of a packed word is broadcast to eight
// lanes and shifted by 0, 2, .., 14, giving the eight codes; code 3
// (missing) masks the lane out, and the others add u + g · v. The float sums
// of one word (32 markers) go into double at the word's end, so the
// rounding is that of 32 terms, not of the whole record.
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/screen/score_kernel.hpp"

namespace kin::kinstate::score_kernel {

void sums_avx2(std::span<const float> u, std::span<const float> v, std::span<const uint64_t> counted,
               std::span<const uint64_t> words, std::span<const std::size_t> chunk_words,
               std::span<ScoreSums> chunks) {
  const std::size_t marker_ct = u.size();
  const std::size_t full_word_ct = marker_ct / 32;
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i three = _mm256_set1_epi32(3);
  for (std::size_t chunk_idx = 0; chunk_idx < chunks.size(); ++chunk_idx) {
    ScoreSums sums;
    const std::size_t word_end = chunk_words[chunk_idx + 1];
    const std::size_t full_end = std::min(word_end, full_word_ct);
    // Each word's four vectors of terms are added as a tree, and the words
    // go by twos into two double totals, so that no chain of additions holds
    // up the next word.
    const auto word_sum = [&](std::size_t word_idx) {
      const uint64_t word = words[word_idx];
      sums.counted_ct += std::popcount(counted_and_typed(counted[word_idx], word));
      __m256 terms[4];
      for (std::size_t quarter = 0; quarter < 4; ++quarter) {
        const auto bits = static_cast<int32_t>((word >> (16 * quarter)) & 0xFFFFu);
        const __m256i codes = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(bits), shifts), three);
        const __m256 typed = _mm256_castsi256_ps(_mm256_xor_si256(_mm256_cmpeq_epi32(codes, three),
                                                                  _mm256_set1_epi32(-1)));
        const std::size_t begin = word_idx * 32 + quarter * 8;
        const __m256 term = _mm256_fmadd_ps(_mm256_cvtepi32_ps(codes), _mm256_loadu_ps(v.data() + begin),
                                            _mm256_loadu_ps(u.data() + begin));
        terms[quarter] = _mm256_and_ps(term, typed);
      }
      const __m256 sum = _mm256_add_ps(_mm256_add_ps(terms[0], terms[1]), _mm256_add_ps(terms[2], terms[3]));
      return _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(sum)), _mm256_cvtps_pd(_mm256_extractf128_ps(sum, 1)));
    };
    __m256d even = _mm256_setzero_pd();
    __m256d odd = _mm256_setzero_pd();
    std::size_t word_idx = chunk_words[chunk_idx];
    for (; word_idx + 2 <= full_end; word_idx += 2) {
      even = _mm256_add_pd(even, word_sum(word_idx));
      odd = _mm256_add_pd(odd, word_sum(word_idx + 1));
    }
    if (word_idx < full_end) even = _mm256_add_pd(even, word_sum(word_idx));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(even, odd));
    sums.sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    // The last, partial word as the baseline does it.
    if (full_end < word_end) {
      const std::size_t tail_words[2] = {full_end, word_end};
      ScoreSums tail;
      sums_baseline(u, v, counted, words, std::span<const std::size_t>(tail_words), std::span(&tail, 1));
      sums.sum += tail.sum;
      sums.counted_ct += tail.counted_ct;
    }
    chunks[chunk_idx] = sums;
  }
}

}  // namespace kin::kinstate::score_kernel
