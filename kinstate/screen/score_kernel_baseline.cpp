// The score sums for any x86-64: one marker at a time, in double.
#include <bit>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/screen/score_kernel.hpp"

namespace kin::kinstate::score_kernel {

ScoreSums sums_baseline(std::span<const float> u, std::span<const float> v, std::span<const uint64_t> counted,
                        std::span<const uint64_t> words) {
  ScoreSums sums;
  const std::size_t marker_ct = u.size();
  for (std::size_t word_idx = 0; word_idx < words.size(); ++word_idx) {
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
  return sums;
}

}  // namespace kin::kinstate::score_kernel
