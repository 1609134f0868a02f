// The score's kernels for any x86-64: marker by marker, the eight lanes'
// order kept (score_kernel.hpp).
#include <bit>
#include <cstring>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/screen/score_kernel.hpp"

namespace kin::kinstate::score_kernel {

// Each word covers 32 markers, so z takes 32 * words.size() floats. The planes give the code by
// arithmetic: het makes 1, two makes 2 and neither makes 0, and the code picks the row of table
// that starts at code * stride.
void decode_baseline(std::span<const ScoreWordBits> words, const float* table, std::size_t stride, float* z) {
  for (std::size_t word_idx = 0; word_idx < words.size(); ++word_idx) {
    const ScoreWordBits bits = words[word_idx];
    for (std::size_t lane = 0; lane < 32; ++lane) {
      const std::size_t marker = 32 * word_idx + lane;
      const uint32_t code = (bits.het >> lane & 1u) + 2 * (bits.two >> lane & 1u);
      // An untyped marker also comes out as code 0; the typed bit is what keeps z(0) out of its
      // place.
      z[marker] = (bits.typed >> lane & 1u) != 0 ? table[code * stride + marker] : 0.0f;
    }
  }
}

void chunk_baseline(const TileChunk& chunk, const ChunkTotals& totals) {
  const std::size_t length = 32 * chunk.word_ct;
  const std::size_t second_ct = chunk.second_z.size();
  for (std::size_t i = 0; i < chunk.first_z.size(); ++i) {
    for (std::size_t j = 0; j < second_ct; ++j) {
      const float* first = chunk.first_z[i];
      const float* second = chunk.second_z[j];
      float lanes[8] = {};
      for (std::size_t m = 0; m < length; m += 8) {
        for (std::size_t lane = 0; lane < 8; ++lane) lanes[lane] += first[m + lane] * second[m + lane];
      }
      // Float additions do not associate, so this order of folding the lanes is part of the
      // result's bits.
      const double sum =
          ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
      int64_t count = 0;
      for (std::size_t word = 0; word < chunk.word_ct; ++word)
        count += std::popcount(chunk.first_counted[i][word] & chunk.second_counted[j][word]);
      const auto n = static_cast<double>(count);
      const std::size_t k = i * totals.stride + j;
      // Added to, not set: a caller that starts from zeros can pass the same totals chunk after
      // chunk.
      totals.sum[k] += sum;
      totals.square_sum[k] += sum * sum;
      totals.cross_sum[k] += sum * n;
      totals.count_square_sum[k] += n * n;
      totals.counted_ct[k] += count;
    }
  }
}

}  // namespace kin::kinstate::score_kernel
