// The EM kernels of individual frequencies for CPUs with AVX2 and FMA. This
// file alone is built with -mavx2 -mfma -ffp-contract=fast (see
// CMakeLists.txt); the kernel table offers it only after checking the CPU.
#include "kinstate/em/individual_freq_vector_internal.hpp"
#include "kinstate/kernels/kernel_levels.hpp"

namespace kin::kinstate::em_fast {

void pair_sums_avx2(const individual_freq::PairTerms& terms, const std::array<double, 9>& d,
                    std::array<double, 9>& sums) {
  individual_freq::vector_pair_sums(terms, d, sums);
}

double pair_loglik_avx2(const individual_freq::PairTerms& terms, const std::array<double, 9>& d) {
  return individual_freq::vector_pair_loglik(terms, d);
}

}  // namespace kin::kinstate::em_fast

namespace kin::kinstate::individual_freq {

void pair_newton_avx2(const PairTerms& terms, const std::array<double, kStateCt>& d, std::array<double, kStateCt>& g,
                      std::array<double, 45>& h) {
  vector_pair_newton(terms, d, g, h);
}

}  // namespace kin::kinstate::individual_freq
