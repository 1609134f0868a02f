#include "kinstate/em/state_prob.hpp"

#include <cstddef>
#include <limits>

namespace kin::kinstate {
namespace {

// One cell of the table: coefficient · p^p_power · q^q_power, q = 1 - p.
struct Cell {
  int coefficient;
  int p_power;
  int q_power;
};

constexpr Cell k0 = {0, 0, 0};

// Rows: the ordered pair (first, second) at 3 · first + second, so (0,0),
// (0,1), (0,2), (1,0), ..., (2,2). Columns: states 1 to 9. Each state's
// column sums to 1 for any p in [0, 1]; a pair and its swap hold the same
// cells with states 3 and 5, and 4 and 6, exchanged.
constexpr Cell kTable[9][kStateCt] = {
    // 1          2          3          4          5          6          7          8          9
    {{1, 0, 1}, {1, 0, 2}, {1, 0, 2}, {1, 0, 3}, {1, 0, 2}, {1, 0, 3}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}},  // 0,0
    {k0,        k0,        {1, 1, 1}, {2, 1, 2}, k0,        k0,        k0,        {1, 1, 2}, {2, 1, 3}},  // 0,1
    {k0,        {1, 1, 1}, k0,        {1, 2, 1}, k0,        {1, 1, 2}, k0,        k0,        {1, 2, 2}},  // 0,2
    {k0,        k0,        k0,        k0,        {1, 1, 1}, {2, 1, 2}, k0,        {1, 1, 2}, {2, 1, 3}},  // 1,0
    {k0,        k0,        k0,        k0,        k0,        k0,        {2, 1, 1}, {1, 1, 1}, {4, 2, 2}},  // 1,1
    {k0,        k0,        k0,        k0,        {1, 1, 1}, {2, 2, 1}, k0,        {1, 2, 1}, {2, 3, 1}},  // 1,2
    {k0,        {1, 1, 1}, k0,        {1, 1, 2}, k0,        {1, 2, 1}, k0,        k0,        {1, 2, 2}},  // 2,0
    {k0,        k0,        {1, 1, 1}, {2, 2, 1}, k0,        k0,        k0,        {1, 2, 1}, {2, 3, 1}},  // 2,1
    {{1, 1, 0}, {1, 2, 0}, {1, 2, 0}, {1, 3, 0}, {1, 2, 0}, {1, 3, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0}},  // 2,2
};

// Genotypes outside 0..2 (the missing code among them) have no row and give
// 0. A cell without a formula gives 0 before p is looked at, so a NaN p
// stays out of it. The factors are multiplied left to right, coefficient
// first, then the powers of p, then those of q.
double state_prob(std::size_t state_idx, int32_t first_genotype, int32_t second_genotype, double p) {
  if (first_genotype < 0 || first_genotype > 2 || second_genotype < 0 || second_genotype > 2) return 0.0;
  const Cell& cell = kTable[3 * first_genotype + second_genotype][state_idx];
  if (cell.coefficient == 0) return 0.0;
  double q = 1.0 - p;
  auto value = static_cast<double>(cell.coefficient);
  for (int i = 0; i < cell.p_power; ++i) value *= p;
  for (int i = 0; i < cell.q_power; ++i) value *= q;
  return value;
}

}  // namespace

// All four genes identical by descent.
double prob_p1(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(0, first_genotype, second_genotype, p);
}
// Each individual autozygous, nothing shared between them.
double prob_p2(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(1, first_genotype, second_genotype, p);
}
// First autozygous, its gene shared with one gene of the second.
double prob_p3(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(2, first_genotype, second_genotype, p);
}
// First autozygous, the second's two genes independent.
double prob_p4(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(3, first_genotype, second_genotype, p);
}
// Second autozygous, its gene shared with one gene of the first.
double prob_p5(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(4, first_genotype, second_genotype, p);
}
// Second autozygous, the first's two genes independent.
double prob_p6(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(5, first_genotype, second_genotype, p);
}
// Both genes of the first shared with the second, neither autozygous.
double prob_p7(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(6, first_genotype, second_genotype, p);
}
// Exactly one gene shared between the two.
double prob_p8(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(7, first_genotype, second_genotype, p);
}
// No two of the four genes identical by descent.
double prob_p9(int32_t first_genotype, int32_t second_genotype, double p) {
  return state_prob(8, first_genotype, second_genotype, p);
}

double prob_with_error(int state, int32_t first_genotype, int32_t second_genotype, double p, double error) {
  if (first_genotype < 0 || first_genotype > 2 || second_genotype < 0 || second_genotype > 2) return 0.0;
  const StateProbFn prob = kStateProbFns[static_cast<std::size_t>(state - 1)];
  if (error == 0.0) return prob(first_genotype, second_genotype, p);
  auto emitted = [error](int32_t observed, int32_t true_genotype) {
    return (observed == true_genotype ? 1.0 - error : 0.0) + error / 3.0;
  };
  double total = 0.0;
  for (int32_t g1 = 0; g1 <= 2; ++g1) {
    for (int32_t g2 = 0; g2 <= 2; ++g2)
      total += emitted(first_genotype, g1) * emitted(second_genotype, g2) * prob(g1, g2, p);
  }
  return total;
}

// Notation: p1, q1 the first individual's frequencies, p2, q2 the second's,
// pm, qm their means (the shared lineages' frequencies). The rows as in
// kTable; comments give the lineages of the states that are possible.
std::array<double, kStateCt> two_freq_state_probs(int32_t first_genotype, int32_t second_genotype, double first_p,
                                                  double second_p) {
  std::array<double, kStateCt> probs{};
  if (first_genotype < 0 || first_genotype > 2 || second_genotype < 0 || second_genotype > 2) return probs;
  const double p1 = first_p;
  const double p2 = second_p;
  const double q1 = 1.0 - p1;
  const double q2 = 1.0 - p2;
  const double pm = (p1 + p2) / 2.0;
  const double qm = 1.0 - pm;
  switch (3 * first_genotype + second_genotype) {
    case 0:  // 0,0
      probs = {qm,
               q1 * q2,
               qm * q2,
               q1 * q2 * q2,
               qm * q1,
               q2 * q1 * q1,
               qm * qm,
               qm * q1 * q2,
               q1 * q1 * q2 * q2};
      break;
    case 1:  // 0,1: the second's counted allele from its own lineage, or (8) its unshared gene
      probs = {0, 0, p2 * qm, 2.0 * p2 * q1 * q2, 0, 0, 0, p2 * qm * q1, 2.0 * p2 * q1 * q1 * q2};
      break;
    case 2:  // 0,2: nothing shared
      probs = {0, q1 * p2, 0, p2 * p2 * q1, 0, p2 * q1 * q1, 0, 0, p2 * p2 * q1 * q1};
      break;
    case 3:  // 1,0
      probs = {0, 0, 0, 0, p1 * qm, 2.0 * p1 * q2 * q1, 0, p1 * qm * q2, 2.0 * p1 * q1 * q2 * q2};
      break;
    case 4: {  // 1,1: under 8 the shared gene is 0 and the two others 1, or the other way round,
               // qm·p1·p2 + pm·q1·q2 = pm·qm - δ² with δ = (p1 - p2) / 2
      const double delta = (p1 - p2) / 2.0;
      probs = {0, 0, 0, 0, 0, 0, 2.0 * pm * qm, pm * qm - delta * delta, 4.0 * p1 * p2 * q1 * q2};
      break;
    }
    case 5:  // 1,2
      probs = {0, 0, 0, 0, pm * q1, 2.0 * p1 * p2 * q1, 0, pm * p2 * q1, 2.0 * p1 * p2 * p2 * q1};
      break;
    case 6:  // 2,0
      probs = {0, p1 * q2, 0, p1 * q2 * q2, 0, p1 * p1 * q2, 0, 0, p1 * p1 * q2 * q2};
      break;
    case 7:  // 2,1
      probs = {0, 0, pm * q2, 2.0 * p1 * p2 * q2, 0, 0, 0, pm * p1 * q2, 2.0 * p1 * p1 * p2 * q2};
      break;
    default:  // 2,2
      probs = {pm, p1 * p2, pm * p2, p1 * p2 * p2, pm * p1, p2 * p1 * p1, pm * pm, pm * p1 * p2, p1 * p1 * p2 * p2};
      break;
  }
  return probs;
}

std::array<double, kStateCt> sampled_state_probs(int32_t first_genotype, int32_t second_genotype, int64_t counted_ct,
                                                 int64_t allele_ct) {
  std::array<double, kStateCt> probs{};
  if (allele_ct < 4 || counted_ct < 0 || counted_ct > allele_ct) {
    probs.fill(std::numeric_limits<double>::quiet_NaN());
    return probs;
  }
  if (first_genotype < 0 || first_genotype > 2 || second_genotype < 0 || second_genotype > 2) return probs;
  const auto total = static_cast<double>(allele_ct);
  const auto counted = static_cast<double>(counted_ct);
  const double other = total - counted;
  for (std::size_t state_idx = 0; state_idx < kStateCt; ++state_idx) {
    const Cell& cell = kTable[3 * first_genotype + second_genotype][state_idx];
    if (cell.coefficient == 0) continue;
    // Draw by draw: the i-th lineage of a kind takes one of what the earlier
    // ones left of that allele, out of what they left of all.
    auto value = static_cast<double>(cell.coefficient);
    int drawn = 0;
    for (int i = 0; i < cell.p_power; ++i, ++drawn) value *= (counted - i) / (total - drawn);
    for (int i = 0; i < cell.q_power; ++i, ++drawn) value *= (other - i) / (total - drawn);
    probs[state_idx] = value;
  }
  return probs;
}

double prob_two_freqs(int state, int32_t first_genotype, int32_t second_genotype, double first_p, double second_p) {
  return two_freq_state_probs(first_genotype, second_genotype, first_p, second_p)[static_cast<std::size_t>(state - 1)];
}

}  // namespace kin::kinstate
