// The EM kernels of individual frequencies, written once and compiled twice:
// by individual_freq_baseline.cpp for plain x86-64 (each four-lane vector
// two SSE2 halves) and by individual_freq_avx2.cpp with AVX2 and FMA.
// Everything here has internal linkage, so each file keeps its own build.
//
// Layout and preconditions: PairStateProbs (individual_freq_kernel.hpp),
// markers sorted by class; a class's markers need not start at a multiple
// of four (the loads are unaligned) and the last few of a class go through a
// scalar tail. Per marker the kernels read only the states that can give
// its class, so a marker costs 3 to 9 multiply-adds and one division for
// the sums, and 3 to 9 multiply-adds and one multiplication for the
// log-likelihood.
#pragma once

#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kinstate/em/individual_freq_kernel.hpp"

namespace kin::kinstate::individual_freq {
namespace {

typedef double Vec4 __attribute__((vector_size(32)));
typedef uint64_t Bits4 __attribute__((vector_size(32)));
typedef int64_t Mask4 __attribute__((vector_size(32)));

using Nine = std::array<double, kStateCt>;

inline void load4(Vec4& to, const double* from) { std::memcpy(&to, from, sizeof to); }
inline double lane_sum(const Vec4& value) { return (value[0] + value[1]) + (value[2] + value[3]); }

// One class's columns and coefficients, in its state order.
template <std::size_t N>
struct ClassView {
  std::array<const double*, N> columns;
  std::array<double, N> d;
  std::size_t begin;
  std::size_t end;
};

template <std::size_t N>
ClassView<N> view(const PairStateProbs& probs, GenotypeClass genotype_class, const std::array<std::size_t, N>& states,
                  const Nine& d) {
  ClassView<N> v;
  for (std::size_t s = 0; s < N; ++s) {
    v.columns[s] = probs.columns[states[s]].data();
    v.d[s] = d[states[s]];
  }
  v.begin = probs.class_begin[genotype_class];
  v.end = probs.class_begin[genotype_class + 1];
  return v;
}

// L of four markers, summed as a tree of pairs rather than in state order:
// the loop's speed is bound by how many markers are in flight, and the
// chain of nine dependent multiply-adds of the same homozygotes' L kept
// too few of them (three times as slow as this). Vectors go by reference
// only, which keeps the calling convention out of the baseline build's way.
template <std::size_t N>
inline void likelihood4(const ClassView<N>& v, std::size_t marker_idx, Vec4 (&x)[N], Vec4& l) {
  constexpr std::size_t kPartCt = (N + 1) / 2;
#pragma GCC unroll 9
  for (std::size_t s = 0; s < N; ++s) load4(x[s], v.columns[s] + marker_idx);
  Vec4 part[kPartCt];
#pragma GCC unroll 5
  for (std::size_t j = 0; j < kPartCt; ++j) {
    part[j] = v.d[2 * j] * x[2 * j];
    if (2 * j + 1 < N) part[j] += v.d[2 * j + 1] * x[2 * j + 1];
  }
#pragma GCC unroll 3
  for (std::size_t width = 1; width < kPartCt; width *= 2) {
#pragma GCC unroll 5
    for (std::size_t j = 0; j + width < kPartCt; j += 2 * width) part[j] += part[j + width];
  }
  l = part[0];
}

template <std::size_t N>
inline double likelihood1(const ClassView<N>& v, std::size_t marker_idx) {
  double l = v.d[0] * v.columns[0][marker_idx];
  for (std::size_t s = 1; s < N; ++s) l += v.d[s] * v.columns[s][marker_idx];
  return l;
}

// Adds the class's Pk / L to sums[k] for its states. One division per
// marker, then a multiplication per state: Pk · (1 / L) is within an ulp or
// two of Pk / L.
template <std::size_t N>
void add_class_sums(const ClassView<N>& v, const std::array<std::size_t, N>& states, Nine& sums) {
  Vec4 acc[N] = {};
  std::size_t m = v.begin;
  for (; m + 4 <= v.end; m += 4) {
    Vec4 x[N];
    Vec4 l;
    likelihood4(v, m, x, l);
    const Vec4 r = 1.0 / l;
#pragma GCC unroll 9
    for (std::size_t s = 0; s < N; ++s) acc[s] += x[s] * r;
  }
  std::array<double, N> tail{};
  for (; m < v.end; ++m) {
    const double r = 1.0 / likelihood1(v, m);
    for (std::size_t s = 0; s < N; ++s) tail[s] += v.columns[s][m] * r;
  }
  for (std::size_t s = 0; s < N; ++s) sums[states[s]] += lane_sum(acc[s]) + tail[s];
}

// Adds the class's Σ log L to total. log of a product rather than a sum of
// logarithms: each lane multiplies its markers' L into a running product
// whose exponent is moved out into an integer after every step, so the
// product stays in [DBL_MIN, 2) and only four logarithms are taken per
// class. A lane whose L is not positive, normal and finite (an impossible
// marker, a NaN) sends the class through std::log, marker by marker, so that
// it gives what the plain sum gives: -inf, NaN.
template <std::size_t N>
void add_class_loglik(const ClassView<N>& v, double& total) {
  constexpr uint64_t kMantissaBits = 0x000fffffffffffffULL;
  constexpr uint64_t kOneBits = 0x3ff0000000000000ULL;
  constexpr double kLn2 = 0x1.62e42fefa39efp-1;
  Vec4 product = {1.0, 1.0, 1.0, 1.0};
  Mask4 exponent = {};
  Mask4 odd = {};
  std::size_t m = v.begin;
  for (; m + 4 <= v.end; m += 4) {
    Vec4 x[N];
    Vec4 l;
    likelihood4(v, m, x, l);
    odd |= ~((l >= DBL_MIN) & (l <= DBL_MAX));
    product *= l;
    Bits4 bits;
    std::memcpy(&bits, &product, sizeof bits);
    exponent += reinterpret_cast<Mask4>(bits >> 52) - 1023;
    bits = (bits & kMantissaBits) | kOneBits;
    std::memcpy(&product, &bits, sizeof product);
  }
  if ((odd[0] | odd[1] | odd[2] | odd[3]) != 0) {
    double sum = 0.0;
    for (std::size_t marker_idx = v.begin; marker_idx < v.end; ++marker_idx) sum += std::log(likelihood1(v, marker_idx));
    total += sum;
    return;
  }
  double sum = 0.0;
  for (std::size_t lane = 0; lane < 4; ++lane)
    sum += static_cast<double>(exponent[lane]) * kLn2 + std::log(product[lane]);
  for (; m < v.end; ++m) sum += std::log(likelihood1(v, m));
  total += sum;
}

void vector_pair_sums(const PairStateProbs& probs, const Nine& d, Nine& sums) {
  sums = {};
  add_class_sums(view(probs, kSameHom, kSameHomStates, d), kSameHomStates, sums);
  add_class_sums(view(probs, kOppositeHom, kOppositeHomStates, d), kOppositeHomStates, sums);
  add_class_sums(view(probs, kFirstHom, kFirstHomStates, d), kFirstHomStates, sums);
  add_class_sums(view(probs, kSecondHom, kSecondHomStates, d), kSecondHomStates, sums);
  add_class_sums(view(probs, kBothHet, kBothHetStates, d), kBothHetStates, sums);
}

double vector_pair_loglik(const PairStateProbs& probs, const Nine& d) {
  double total = 0.0;
  add_class_loglik(view(probs, kSameHom, kSameHomStates, d), total);
  add_class_loglik(view(probs, kOppositeHom, kOppositeHomStates, d), total);
  add_class_loglik(view(probs, kFirstHom, kFirstHomStates, d), total);
  add_class_loglik(view(probs, kSecondHom, kSecondHomStates, d), total);
  add_class_loglik(view(probs, kBothHet, kBothHetStates, d), total);
  return total;
}

}  // namespace
}  // namespace kin::kinstate::individual_freq
