// The score kinship's kernels (score_kinship.hpp), by kernel level
// (kernels/kernel_levels.hpp).
//
// A record decoded for the score is z, a float per marker: its standardized
// genotype, 0 where it is untyped or the marker is left out, in whole words
// of 32 markers. The decode takes each word's bits (ScoreWordBits: bit k for
// marker 32w + k) and each marker's three values z(0), z(1) and z(2) at
// table[m], table[stride + m] and table[2 · stride + m] (all 0 for a marker
// left out); it only selects among them, so every level writes the same
// floats.
//
// The sums, chunk by chunk of a tile of pairs (TileChunk): for each first
// and second decoded record, the sum of z1 · z2 over the chunk's markers in
// one order that a level keeps however many pairs it takes at once: eight
// lane sums, lane l adding the products of markers 8k + l in turn (with FMA
// on the avx2 level, a product and a sum on the baseline), then
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)); and the count of the
// markers counted in both. Each pair's chunk sum S and count N then go into
// its running totals (ChunkTotals), each pair's by itself. So a pair's
// estimate is the same bits in a tile of many pairs as alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kin::kinstate {

struct ScoreWordBits {
  uint32_t het = 0;
  uint32_t two = 0;
  uint32_t typed = 0;  // any of the three codes
};

namespace score_kernel {

// One chunk of word_ct words of a tile: each record's z and counted bits
// from the chunk's first marker; sums and counts, room for one a pair (pair
// (i, j) at i · second_z.size() + j), where a level keeps each pair's sum
// and count before it adds them to the totals.
struct TileChunk {
  std::span<const float* const> first_z;
  std::span<const float* const> second_z;
  std::span<const uint32_t* const> first_counted;
  std::span<const uint32_t* const> second_counted;
  std::size_t word_ct = 0;
  float* sums = nullptr;
  int32_t* counts = nullptr;
};

// The running totals of a tile's pairs over its chunks, pair (i, j) at
// i · stride + j: sum S, sum S², sum S · N, sum N², sum N.
struct ChunkTotals {
  double* sum;
  double* square_sum;
  double* cross_sum;
  double* count_square_sum;
  int64_t* counted_ct;
  std::size_t stride;
};

// The kernels (kernels/kernel_levels.hpp, ScoreDecodeFn and ScoreChunkFn):
// the decode writes z of words.size() words of markers, the table's first
// column the first word's first marker; a chunk's sums add each pair's S
// and N of one chunk to the totals.

}  // namespace score_kernel
}  // namespace kin::kinstate
