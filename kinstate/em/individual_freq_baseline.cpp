// The EM kernels of individual frequencies for any x86-64 CPU, and their
// plain twins.
#include <cmath>

#include "kinstate/em/individual_freq_kernel.hpp"
#include "kinstate/em/individual_freq_vector_internal.hpp"
#include "kinstate/kernels/kernel_levels.hpp"

namespace kin::kinstate {
namespace individual_freq {

void pair_sums_plain(const PairStateProbs& probs, const std::array<double, kStateCt>& d,
                     std::array<double, kStateCt>& sums) {
  sums = {};
  const std::size_t marker_ct = probs.marker_ct();
  for (std::size_t m = 0; m < marker_ct; ++m) {
    double likelihood = d[0] * probs.columns[0][m];
    for (std::size_t k = 1; k < kStateCt; ++k) likelihood += d[k] * probs.columns[k][m];
    for (std::size_t k = 0; k < kStateCt; ++k) sums[k] += probs.columns[k][m] / likelihood;
  }
}

double pair_loglik_plain(const PairStateProbs& probs, const std::array<double, kStateCt>& d) {
  double sum = 0.0;
  const std::size_t marker_ct = probs.marker_ct();
  for (std::size_t m = 0; m < marker_ct; ++m) {
    double likelihood = d[0] * probs.columns[0][m];
    for (std::size_t k = 1; k < kStateCt; ++k) likelihood += d[k] * probs.columns[k][m];
    sum += std::log(likelihood);
  }
  return sum;
}

}  // namespace individual_freq

namespace em_fast {

void pair_sums_baseline(const individual_freq::PairStateProbs& probs, const std::array<double, 9>& d,
                        std::array<double, 9>& sums) {
  individual_freq::vector_pair_sums(probs, d, sums);
}

double pair_loglik_baseline(const individual_freq::PairStateProbs& probs, const std::array<double, 9>& d) {
  return individual_freq::vector_pair_loglik(probs, d);
}

}  // namespace em_fast
}  // namespace kin::kinstate
