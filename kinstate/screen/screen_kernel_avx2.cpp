// The screen kernel with AVX2 (built with -mavx2), for the PlaneBlock layout
// of screen_kernel.hpp. Per block of 128 markers, with swap exchanging the
// two words of each 128-bit lane (an in-lane shuffle):
//   same   = a.het_typed & b.het_typed          het·het, typed·typed     (×2 halves)
//   cross  = a.het_typed & swap(b.het_typed)    het·typed, typed·het
//   across = a.zero_two & swap(b.zero_two)      zero·two, two·zero
//   mixed  = cross's two words xor'ed, across's two words xor'ed, side by side
// so two 256-bit vectors carry every count of the block: across's words are
// disjoint (a marker is not both 0·2 and 2·0), so their xor is their union;
// and popcount(x) + popcount(y) = popcount(x ^ y) + 2·popcount(x & y) with
// x & y = het·het gives H1 + H2 from the xor of cross's words.
// The two vectors go through carry-save adders (Harley-Seal) over eight
// blocks at a time, so only one vector in eight is popcounted (nibble lookup
// with vpshufb, then vpsadbw into 64-bit lanes). (Popcounting every vector,
// three a block, was slower: docs/performance.md.)
#include <immintrin.h>

#include "kinstate/screen/screen_kernel.hpp"

namespace kin::kinstate::screen_kernel {
namespace {

constexpr std::size_t kAdderBlocks = 8;

// The bits of a + b + c as high (weight 2) and low (weight 1).
inline void carry_save(__m256i& high, __m256i& low, __m256i a, __m256i b, __m256i c) {
  const __m256i u = _mm256_xor_si256(a, b);
  high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
  low = _mm256_xor_si256(u, c);
}

// Popcount of each 64-bit lane.
inline __m256i lane_popcounts(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_and_si256(v, low_nibbles);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, low), _mm256_shuffle_epi8(table, high));
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

struct BlockVectors {
  __m256i same;
  __m256i mixed;
};

inline BlockVectors block_vectors(const PlaneBlock& a, const PlaneBlock& b) {
  const __m256i a_het_typed = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.het_typed));
  const __m256i b_het_typed = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.het_typed));
  const __m256i a_zero_two = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.zero_two));
  const __m256i b_zero_two = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.zero_two));
  const __m256i cross = _mm256_and_si256(a_het_typed, _mm256_shuffle_epi32(b_het_typed, 0x4E));
  const __m256i across = _mm256_and_si256(a_zero_two, _mm256_shuffle_epi32(b_zero_two, 0x4E));
  return BlockVectors{_mm256_and_si256(a_het_typed, b_het_typed),
                      _mm256_xor_si256(_mm256_unpacklo_epi64(cross, across), _mm256_unpackhi_epi64(cross, across))};
}

// One stream's carry-save state: bits of weight 1, 2 and 4 not yet counted,
// and the lane counts of the bits of weight 8 so far.
struct Adder {
  __m256i ones = _mm256_setzero_si256();
  __m256i twos = _mm256_setzero_si256();
  __m256i fours = _mm256_setzero_si256();
  __m256i eights_ct = _mm256_setzero_si256();

  // Adds eight vectors.
  void add(const __m256i (&v)[kAdderBlocks]) {
    __m256i twos_a, twos_b, fours_a, fours_b, eights;
    carry_save(twos_a, ones, ones, v[0], v[1]);
    carry_save(twos_b, ones, ones, v[2], v[3]);
    carry_save(fours_a, twos, twos, twos_a, twos_b);
    carry_save(twos_a, ones, ones, v[4], v[5]);
    carry_save(twos_b, ones, ones, v[6], v[7]);
    carry_save(fours_b, twos, twos, twos_a, twos_b);
    carry_save(eights, fours, fours, fours_a, fours_b);
    eights_ct = _mm256_add_epi64(eights_ct, lane_popcounts(eights));
  }

  // The lane counts of everything added.
  __m256i total() const {
    __m256i total = _mm256_slli_epi64(eights_ct, 3);
    total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_popcounts(fours), 2));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_popcounts(twos), 1));
    return _mm256_add_epi64(total, lane_popcounts(ones));
  }
};

// Lanes 0 + 2 and 1 + 3.
inline void lane_pairs(__m256i v, uint64_t& even, uint64_t& odd) {
  alignas(32) uint64_t words[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(words), v);
  even = words[0] + words[2];
  odd = words[1] + words[3];
}

}  // namespace

ScreenCounts count_avx2(std::span<const PlaneBlock> first, std::span<const PlaneBlock> second) {
  Adder same_adder;
  Adder mixed_adder;
  const std::size_t block_ct = first.size();
  std::size_t block_idx = 0;
  for (; block_idx + kAdderBlocks <= block_ct; block_idx += kAdderBlocks) {
    __m256i same[kAdderBlocks];
    __m256i mixed[kAdderBlocks];
    for (std::size_t k = 0; k < kAdderBlocks; ++k) {
      const BlockVectors v = block_vectors(first[block_idx + k], second[block_idx + k]);
      same[k] = v.same;
      mixed[k] = v.mixed;
    }
    same_adder.add(same);
    mixed_adder.add(mixed);
  }
  // A span shorter than the adders (the chunks of the second stage, two
  // blocks each) skips their totals, eight popcounts of nothing.
  __m256i same_ct = block_idx == 0 ? _mm256_setzero_si256() : same_adder.total();
  __m256i mixed_ct = block_idx == 0 ? _mm256_setzero_si256() : mixed_adder.total();
  for (; block_idx < block_ct; ++block_idx) {
    const BlockVectors v = block_vectors(first[block_idx], second[block_idx]);
    same_ct = _mm256_add_epi64(same_ct, lane_popcounts(v.same));
    mixed_ct = _mm256_add_epi64(mixed_ct, lane_popcounts(v.mixed));
  }
  uint64_t het_het = 0, nsnp = 0, het_xor = 0, opposite_hom = 0;
  lane_pairs(same_ct, het_het, nsnp);
  lane_pairs(mixed_ct, het_xor, opposite_hom);
  return ScreenCounts{static_cast<int32_t>(nsnp), static_cast<int32_t>(het_het), static_cast<int32_t>(opposite_hom),
                      static_cast<int32_t>(het_xor + 2 * het_het)};
}

}  // namespace kin::kinstate::screen_kernel
