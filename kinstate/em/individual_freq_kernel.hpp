// The layout that the EM kernels of individual frequencies read: one pair's
// kept markers sorted by the class of the pair's genotypes, each class with
// the few numbers per marker that its state probabilities are products of.
//
// With a frequency per individual no two markers share their probabilities,
// so the pair's markers cannot be merged into a few groups as under shared
// frequencies (em_fast_kernel.hpp); what the genotypes still decide is which
// states can give them, and how. By class of the ordered pair (first,
// second), with p1, q1 the first's frequencies, p2, q2 the second's and pm,
// qm their means, each class's terms per marker and the probabilities that
// they make (every other state gives the class 0):
//   same homozygotes (0,0), (2,2): am, a1, a2 = qm, q1, q2 or pm, p1, p2
//       P1 = am, P2 = a1·a2, P3 = am·a2, P4 = a1·a2·a2, P5 = am·a1,
//       P6 = a2·a1·a1, P7 = am·am, P8 = am·a1·a2, P9 = a1·a1·a2·a2
//   opposite homozygotes (0,2), (2,0): x, y = q1, p2 or p1, q2
//       P2 = x·y, P4 = x·y·y, P6 = x·y·x, P9 = x·y·x·y
//   first homozygous (0,1), (2,1): f, z, x, t = p2, qm, q1, 2·q1·q2 or
//       q2, pm, p1, 2·p1·p2
//       P3 = f·z, P4 = f·t, P8 = f·z·x, P9 = f·t·x
//   second homozygous (1,0), (1,2): f, z, x, t = p1, qm, q2, 2·q1·q2 or
//       q1, pm, p2, 2·p1·p2
//       P5 = f·z, P6 = f·t, P8 = f·z·x, P9 = f·t·x
//   both heterozygous (1,1): P7, P8, P9 themselves
// The kernels use the factors: a class's L shares a factor (x·y, f) that
// cancels from every Pk / L, and the same homozygotes' nine products come
// from three numbers, so that a pair's table takes a third of the memory of
// nine probabilities per marker and a marker fewer loads and
// multiplications.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kinstate/em/state_prob.hpp"

namespace kin::kinstate::individual_freq {

enum GenotypeClass : uint8_t {
  kSameHom = 0,
  kOppositeHom,
  kFirstHom,
  kSecondHom,
  kBothHet,
  kGenotypeClassCt,
};

// The class of the ordered pair at index 3 · first + second; the pairs of
// index above 4 are each class's second pair.
inline constexpr std::array<GenotypeClass, 9> kClassOfPair = {kSameHom,  kFirstHom, kOppositeHom,
                                                              kSecondHom, kBothHet, kSecondHom,
                                                              kOppositeHom, kFirstHom, kSameHom};
// Terms per marker, by class.
inline constexpr std::array<std::size_t, kGenotypeClassCt> kTermCt = {3, 2, 4, 4, 3};

// One class's markers: terms[j][i] is term j of marker i, for i below
// marker_ct (the terms of a class that has fewer than four are empty).
struct ClassTerms {
  std::array<std::span<const double>, 4> terms;
  std::size_t marker_ct = 0;
};

struct PairTerms {
  std::array<ClassTerms, kGenotypeClassCt> classes;
};

// The nine state probabilities of marker marker_idx of a class, from its
// terms as listed above.
inline std::array<double, kStateCt> state_probs_of(const ClassTerms& terms, GenotypeClass genotype_class,
                                                   std::size_t marker_idx) {
  auto t = [&](std::size_t j) { return terms.terms[j][marker_idx]; };
  switch (genotype_class) {
    case kSameHom: {
      const double am = t(0);
      const double a1 = t(1);
      const double a2 = t(2);
      return {am, a1 * a2, am * a2, a1 * a2 * a2, am * a1, a2 * a1 * a1, am * am, am * a1 * a2, a1 * a1 * a2 * a2};
    }
    case kOppositeHom: {
      const double xy = t(0) * t(1);
      return {0, xy, 0, xy * t(1), 0, xy * t(0), 0, 0, xy * xy};
    }
    case kFirstHom:
      return {0, 0, t(0) * t(1), t(0) * t(3), 0, 0, 0, t(0) * t(1) * t(2), t(0) * t(3) * t(2)};
    case kSecondHom:
      return {0, 0, 0, 0, t(0) * t(1), t(0) * t(3), 0, t(0) * t(1) * t(2), t(0) * t(3) * t(2)};
    default:
      return {0, 0, 0, 0, 0, 0, t(0), t(1), t(2)};
  }
}

// The plain twins of every kernel: each marker's nine probabilities from
// state_probs_of, L = d1·P1 + ... + d9·P9 in state order, then
// sums[k] += Pk / L (PairLikelihood::state_sums), class by class.
void pair_sums_plain(const PairTerms& terms, const std::array<double, kStateCt>& d,
                     std::array<double, kStateCt>& sums);
// Σ log L, std::log on each marker; -inf when d makes a marker impossible.
double pair_loglik_plain(const PairTerms& terms, const std::array<double, kStateCt>& d);

// For Newton's method: g = Σ P / L (the state sums) and h the lower
// triangle of Σ P Pᵀ / L² (the negated Hessian of the log-likelihood),
// h[k·(k+1)/2 + j] for j <= k, at d; by build, and the plain twin.
using PairNewtonFn = void (*)(const PairTerms& terms, const std::array<double, kStateCt>& d,
                              std::array<double, kStateCt>& g, std::array<double, 45>& h);
void pair_newton_plain(const PairTerms& terms, const std::array<double, kStateCt>& d,
                       std::array<double, kStateCt>& g, std::array<double, 45>& h);
void pair_newton_avx2(const PairTerms& terms, const std::array<double, kStateCt>& d,
                      std::array<double, kStateCt>& g, std::array<double, 45>& h);
void pair_newton_baseline(const PairTerms& terms, const std::array<double, kStateCt>& d,
                          std::array<double, kStateCt>& g, std::array<double, 45>& h);

}  // namespace kin::kinstate::individual_freq
