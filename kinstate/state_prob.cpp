#include "kinstate/state_prob.hpp"

namespace kin {
namespace {

// Row of the ordered pair: 3·first + second for genotypes in 0..2, -1 for a
// pair that has no row. Rows: 0 = (0,0), 1 = (0,1), 2 = (0,2), 3 = (1,0),
// 4 = (1,1), 5 = (1,2), 6 = (2,0), 7 = (2,1), 8 = (2,2).
int pair_row(int32_t first_genotype, int32_t second_genotype) {
  if (first_genotype < 0 || first_genotype > 2 || second_genotype < 0 || second_genotype > 2) return -1;
  return 3 * first_genotype + second_genotype;
}

}  // namespace

// Each cell below is written with its factors in the same order as the cell it
// mirrors when the two genotypes swap (state 3 with 5, 4 with 6), so that the
// swapped values agree to the last bit.

// All four genes identical.
double prob_p1(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q;
    case 8: return p;
    default: return 0.0;
  }
}

// Each individual autozygous, nothing shared between them.
double prob_p2(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q;
    case 2: return p * q;
    case 6: return p * q;
    case 8: return p * p;
    default: return 0.0;
  }
}

// First autozygous, its gene shared with one gene of the second.
double prob_p3(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q;
    case 1: return p * q;
    case 7: return p * q;
    case 8: return p * p;
    default: return 0.0;
  }
}

// First autozygous, the second's two genes independent.
double prob_p4(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q * q;
    case 1: return 2.0 * p * q * q;
    case 2: return p * p * q;
    case 6: return p * q * q;
    case 7: return 2.0 * p * p * q;
    case 8: return p * p * p;
    default: return 0.0;
  }
}

// Second autozygous, its gene shared with one gene of the first.
double prob_p5(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q;
    case 3: return p * q;
    case 5: return p * q;
    case 8: return p * p;
    default: return 0.0;
  }
}

// Second autozygous, the first's two genes independent.
double prob_p6(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q * q;
    case 2: return p * q * q;
    case 3: return 2.0 * p * q * q;
    case 5: return 2.0 * p * p * q;
    case 6: return p * p * q;
    case 8: return p * p * p;
    default: return 0.0;
  }
}

// Both genes of the first shared with the second, neither individual autozygous.
double prob_p7(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q;
    case 4: return 2.0 * p * q;
    case 8: return p * p;
    default: return 0.0;
  }
}

// Exactly one gene shared between the two.
double prob_p8(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q * q;
    case 1: return p * q * q;
    case 3: return p * q * q;
    case 4: return p * q;
    case 5: return p * p * q;
    case 7: return p * p * q;
    case 8: return p * p * p;
    default: return 0.0;
  }
}

// No two of the four genes identical by descent.
double prob_p9(int32_t first_genotype, int32_t second_genotype, double p) {
  double q = 1.0 - p;
  switch (pair_row(first_genotype, second_genotype)) {
    case 0: return q * q * q * q;
    case 1: return 2.0 * p * q * q * q;
    case 2: return p * p * q * q;
    case 3: return 2.0 * p * q * q * q;
    case 4: return 4.0 * p * p * q * q;
    case 5: return 2.0 * p * p * p * q;
    case 6: return p * p * q * q;
    case 7: return 2.0 * p * p * p * q;
    case 8: return p * p * p * p;
    default: return 0.0;
  }
}

}  // namespace kin
