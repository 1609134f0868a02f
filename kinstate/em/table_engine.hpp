// The pair estimate from a table of every marker's state probabilities, for
// the models whose probabilities the fast engine's groups cannot express:
//   - genotype errors (--genotype-error E): each observed genotype is its
//     true one with probability 1 - E and uniform over the three genotypes
//     with probability E (prob_with_error). Every genotype pair is then
//     possible at every marker, so the EM no longer treats a pair with
//     opposite homozygotes as ruling out the states in which they share a
//     gene, which is what a single miscalled genotype does to a parent and
//     child without it;
//   - frequencies counted from a small sample, the pair's lineages drawn
//     without replacement from the counted alleles (sampled_state_probs).
// Both together give the sampled probabilities seen through the errors.
//
// The nine probabilities of each of the nine observed pairs are tabulated
// once per distinct marker model (a frequency, and the allele count it was
// drawn from; 81 values each), shared read-only by the threads' engines.
// A pair then either
//   - gathers its markers' rows in marker order and runs the reference
//     arithmetic of em_estimate (classic) or em_estimate_converged (the plain
//     twin of the converged mode), or
//   - in the converged mode, merges its markers of one model and one observed
//     pair into one weighted entry (a few hundred entries when the
//     frequencies come from a few hundred alleles), starts from the screen's
//     hint, takes Newton's method to near the maximum and converge_em from
//     there.
// Markers untyped in either, or whose frequency is no number in [0, 1], are
// skipped; a monomorphic marker counts as the fast engine counts it (under
// errors every state gives it the same probability, so it moves no
// estimate). With neither errors nor counts the table holds kStateProbFns'
// values, and the classic mode is the reference engine exactly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kinstate/em/em.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/em_groups.hpp"
#include "kinstate/em/em_start.hpp"
#include "kinstate/em/pair_engine.hpp"

namespace kin::kinstate {

class StateProbTable {
 public:
  // freqs: one frequency per marker. allele_cts: empty, or the number of
  // alleles each frequency was counted from; a marker counted from at least
  // 4 takes the draws without replacement of sampled_state_probs (its count
  // of the allele rounded from freq · allele_ct), any other the frequency's
  // powers. error: the genotype error rate, 0 for none.
  StateProbTable(std::span<const double> freqs, std::span<const int64_t> allele_cts, double error);

  static constexpr uint32_t kNoModel = UINT32_MAX;

  std::size_t marker_ct() const noexcept { return marker_models_.size(); }
  std::size_t model_ct() const noexcept { return values_.size() / (9 * kStateCt); }
  // The nine state probabilities of observed pair (first, second) under a
  // model.
  std::span<const double, kStateCt> model_row(uint32_t model, uint32_t first, uint32_t second) const {
    return std::span<const double, kStateCt>(&values_[((std::size_t{model} * 9) + 3 * first + second) * kStateCt],
                                             kStateCt);
  }
  // The same at a marker; zeros at a frequency that is no number in [0, 1],
  // which has no model.
  std::span<const double, kStateCt> row(std::size_t marker_idx, uint32_t first, uint32_t second) const {
    const uint32_t model = marker_models_[marker_idx];
    if (model == kNoModel) return std::span<const double, kStateCt>(kZeros);
    return model_row(model, first, second);
  }
  // The distinct columns of one observed pair's row: states whose
  // probabilities are, at every model, one multiple of the same column share
  // a term (without errors four terms for the same homozygotes, three for one
  // homozygote, four for opposite homozygotes, two for two heterozygotes),
  // which is what a merged entry keeps.
  static constexpr uint8_t kNoTerm = UINT8_MAX;
  struct RowTerms {
    std::size_t term_ct = 0;
    std::array<uint8_t, kStateCt> term_of{};  // kNoTerm for a state that gives the pair 0 at every model
    std::array<double, kStateCt> ratio{};     // the state's probability over its term's
  };
  const RowTerms& row_terms(uint32_t pair) const noexcept { return row_terms_[pair]; }
  // The row_terms(pair).term_ct term values of a model at observed pair
  // pair (3 · first + second).
  std::span<const double> model_terms(uint32_t model, uint32_t pair) const {
    const std::size_t term_ct = row_terms_[pair].term_ct;
    return std::span<const double>(term_values_[pair]).subspan(std::size_t{model} * term_ct, term_ct);
  }
  // Whether some state gives observed pair pair a probability under a model
  // (a term value other than 0).
  bool model_possible(uint32_t model, uint32_t pair) const { return possible_[pair][model] != 0; }
  // The markers of each model, in marker order, one model after another:
  // model_markers()[model_offsets()[model] ..  model_offsets()[model + 1]).
  std::span<const uint32_t> model_markers() const noexcept { return model_markers_; }
  std::span<const std::size_t> model_offsets() const noexcept { return model_offsets_; }
  // An unrelated pair's rate of opposite homozygotes under the table, per
  // marker of a frequency strictly between 0 and 1: what em_start_from
  // compares a hint with.
  double unrelated_opposite_rate() const noexcept { return unrelated_opposite_rate_; }

 private:
  static constexpr std::array<double, kStateCt> kZeros{};
  std::vector<uint32_t> marker_models_;
  std::vector<double> values_;  // model, observed pair, state
  std::vector<uint32_t> model_markers_;
  std::vector<std::size_t> model_offsets_;
  std::array<RowTerms, 9> row_terms_;
  std::array<std::vector<double>, 9> term_values_;  // by observed pair: model, term
  std::array<std::vector<uint8_t>, 9> possible_;     // by observed pair: model
  double unrelated_opposite_rate_ = 0.0;
};

// Up to this many alleles a count comes from, the converged estimate takes
// its draws without replacement; above it the fast engine's powers of the
// frequency, whose bias (about -1.1/X in the kinship of relatives) is then
// 0.001 or less. The engine of tabulated probabilities costs about 2 ms a
// pair at 20,000 markers once most markers are models of their own (from
// about 1,000 alleles on), several times the fast engine's.
inline constexpr int64_t kSampledAlleleMax = 1000;

// Whether the converged estimate takes draws without replacement from these
// counts (one per marker): some marker counted from 4 alleles or more, none
// from more than kSampledAlleleMax.
bool draws_from_counts(std::span<const int64_t> allele_cts);

enum class TableKernel {
  kMerged,  // the converged mode on merged entries, from the hint, with Newton's start
  kPlain,   // the reference arithmetic in marker order
};

class TablePairEngine final : public PairEngine {
 public:
  TablePairEngine(std::shared_ptr<const StateProbTable> table, EmMode mode, TableKernel kernel = TableKernel::kMerged);

  EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) override;
  EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                    const EmStartHint& hint) override;
  void set_loglik_wanted(bool wanted) override { loglik_wanted_ = wanted; }

 private:
  EmResult estimate_plain(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                          const Coefficients& start);
  EmResult estimate_merged(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                           const Coefficients& start);

  std::shared_ptr<const StateProbTable> table_;
  EmMode mode_;
  TableKernel kernel_;
  bool loglik_wanted_ = true;
  std::array<std::vector<double>, kStateCt> state_probs_;
  // Merging: the pair's entries by observed pair, each its row's term
  // values one after another, and their weights.
  std::array<std::vector<double>, 9> entry_terms_;
  std::array<std::vector<double>, 9> entry_weights_;
};

}  // namespace kin::kinstate
