// The layout that the EM kernels of individual frequencies read: one pair's
// nine state probabilities at each of its kept markers, with the markers
// sorted by the class of the pair's genotypes.
//
// With a frequency per individual no two markers share their probabilities,
// so the pair's markers cannot be merged into a few groups as under shared
// frequencies (em_fast_kernel.hpp); what the genotypes still decide is which
// states can give them. By class of the ordered pair (first, second):
//   same homozygotes      (0,0), (2,2)   all nine states
//   opposite homozygotes  (0,2), (2,0)   states 2, 4, 6, 9
//   first homozygous      (0,1), (2,1)   states 3, 4, 8, 9
//   second homozygous     (1,0), (1,2)   states 5, 6, 8, 9
//   both heterozygous     (1,1)          states 7, 8, 9
// and a class's other states give 0 at each of its markers, which the fast
// kernels never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// The class of the ordered pair at index 3 · first + second.
inline constexpr std::array<GenotypeClass, 9> kClassOfPair = {kSameHom,  kFirstHom, kOppositeHom,
                                                              kSecondHom, kBothHet, kSecondHom,
                                                              kOppositeHom, kFirstHom, kSameHom};

// The states (from 0) that can give a class's genotypes.
inline constexpr std::array<std::size_t, 9> kSameHomStates = {0, 1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr std::array<std::size_t, 4> kOppositeHomStates = {1, 3, 5, 8};
inline constexpr std::array<std::size_t, 4> kFirstHomStates = {2, 3, 7, 8};
inline constexpr std::array<std::size_t, 4> kSecondHomStates = {4, 5, 7, 8};
inline constexpr std::array<std::size_t, 3> kBothHetStates = {6, 7, 8};

// columns[k][i] is the probability of kept marker i under state k + 1, all
// nine columns written for every marker (zeros included), so that the nine
// columns are also the state vectors of em.hpp over marker_ct() markers.
// The fast kernels take the markers of class c at [class_begin[c],
// class_begin[c + 1]) and read only that class's states; the plain twin
// reads every column of every marker and does not care how they are sorted.
// Every marker's likelihood is positive at any d inside the simplex when
// its frequencies lie strictly between 0 and 1 (state 9 gives it a positive
// probability), which is what the engine keeps.
struct PairStateProbs {
  std::array<std::vector<double>, kStateCt> columns;
  std::array<std::size_t, kGenotypeClassCt + 1> class_begin{};

  std::size_t marker_ct() const noexcept { return class_begin[kGenotypeClassCt]; }
};

// The plain twin of every kernel: for each marker in order,
// L = d1·P1 + ... + d9·P9 summed in state order, then sums[k] += Pk / L
// (PairLikelihood::state_sums), the arithmetic of em_estimate_converged.
void pair_sums_plain(const PairStateProbs& probs, const std::array<double, kStateCt>& d,
                     std::array<double, kStateCt>& sums);
// Σ log L over the markers in order, std::log on each; -inf when d makes a
// marker impossible.
double pair_loglik_plain(const PairStateProbs& probs, const std::array<double, kStateCt>& d);

}  // namespace kin::kinstate::individual_freq
