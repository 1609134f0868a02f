// The score kinship's sums over one pair (score_kinship.hpp), by kernel
// level (kernels/kernel_levels.hpp).
//
// Layout: the first record decoded into two float rows, u[m] = z1 · z(0) and
// v[m] = z1 / sd (0 where the first is untyped or the marker left out), so
// that z1 · z2 = u[m] + g · v[m] for the second record's code g when it is
// typed; counted, a mask of the first's counted markers (bit 2m of word
// m / 32); the second record packed (packed_genotypes_internal.hpp: code 3
// missing, the last word's bits past the final marker zero). u and v hold
// marker_ct values, counted and words packed_word_ct(marker_ct) words. The
// sums come by chunks of whole words: chunk c is words [chunk_words[c],
// chunk_words[c + 1]), chunk_words ascending from 0 to the word count, and
// chunks holds one ScoreSums per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kin::kinstate {

// Of a word of the first record's counted mask, the markers the second
// record's packed word has typed (any code but 3).
inline uint64_t counted_and_typed(uint64_t counted, uint64_t word) {
  return counted & ~(word & (word >> 1)) & 0x5555555555555555ULL;
}

struct ScoreSums {
  double sum = 0.0;            // of z1 · z2 over the markers typed in both
  int64_t counted_ct = 0;      // of those, the first's counted markers
};


}  // namespace kin::kinstate
