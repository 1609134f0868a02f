// The EM kernels of individual frequencies, written once and compiled twice:
// by individual_freq_baseline.cpp for plain x86-64 (each four-lane vector
// two SSE2 halves) and by individual_freq_avx2.cpp with AVX2 and FMA.
// Everything here has internal linkage, so each file keeps its own build.
//
// Layout and preconditions: PairTerms (individual_freq_kernel.hpp); a
// class's last marker_ct % 4 markers go through a scalar tail, the loads are
// unaligned. Per marker and state sums pass, one division and (by class)
// 19, 5, 8, 8 or 8 multiplications and additions; the log-likelihood
// multiplies L into a running product in place of a logarithm per marker.
// A d that makes a marker impossible (L = 0) gives a state sum that is not
// finite, as the plain twin does, though not in the same states.
// Tried: the nine probabilities written out per marker (and a tree sum of
// L over them) ran at about the speed of these kernels on AVX2, with three
// times the memory; unrolling the loops by two gained nothing; without any
// division the sums run only 14% faster, so a refined reciprocal in place of
// the division (em_fast_avx2.cpp) cannot gain much more.
// Tried: the terms in float (half the table, converted on load): 10% slower,
// the pass is bound by the FP pipes, not the loads; the sums in float (eight
// lanes, block sums in double): 1.8x faster a pass, but even with the blocks'
// common bias scaled out the gradient's 1e-9 error swamps the tiny second
// differences that SQUAREM's step length takes in the slow phase, and fits
// stop up to 1e-6 short of the maximum's log-likelihood.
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

// Each class: reduced(...) gives the marker's L with its common factor
// cancelled (the value that r = 1 / it divides), likelihood(...) the full L,
// add(...) the class's Pk · r to its accumulators. One template serves
// vectors (Vec4) and scalars (the tail). Terms and accumulators are named
// variables, never arrays: GCC keeps an array of vectors on the stack, and
// its zeroing in two halves then stalls every load of it (five times as
// slow). Vectors go by reference only, which keeps the calling convention
// out of the baseline build's way.

// Same homozygotes: L = am·(d1 + d7·am + d3·a2 + d5·a1 + d8·a1a2) +
// a1a2·(d2 + d4·a2 + d6·a1 + d9·a1a2), and with ra = am·r, rb = a1a2·r the
// sums are ra, ra·a2, ra·a1, ra·am, ra·a1a2 and rb, rb·a2, rb·a1, rb·a1a2.
template <class V>
inline void same_hom_likelihood(const Nine& d, const V& am, const V& a1, const V& a2, V& l) {
  const V a12 = a1 * a2;
  const V u = (d[0] + d[6] * am) + (d[2] * a2 + (d[4] * a1 + d[7] * a12));
  const V w = (d[1] + d[3] * a2) + (d[5] * a1 + d[8] * a12);
  l = am * u + a12 * w;
}

void add_same_hom_sums(const ClassTerms& terms, const Nine& d, Nine& sums) {
  const double* am_col = terms.terms[0].data();
  const double* a1_col = terms.terms[1].data();
  const double* a2_col = terms.terms[2].data();
  Vec4 s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {}, s6 = {}, s7 = {}, s8 = {};
  std::size_t m = 0;
  for (; m + 4 <= terms.marker_ct; m += 4) {
    Vec4 am, a1, a2, l;
    load4(am, am_col + m);
    load4(a1, a1_col + m);
    load4(a2, a2_col + m);
    same_hom_likelihood(d, am, a1, a2, l);
    const Vec4 r = 1.0 / l;
    const Vec4 a12 = a1 * a2;
    const Vec4 ra = am * r;
    const Vec4 rb = a12 * r;
    s0 += ra;
    s2 += ra * a2;
    s4 += ra * a1;
    s6 += ra * am;
    s7 += ra * a12;
    s1 += rb;
    s3 += rb * a2;
    s5 += rb * a1;
    s8 += rb * a12;
  }
  Nine tail{};
  for (; m < terms.marker_ct; ++m) {
    const double am = am_col[m];
    const double a1 = a1_col[m];
    const double a2 = a2_col[m];
    double l;
    same_hom_likelihood(d, am, a1, a2, l);
    const double a12 = a1 * a2;
    const double ra = am / l;
    const double rb = a12 / l;
    tail[0] += ra;
    tail[2] += ra * a2;
    tail[4] += ra * a1;
    tail[6] += ra * am;
    tail[7] += ra * a12;
    tail[1] += rb;
    tail[3] += rb * a2;
    tail[5] += rb * a1;
    tail[8] += rb * a12;
  }
  sums[0] += lane_sum(s0) + tail[0];
  sums[1] += lane_sum(s1) + tail[1];
  sums[2] += lane_sum(s2) + tail[2];
  sums[3] += lane_sum(s3) + tail[3];
  sums[4] += lane_sum(s4) + tail[4];
  sums[5] += lane_sum(s5) + tail[5];
  sums[6] += lane_sum(s6) + tail[6];
  sums[7] += lane_sum(s7) + tail[7];
  sums[8] += lane_sum(s8) + tail[8];
}

// Opposite homozygotes: L = xy·v with v = d2 + d4·y + d6·x + d9·xy; the
// sums are 1 / v, y / v, x / v, xy / v.
template <class V>
inline void opposite_hom_reduced(const Nine& d, const V& x, const V& y, V& v) {
  v = (d[1] + d[3] * y) + (d[5] * x + d[8] * (x * y));
}

// One homozygous, one heterozygous: L = f·v with v = z·(dA + dC·x) +
// t·(dB + dD·x), for the states A, B, C, D of the class (3, 4, 8, 9 or 5,
// 6, 8, 9); the sums are z / v, t / v, z·x / v, t·x / v.
template <class V>
inline void one_hom_reduced(double d_a, double d_b, const Nine& d, const V& z, const V& x, const V& t, V& v) {
  v = z * (d_a + d[7] * x) + t * (d_b + d[8] * x);
}

// Both heterozygous: L = d7·P7 + d8·P8 + d9·P9.
template <class V>
inline void both_het_likelihood(const Nine& d, const V& p7, const V& p8, const V& p9, V& l) {
  l = (d[6] * p7 + d[7] * p8) + d[8] * p9;
}

// The three classes of four sums: c0..c2 the columns that the sums'
// numerators are made of (n0..n3 as below), reduced(c0, c1, c2, v) the
// reduced L. Numerators: opposite 1, y, x, xy (c0 = x, c1 = y); one
// homozygous z, t, z·x, t·x (c0 = z, c1 = x, c2 = t).
template <bool kOpposite>
void add_four_sums(const ClassTerms& terms, const Nine& d, std::size_t a, std::size_t b, std::size_t c,
                   std::size_t e, Nine& sums) {
  const double* c0_col = terms.terms[kOpposite ? 0 : 1].data();
  const double* c1_col = terms.terms[kOpposite ? 1 : 2].data();
  const double* c2_col = terms.terms[kOpposite ? 1 : 3].data();
  const double d_a = d[a];
  const double d_b = d[b];
  Vec4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  std::size_t m = 0;
  for (; m + 4 <= terms.marker_ct; m += 4) {
    Vec4 c0, c1, c2, v;
    load4(c0, c0_col + m);
    load4(c1, c1_col + m);
    if constexpr (kOpposite) {
      opposite_hom_reduced(d, c0, c1, v);
      const Vec4 r = 1.0 / v;
      s0 += r;
      s1 += r * c1;
      s2 += r * c0;
      s3 += r * (c0 * c1);
    } else {
      load4(c2, c2_col + m);
      one_hom_reduced(d_a, d_b, d, c0, c1, c2, v);
      const Vec4 r = 1.0 / v;
      const Vec4 rz = c0 * r;
      const Vec4 rt = c2 * r;
      s0 += rz;
      s1 += rt;
      s2 += rz * c1;
      s3 += rt * c1;
    }
  }
  double tail[4] = {};
  for (; m < terms.marker_ct; ++m) {
    const double c0 = c0_col[m];
    const double c1 = c1_col[m];
    double v;
    if constexpr (kOpposite) {
      opposite_hom_reduced(d, c0, c1, v);
      const double r = 1.0 / v;
      tail[0] += r;
      tail[1] += r * c1;
      tail[2] += r * c0;
      tail[3] += r * (c0 * c1);
    } else {
      const double c2 = c2_col[m];
      one_hom_reduced(d_a, d_b, d, c0, c1, c2, v);
      const double rz = c0 / v;
      const double rt = c2 / v;
      tail[0] += rz;
      tail[1] += rt;
      tail[2] += rz * c1;
      tail[3] += rt * c1;
    }
  }
  sums[a] += lane_sum(s0) + tail[0];
  sums[b] += lane_sum(s1) + tail[1];
  sums[c] += lane_sum(s2) + tail[2];
  sums[e] += lane_sum(s3) + tail[3];
}

void add_both_het_sums(const ClassTerms& terms, const Nine& d, Nine& sums) {
  const double* p7_col = terms.terms[0].data();
  const double* p8_col = terms.terms[1].data();
  const double* p9_col = terms.terms[2].data();
  Vec4 s6 = {}, s7 = {}, s8 = {};
  std::size_t m = 0;
  for (; m + 4 <= terms.marker_ct; m += 4) {
    Vec4 p7, p8, p9, l;
    load4(p7, p7_col + m);
    load4(p8, p8_col + m);
    load4(p9, p9_col + m);
    both_het_likelihood(d, p7, p8, p9, l);
    const Vec4 r = 1.0 / l;
    s6 += p7 * r;
    s7 += p8 * r;
    s8 += p9 * r;
  }
  double tail[3] = {};
  for (; m < terms.marker_ct; ++m) {
    double l;
    both_het_likelihood(d, p7_col[m], p8_col[m], p9_col[m], l);
    const double r = 1.0 / l;
    tail[0] += p7_col[m] * r;
    tail[1] += p8_col[m] * r;
    tail[2] += p9_col[m] * r;
  }
  sums[6] += lane_sum(s6) + tail[0];
  sums[7] += lane_sum(s7) + tail[1];
  sums[8] += lane_sum(s8) + tail[2];
}

// A class's full L of four markers (Vec4) or one (double), from its terms
// at marker_idx.
template <class V>
inline void load_term(const ClassTerms& terms, std::size_t j, std::size_t marker_idx, V& to) {
  if constexpr (sizeof(V) == sizeof(double)) {
    to = terms.terms[j][marker_idx];
  } else {
    load4(to, terms.terms[j].data() + marker_idx);
  }
}

template <GenotypeClass kClass, class V>
inline void class_likelihood(const ClassTerms& terms, const Nine& d, std::size_t marker_idx, V& l) {
  V t0, t1, t2;
  load_term(terms, 0, marker_idx, t0);
  load_term(terms, 1, marker_idx, t1);
  if constexpr (kClass == kOppositeHom) {
    V v;
    opposite_hom_reduced(d, t0, t1, v);
    l = t0 * t1 * v;
    return;
  } else {
    load_term(terms, 2, marker_idx, t2);
    if constexpr (kClass == kSameHom) {
      same_hom_likelihood(d, t0, t1, t2, l);
    } else if constexpr (kClass == kBothHet) {
      both_het_likelihood(d, t0, t1, t2, l);
    } else {
      V t3, v;
      load_term(terms, 3, marker_idx, t3);
      one_hom_reduced(kClass == kFirstHom ? d[2] : d[4], kClass == kFirstHom ? d[3] : d[5], d, t1, t2, t3, v);
      l = t0 * v;
    }
  }
}

// Adds the class's Σ log L to total. The log of a product rather than a sum
// of logarithms: each lane multiplies its markers' L into a running product
// whose exponent is moved out into an integer after every step, so the
// product stays in [DBL_MIN, 2) and only four logarithms are taken per
// class (L is at most 1 at a point of the simplex). A lane whose L is not
// positive, normal and finite (an impossible marker, a NaN) sends the class
// through std::log, marker by marker, so that it gives what the plain sum
// gives: -inf, NaN.
template <GenotypeClass kClass>
void add_class_loglik(const ClassTerms& terms, const Nine& d, double& total) {
  constexpr uint64_t kMantissaBits = 0x000fffffffffffffULL;
  constexpr uint64_t kOneBits = 0x3ff0000000000000ULL;
  constexpr double kLn2 = 0x1.62e42fefa39efp-1;
  Vec4 product = {1.0, 1.0, 1.0, 1.0};
  Mask4 exponent = {};
  Mask4 odd = {};
  std::size_t m = 0;
  for (; m + 4 <= terms.marker_ct; m += 4) {
    Vec4 l;
    class_likelihood<kClass>(terms, d, m, l);
    odd |= ~((l >= DBL_MIN) & (l <= DBL_MAX));
    product *= l;
    Bits4 bits;
    std::memcpy(&bits, &product, sizeof bits);
    exponent += reinterpret_cast<Mask4>(bits >> 52) - 1023;
    bits = (bits & kMantissaBits) | kOneBits;
    std::memcpy(&product, &bits, sizeof product);
  }
  auto marker_log = [&](std::size_t marker_idx) {
    double l;
    class_likelihood<kClass>(terms, d, marker_idx, l);
    return std::log(l);
  };
  double sum = 0.0;
  if ((odd[0] | odd[1] | odd[2] | odd[3]) != 0) {
    for (std::size_t marker_idx = 0; marker_idx < terms.marker_ct; ++marker_idx) sum += marker_log(marker_idx);
    total += sum;
    return;
  }
  for (std::size_t lane = 0; lane < 4; ++lane)
    sum += static_cast<double>(exponent[lane]) * kLn2 + std::log(product[lane]);
  for (; m < terms.marker_ct; ++m) sum += marker_log(m);
  total += sum;
}

// ---- The Newton pass ------------------------------------------------------
// g = Σ P / L and the packed lower triangle of Σ P Pᵀ / L² over the states
// that can give each class (individual_freq_kernel.hpp), four markers a
// vector, the class's last marker_ct % 4 in the scalar tail.

template <GenotypeClass kClass>
struct ClassStates;
template <>
struct ClassStates<kSameHom> {
  static constexpr std::array<std::size_t, 9> kStates = {0, 1, 2, 3, 4, 5, 6, 7, 8};
};
template <>
struct ClassStates<kOppositeHom> {
  static constexpr std::array<std::size_t, 4> kStates = {1, 3, 5, 8};
};
template <>
struct ClassStates<kFirstHom> {
  static constexpr std::array<std::size_t, 4> kStates = {2, 3, 7, 8};
};
template <>
struct ClassStates<kSecondHom> {
  static constexpr std::array<std::size_t, 4> kStates = {4, 5, 7, 8};
};
template <>
struct ClassStates<kBothHet> {
  static constexpr std::array<std::size_t, 3> kStates = {6, 7, 8};
};

// The class's nonzero probabilities of four markers (V = Vec4) or one, in
// the order of ClassStates.
template <GenotypeClass kClass, class V, std::size_t N>
inline void class_probs(const ClassTerms& terms, std::size_t marker_idx, std::array<V, N>& p) {
  V t0, t1, t2, t3;
  load_term(terms, 0, marker_idx, t0);
  load_term(terms, 1, marker_idx, t1);
  if constexpr (kClass == kOppositeHom) {
    const V xy = t0 * t1;
    p = {xy, xy * t1, xy * t0, xy * xy};
  } else {
    load_term(terms, 2, marker_idx, t2);
    if constexpr (kClass == kSameHom) {
      const V a12 = t1 * t2;
      p = {t0, a12, t0 * t2, a12 * t2, t0 * t1, a12 * t1, t0 * t0, t0 * a12, a12 * a12};
    } else if constexpr (kClass == kBothHet) {
      p = {t0, t1, t2};
    } else {
      load_term(terms, 3, marker_idx, t3);
      const V fz = t0 * t1;
      const V ft = t0 * t3;
      p = {fz, ft, fz * t2, ft * t2};
    }
  }
}

template <GenotypeClass kClass>
void add_class_newton(const ClassTerms& terms, const Nine& d, Nine& g, std::array<double, 45>& h) {
  constexpr auto kStates = ClassStates<kClass>::kStates;
  constexpr std::size_t kN = kStates.size();
  constexpr std::size_t kPairs = kN * (kN + 1) / 2;
  std::array<Vec4, kN> g_acc{};
  std::array<Vec4, kPairs> h_acc{};
  std::size_t m = 0;
  for (; m + 4 <= terms.marker_ct; m += 4) {
    std::array<Vec4, kN> p;
    class_probs<kClass>(terms, m, p);
    Vec4 l = d[kStates[0]] * p[0];
#pragma GCC unroll 9
    for (std::size_t i = 1; i < kN; ++i) l += d[kStates[i]] * p[i];
    const Vec4 r = 1.0 / l;
#pragma GCC unroll 9
    for (std::size_t i = 0; i < kN; ++i) p[i] *= r;
    std::size_t pair_idx = 0;
#pragma GCC unroll 9
    for (std::size_t i = 0; i < kN; ++i) {
      g_acc[i] += p[i];
#pragma GCC unroll 9
      for (std::size_t j = 0; j <= i; ++j) h_acc[pair_idx++] += p[i] * p[j];
    }
  }
  std::array<double, kN> g_tail{};
  std::array<double, kPairs> h_tail{};
  for (; m < terms.marker_ct; ++m) {
    std::array<double, kN> p;
    class_probs<kClass>(terms, m, p);
    double l = d[kStates[0]] * p[0];
    for (std::size_t i = 1; i < kN; ++i) l += d[kStates[i]] * p[i];
    for (std::size_t i = 0; i < kN; ++i) p[i] /= l;
    std::size_t pair_idx = 0;
    for (std::size_t i = 0; i < kN; ++i) {
      g_tail[i] += p[i];
      for (std::size_t j = 0; j <= i; ++j) h_tail[pair_idx++] += p[i] * p[j];
    }
  }
  std::size_t pair_idx = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    g[kStates[i]] += lane_sum(g_acc[i]) + g_tail[i];
    for (std::size_t j = 0; j <= i; ++j, ++pair_idx) {
      const std::size_t a = kStates[i];
      const std::size_t b = kStates[j];
      h[a * (a + 1) / 2 + b] += lane_sum(h_acc[pair_idx]) + h_tail[pair_idx];
    }
  }
}

void vector_pair_newton(const PairTerms& terms, const Nine& d, Nine& g, std::array<double, 45>& h) {
  g = {};
  h = {};
  add_class_newton<kSameHom>(terms.classes[kSameHom], d, g, h);
  add_class_newton<kOppositeHom>(terms.classes[kOppositeHom], d, g, h);
  add_class_newton<kFirstHom>(terms.classes[kFirstHom], d, g, h);
  add_class_newton<kSecondHom>(terms.classes[kSecondHom], d, g, h);
  add_class_newton<kBothHet>(terms.classes[kBothHet], d, g, h);
}

void vector_pair_sums(const PairTerms& terms, const Nine& d, Nine& sums) {
  sums = {};
  add_same_hom_sums(terms.classes[kSameHom], d, sums);
  add_four_sums<true>(terms.classes[kOppositeHom], d, 1, 3, 5, 8, sums);
  add_four_sums<false>(terms.classes[kFirstHom], d, 2, 3, 7, 8, sums);
  add_four_sums<false>(terms.classes[kSecondHom], d, 4, 5, 7, 8, sums);
  add_both_het_sums(terms.classes[kBothHet], d, sums);
}

double vector_pair_loglik(const PairTerms& terms, const Nine& d) {
  double total = 0.0;
  add_class_loglik<kSameHom>(terms.classes[kSameHom], d, total);
  add_class_loglik<kOppositeHom>(terms.classes[kOppositeHom], d, total);
  add_class_loglik<kFirstHom>(terms.classes[kFirstHom], d, total);
  add_class_loglik<kSecondHom>(terms.classes[kSecondHom], d, total);
  add_class_loglik<kBothHet>(terms.classes[kBothHet], d, total);
  return total;
}

}  // namespace
}  // namespace kin::kinstate::individual_freq
