// Newton's method's view of a pair's five genotype-class groups
// (em_fast_kernel.hpp): the groups' curvature and its map to the nine states.
//
// In a group the marker likelihood is factor · poly, poly = Σ_j c_j m_j over
// the group's monomials m_j and c = group_coefs(d), and the factor cancels
// from every P/L and P Pᵀ/L². So the group's part of Σ P Pᵀ / L² is
// Aᵀ H A, with H_ij = Σ w m_i m_j / poly² over its entries and A the linear
// map d -> c (A's columns are group_coefs of the unit vectors), as the state
// sums are Aᵀ times the group sums (state_sums_of).
#pragma once

#include <array>
#include <span>

#include "kinstate/em/em.hpp"
#include "kinstate/em/em_fast_kernel.hpp"
#include "kinstate/em/newton_polish.hpp"

namespace kin::kinstate::em_fast {

// Per group Σ w m_i m_j / poly². On one axis m_i m_j = x^(i + j), so the
// group keeps Σ w x^s / poly² for s = 0 .. 2·degree; the opposite group keeps
// the lower triangle over its monomials (1, y, x, x·y), [i·(i + 1)/2 + j].
struct GroupHessians {
  std::array<double, 7> same_hom{};
  std::array<double, 5> first_hom{};
  std::array<double, 5> second_hom{};
  std::array<double, 10> opposite{};
  std::array<double, 3> het{};
};

// The group sums (as a GroupSumsFn gives them) and the group curvature under
// coefs, by a plain loop over every entry: one division per entry, the rest
// products. Padding entries (w = 0) add nothing.
void group_newton_sums(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums, GroupHessians& h);

// One axis group's curvature Σ w x^s / poly², s = 0 .. 2·degree, over
// weighted points (x[i], w[i]) rather than entries, poly of the degree's
// coefs; h holds 2·degree + 1 values. Degrees 1 to 3.
void point_curvature(int degree, std::span<const double> x, std::span<const double> w, const double* coefs,
                     double* h);

// The opposite group's curvature alone (GroupHessians::opposite), four
// entries at a time: the fast twin of group_newton_sums's, built for AVX2
// with FMA too and chosen when the program loads. The group's length is a
// multiple of four (kGroupPad).
void opposite_curvature(const Group& group, const std::array<double, 4>& coefs, std::array<double, 10>& h);

// The states' curvature Σ P Pᵀ / L² (newton_polish's packed lower triangle)
// from the groups'.
PackedHessian state_hessian_of(const GroupHessians& h);

}  // namespace kin::kinstate::em_fast
