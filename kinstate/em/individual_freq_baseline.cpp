// The EM kernels of individual frequencies for any x86-64 CPU, and their
// plain twins.
#include <cmath>

#include "kinstate/em/individual_freq_kernel.hpp"
#include "kinstate/em/individual_freq_vector_internal.hpp"
#include "kinstate/kernels/kernel_levels.hpp"

namespace kin::kinstate {
namespace individual_freq {
namespace {

// L = d1·P1 + ... + d9·P9 in state order.
double plain_likelihood(const std::array<double, kStateCt>& probs, const std::array<double, kStateCt>& d) {
  double likelihood = d[0] * probs[0];
  for (std::size_t k = 1; k < kStateCt; ++k) likelihood += d[k] * probs[k];
  return likelihood;
}

}  // namespace

void pair_sums_plain(const PairTerms& terms, const std::array<double, kStateCt>& d,
                     std::array<double, kStateCt>& sums) {
  sums = {};
  for (std::size_t c = 0; c < kGenotypeClassCt; ++c) {
    const ClassTerms& class_terms = terms.classes[c];
    for (std::size_t m = 0; m < class_terms.marker_ct; ++m) {
      const std::array<double, kStateCt> probs = state_probs_of(class_terms, static_cast<GenotypeClass>(c), m);
      const double likelihood = plain_likelihood(probs, d);
      for (std::size_t k = 0; k < kStateCt; ++k) sums[k] += probs[k] / likelihood;
    }
  }
}

double pair_loglik_plain(const PairTerms& terms, const std::array<double, kStateCt>& d) {
  double sum = 0.0;
  for (std::size_t c = 0; c < kGenotypeClassCt; ++c) {
    const ClassTerms& class_terms = terms.classes[c];
    for (std::size_t m = 0; m < class_terms.marker_ct; ++m)
      sum += std::log(plain_likelihood(state_probs_of(class_terms, static_cast<GenotypeClass>(c), m), d));
  }
  return sum;
}

void pair_newton_plain(const PairTerms& terms, const std::array<double, kStateCt>& d,
                       std::array<double, kStateCt>& g, std::array<double, 45>& h) {
  g = {};
  h = {};
  for (std::size_t c = 0; c < kGenotypeClassCt; ++c) {
    const ClassTerms& class_terms = terms.classes[c];
    for (std::size_t m = 0; m < class_terms.marker_ct; ++m) {
      const std::array<double, kStateCt> probs = state_probs_of(class_terms, static_cast<GenotypeClass>(c), m);
      const double likelihood = plain_likelihood(probs, d);
      for (std::size_t k = 0; k < kStateCt; ++k) {
        g[k] += probs[k] / likelihood;
        for (std::size_t j = 0; j <= k; ++j) h[k * (k + 1) / 2 + j] += probs[k] * probs[j] / (likelihood * likelihood);
      }
    }
  }
}

void pair_newton_baseline(const PairTerms& terms, const std::array<double, kStateCt>& d,
                          std::array<double, kStateCt>& g, std::array<double, 45>& h) {
  vector_pair_newton(terms, d, g, h);
}

}  // namespace individual_freq

namespace em_fast {

void pair_sums_baseline(const individual_freq::PairTerms& terms, const std::array<double, 9>& d,
                        std::array<double, 9>& sums) {
  individual_freq::vector_pair_sums(terms, d, sums);
}

double pair_loglik_baseline(const individual_freq::PairTerms& terms, const std::array<double, 9>& d) {
  return individual_freq::vector_pair_loglik(terms, d);
}

}  // namespace em_fast
}  // namespace kin::kinstate
