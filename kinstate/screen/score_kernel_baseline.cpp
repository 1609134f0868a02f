// The score sums for any x86-64: one marker at a time, in double.
#include <algorithm>
#include <bit>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/screen/score_kernel.hpp"

namespace kin::kinstate::score_kernel {

void sums_baseline(std::span<const float> u, std::span<const float> v, std::span<const uint64_t> counted,
                   std::span<const uint64_t> words, std::span<const std::size_t> chunk_words,
                   std::span<ScoreSums> chunks) {
  const std::size_t marker_ct = u.size();
  for (std::size_t chunk_idx = 0; chunk_idx < chunks.size(); ++chunk_idx) {
    ScoreSums sums;
    for (std::size_t word_idx = chunk_words[chunk_idx]; word_idx < chunk_words[chunk_idx + 1]; ++word_idx) {
      const uint64_t word = words[word_idx];
      sums.counted_ct += std::popcount(counted_and_typed(counted[word_idx], word));
      const std::size_t begin = word_idx * 32;
      const std::size_t lane_ct = std::min<std::size_t>(32, marker_ct - begin);
      for (std::size_t lane = 0; lane < lane_ct; ++lane) {
        const auto code = static_cast<uint32_t>(word >> (2 * lane)) & 3u;
        if (code == 3) continue;
        sums.sum += static_cast<double>(u[begin + lane]) + static_cast<double>(code) * v[begin + lane];
      }
    }
    chunks[chunk_idx] = sums;
  }
}

}  // namespace kin::kinstate::score_kernel
