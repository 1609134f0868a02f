#include "kinstate/em/em_group_newton.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "kinstate/em/em_groups.hpp"

// Under ThreadSanitizer a clone's resolver runs before the sanitizer's
// runtime has started, and clang (the fuzzing build) takes no clones of a
// function template: those builds keep the baseline alone (as em_binned.cpp).
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define KIN_NEWTON_CLONES
#else
#define KIN_NEWTON_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

namespace kin::kinstate::em_fast {
namespace {

typedef double Vec4 __attribute__((vector_size(32)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// The sixteen group terms in the order same_hom, first_hom, second_hom,
// opposite, het.
constexpr std::size_t kTermCt = 16;
constexpr std::array<std::size_t, 6> kGroupBegin = {0, 4, 7, 10, 14, 16};
using TermVector = std::array<double, kTermCt>;

TermVector flat_terms(const GroupTerms& terms) {
  TermVector flat{};
  std::size_t term_idx = 0;
  for (const double value : terms.same_hom) flat[term_idx++] = value;
  for (const double value : terms.first_hom) flat[term_idx++] = value;
  for (const double value : terms.second_hom) flat[term_idx++] = value;
  for (const double value : terms.opposite) flat[term_idx++] = value;
  for (const double value : terms.het) flat[term_idx++] = value;
  return flat;
}

// A[t][k]: the map d -> c, taken from group_coefs itself so that the two
// cannot disagree.
std::array<TermVector, kStateCt> term_columns() {
  std::array<TermVector, kStateCt> columns{};
  for (std::size_t k = 0; k < kStateCt; ++k) {
    Coefficients unit{};
    unit[k] = 1.0;
    columns[k] = flat_terms(group_coefs(unit));
  }
  return columns;
}

// One axis group of degree kDegree: Σ w x^j / poly and Σ w x^s / poly².
template <std::size_t kDegree>
void axis_newton_sums(const Group& group, const std::array<double, kDegree + 1>& coefs,
                      std::array<double, kDegree + 1>& sums, std::array<double, 2 * kDegree + 1>& h) {
  sums = {};
  h = {};
  const std::size_t entry_ct = group.x.size();
  for (std::size_t entry_idx = 0; entry_idx < entry_ct; ++entry_idx) {
    const double x = group.x[entry_idx];
    double poly = coefs[kDegree];
    for (std::size_t j = kDegree; j-- > 0;) poly = poly * x + coefs[j];
    const double first = static_cast<double>(group.w[entry_idx]) / poly;
    const double second = first / poly;
    double power = 1.0;
    for (std::size_t s = 0; s <= 2 * kDegree; ++s) {
      if (s <= kDegree) sums[s] += first * power;
      h[s] += second * power;
      power *= x;
    }
  }
}

void opposite_newton_sums(const Group& group, const std::array<double, 4>& coefs, std::array<double, 4>& sums,
                          std::array<double, 10>& h) {
  sums = {};
  h = {};
  const std::size_t entry_ct = group.x.size();
  for (std::size_t entry_idx = 0; entry_idx < entry_ct; ++entry_idx) {
    const double x = group.x[entry_idx];
    const double y = group.y[entry_idx];
    const std::array<double, 4> m = {1.0, y, x, x * y};
    const double poly = coefs[0] + coefs[1] * y + coefs[2] * x + coefs[3] * m[3];
    const double first = static_cast<double>(group.w[entry_idx]) / poly;
    const double second = first / poly;
    for (std::size_t i = 0; i < 4; ++i) {
      sums[i] += first * m[i];
      for (std::size_t j = 0; j <= i; ++j) h[i * (i + 1) / 2 + j] += second * m[i] * m[j];
    }
  }
}

template <std::size_t kDegree>
void point_curvature_of(std::span<const double> x, std::span<const double> w, const double* coefs, double* h) {
  std::array<double, 2 * kDegree + 1> acc{};
  for (std::size_t point_idx = 0; point_idx < x.size(); ++point_idx) {
    double poly = coefs[kDegree];
    for (std::size_t j = kDegree; j-- > 0;) poly = poly * x[point_idx] + coefs[j];
    const double second = w[point_idx] / (poly * poly);
    double power = 1.0;
    for (std::size_t s = 0; s <= 2 * kDegree; ++s) {
      acc[s] += second * power;
      power *= x[point_idx];
    }
  }
  for (std::size_t s = 0; s <= 2 * kDegree; ++s) h[s] = acc[s];
}

}  // namespace

void point_curvature(int degree, std::span<const double> x, std::span<const double> w, const double* coefs,
                     double* h) {
  if (degree == 1) point_curvature_of<1>(x, w, coefs, h);
  if (degree == 2) point_curvature_of<2>(x, w, coefs, h);
  if (degree == 3) point_curvature_of<3>(x, w, coefs, h);
}

// Σ w x^a y^b / poly² in nine accumulators S_ab, then spread over the
// triangle of (1, y, x, x·y): the products m_i m_j repeat x·y.
KIN_NEWTON_CLONES void opposite_curvature(const Group& group, const std::array<double, 4>& coefs,
                                          std::array<double, 10>& h) {
  const std::size_t entry_ct = group.x.size();
  const double* xs = group.x.data();
  const double* ys = group.y.data();
  const int32_t* ws = group.w.data();
  Vec4 s[3][3] = {};
  for (std::size_t entry_idx = 0; entry_idx < entry_ct; entry_idx += 4) {
    Vec4 x;
    Vec4 y;
    Int4 w_int;
    std::memcpy(&x, xs + entry_idx, sizeof x);
    std::memcpy(&y, ys + entry_idx, sizeof y);
    std::memcpy(&w_int, ws + entry_idx, sizeof w_int);
    const Vec4 w = __builtin_convertvector(w_int, Vec4);
    const Vec4 poly = (coefs[0] + coefs[1] * y) + x * (coefs[2] + coefs[3] * y);
    const Vec4 inv = 1.0 / poly;
    const Vec4 r = w * inv * inv;
    Vec4 rx = r;
    for (std::size_t a = 0; a < 3; ++a) {
      s[a][0] += rx;
      const Vec4 rxy = rx * y;
      s[a][1] += rxy;
      s[a][2] += rxy * y;
      rx *= x;
    }
  }
  auto total = [&](std::size_t a, std::size_t b) { return (s[a][b][0] + s[a][b][1]) + (s[a][b][2] + s[a][b][3]); };
  // Monomials (1, y, x, x·y) as powers (a, b) of x and y.
  constexpr std::size_t kXPow[4] = {0, 0, 1, 1};
  constexpr std::size_t kYPow[4] = {0, 1, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j <= i; ++j) h[i * (i + 1) / 2 + j] = total(kXPow[i] + kXPow[j], kYPow[i] + kYPow[j]);
  }
}

void group_newton_sums(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums, GroupHessians& h) {
  axis_newton_sums<3>(groups.same_hom, coefs.same_hom, sums.same_hom, h.same_hom);
  axis_newton_sums<2>(groups.first_hom, coefs.first_hom, sums.first_hom, h.first_hom);
  axis_newton_sums<2>(groups.second_hom, coefs.second_hom, sums.second_hom, h.second_hom);
  opposite_newton_sums(groups.opposite, coefs.opposite, sums.opposite, h.opposite);
  axis_newton_sums<1>(groups.het, coefs.het, sums.het, h.het);
}

// state_hessian_of is linear in the groups' 30 curvature sums: its matrix,
// built once from the term columns, so that a call is one product.
namespace {

constexpr std::size_t kCurvatureCt = 30;
using CurvatureMap = std::array<std::array<double, kCurvatureCt>, 45>;

// Where the curvature of terms t and u (of one group, offsets within it)
// lies among the 30: an axis group's by t + u, the opposite group's packed.
std::size_t curvature_idx(std::size_t group_idx, std::size_t t, std::size_t u) {
  // same, first, second, opposite, het: the het group before the opposite one.
  constexpr std::array<std::size_t, 5> kBegin = {0, 7, 12, 20, 17};
  if (group_idx == 3) return kBegin[3] + std::max(t, u) * (std::max(t, u) + 1) / 2 + std::min(t, u);
  return kBegin[group_idx] + t + u;
}

CurvatureMap curvature_map() {
  const std::array<TermVector, kStateCt> columns = term_columns();
  CurvatureMap map{};
  for (std::size_t k = 0; k < kStateCt; ++k) {
    for (std::size_t j = 0; j <= k; ++j) {
      for (std::size_t group_idx = 0; group_idx + 1 < kGroupBegin.size(); ++group_idx) {
        const std::size_t begin = kGroupBegin[group_idx];
        for (std::size_t t = begin; t < kGroupBegin[group_idx + 1]; ++t) {
          for (std::size_t u = begin; u < kGroupBegin[group_idx + 1]; ++u) {
            map[k * (k + 1) / 2 + j][curvature_idx(group_idx, t - begin, u - begin)] += columns[k][t] * columns[j][u];
          }
        }
      }
    }
  }
  return map;
}

}  // namespace

PackedHessian state_hessian_of(const GroupHessians& h) {
  static const CurvatureMap map = curvature_map();
  std::array<double, kCurvatureCt> flat{};
  std::size_t flat_idx = 0;
  for (const double value : h.same_hom) flat[flat_idx++] = value;
  for (const double value : h.first_hom) flat[flat_idx++] = value;
  for (const double value : h.second_hom) flat[flat_idx++] = value;
  for (const double value : h.het) flat[flat_idx++] = value;
  for (const double value : h.opposite) flat[flat_idx++] = value;
  PackedHessian states{};
  for (std::size_t out_idx = 0; out_idx < states.size(); ++out_idx) {
    double sum = 0.0;
    for (std::size_t in_idx = 0; in_idx < kCurvatureCt; ++in_idx) sum += map[out_idx][in_idx] * flat[in_idx];
    states[out_idx] = sum;
  }
  return states;
}

}  // namespace kin::kinstate::em_fast
