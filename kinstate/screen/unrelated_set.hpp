// A set of individuals of whom no two are related, by the screen's counts,
// for allele frequencies that the sample's families do not lean towards.
//
// Every pair is counted as in the screen and takes KING-robust's kinship
// (king_robust_kinship), which needs no allele frequency, so the set does not
// depend on the frequencies it is chosen for. Pairs at or above min_kinship
// are related; the set is grown by taking out, one at a time, the individual
// with the most related pairs left among those still in (the later one of a
// tie), until no related pair is left. What remains is maximal: no one taken
// out could come back without a relative. A family of parents and children
// keeps its parents (each related to every child, who is taken out first);
// sibs without parents keep one of them.
//
// The same pass over every pair can also gather the candidates of a
// --min-kinship selection to come: the screen's threshold rule (prefix
// stage included) needs each individual's inbreeding, which the run knows
// only once the set has given it its frequencies. The pass takes an upper
// bound of each one's inbreeding instead and keeps the pairs that the rule
// passes with those bounds; since the rule's bound rises with the
// inbreeding (screen.hpp), that is every pair the rule passes with any
// inbreeding at or below them, a superset that the selection then screens
// again with the inbreeding it settles on (a pass over a few thousand pairs
// in place of one over all of them).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kinstate/records/pair_order.hpp"
#include "kinstate/screen/screen.hpp"

namespace kin::kinstate {

// The candidates the pass is to gather: those of row-order ranks
// [rank_begin, rank_end) that the screen's rule at min_kinship passes with
// each record's inbreeding at upper_inbreeding (one per record, in [0, 1]).
struct CandidateRequest {
  double min_kinship = 0.0;
  int64_t rank_begin = 0;
  int64_t rank_end = 0;
  std::span<const double> upper_inbreeding;
};

// 1 for each record kept; related_pair_ct: the pairs found at or above
// min_kinship. thread_ct threads share the pairs.
std::vector<uint8_t> unrelated_set(const PairScreen& screen, double min_kinship, int32_t thread_ct,
                                   int64_t& related_pair_ct);
// The same, and the candidates of request in row order.
std::vector<uint8_t> unrelated_set(const PairScreen& screen, double min_kinship, int32_t thread_ct,
                                   const CandidateRequest& request, int64_t& related_pair_ct,
                                   std::vector<PairIndex>& candidates);

}  // namespace kin::kinstate
