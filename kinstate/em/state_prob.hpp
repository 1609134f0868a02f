// Probability of an ordered pair of genotypes at one biallelic marker under
// each of Jacquard's nine condensed identity states.
//
// Genotypes are copies of the counted allele (0, 1, 2), the first argument
// always the pair's first individual; p is the counted allele's frequency.
// A genotype outside 0..2 (the missing code included) gives 0 in every state,
// which is how the estimator recognises a marker it has to skip. p is used as
// given: values outside 0..1 give the formulas' values, a NaN p gives NaN in
// every cell that has a formula.
#pragma once

#include <array>
#include <cstdint>

namespace kin::kinstate {

inline constexpr int kStateCt = 9;

double prob_p1(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p2(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p3(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p4(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p5(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p6(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p7(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p8(int32_t first_genotype, int32_t second_genotype, double p);
double prob_p9(int32_t first_genotype, int32_t second_genotype, double p);

using StateProbFn = double (*)(int32_t first_genotype, int32_t second_genotype, double p);
// Element k - 1 is the function of state k.
inline constexpr std::array<StateProbFn, kStateCt> kStateProbFns = {
    prob_p1, prob_p2, prob_p3, prob_p4, prob_p5, prob_p6, prob_p7, prob_p8, prob_p9};

// The probability of an observed ordered pair under state (1..9) when each
// observed genotype is its true one with probability 1 - error and one of
// the three genotypes drawn uniformly with probability error, independently
// in the two individuals:
//   e(o | g) = (1 - error) [o = g] + error / 3
//   P_error(o1, o2 | k) = sum over g1, g2 of e(o1 | g1) e(o2 | g2) Pk(g1, g2).
// error 0 gives kStateProbFns[state - 1] itself; genotypes outside 0..2
// give 0.
double prob_with_error(int state, int32_t first_genotype, int32_t second_genotype, double p, double error);

// The nine state probabilities of an ordered pair when each individual has a
// frequency of its own (first_p for the first individual, second_p for the
// second), as for individuals of mixed ancestry. Every distinct gene lineage
// of a state draws its allele independently: a lineage carried by one
// individual alone from that individual's frequency, a lineage shared by both
// (identical by descent between them) from the mean (first_p + second_p) / 2.
// Element k - 1 is state k; genotypes outside 0..2 give nine zeros.
// Equal frequencies give kStateProbFns' values bit for bit: the products
// are taken in the table's order (coefficient, p factors, q factors), and
// the one sum of two products is written as one product less a square that
// vanishes when the frequencies agree.
std::array<double, kStateCt> two_freq_state_probs(int32_t first_genotype, int32_t second_genotype, double first_p,
                                                  double second_p);

// The nine state probabilities of an ordered pair when the frequency is
// counted from a sample of allele_ct alleles, counted_ct of them the counted
// allele, and the pair's distinct gene lineages are taken as draws without
// replacement from those alleles: a cell coefficient · p^a · q^b of the
// table becomes coefficient · [c]_a · [X - c]_b / [X]_(a+b), with [x]_k the
// falling factorial x (x - 1) ... (x - k + 1), c = counted_ct and
// X = allele_ct. This is what a pair's genotypes have when its genes are
// copies of the counted ones (frequencies from the founders of the families
// they belong to): the plain powers of c / X take each lineage's allele from
// the whole sample again, so that the genes a pair shares look commoner
// than they are and its kinship comes out low, by about 1/X. Every state is
// still a distribution over the nine pairs; X below 4 or counted_ct outside
// 0..X gives nine NaN, genotypes outside 0..2 nine zeros.
std::array<double, kStateCt> sampled_state_probs(int32_t first_genotype, int32_t second_genotype, int64_t counted_ct,
                                                 int64_t allele_ct);

// State state's (1..9) element of two_freq_state_probs.
double prob_two_freqs(int state, int32_t first_genotype, int32_t second_genotype, double first_p, double second_p);

}  // namespace kin::kinstate
