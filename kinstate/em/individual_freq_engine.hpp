// The pair estimate when every individual has allele frequencies of its own
// (IndividualFreqs, for example from its ancestry): the state probabilities
// of each marker take the two members' frequencies (two_freq_state_probs),
// a lineage shared by the pair drawing from their mean.
//
// Per pair the engine fills both members' frequencies (the first member's
// kept from the previous pair when it is the same record, as the pair walker
// hands a row's pairs in a row), keeps the markers typed in both whose two
// frequencies lie strictly between 0 and 1 (a NaN frequency skips the
// marker), tabulates each kept marker once (its genotype class's terms or
// its nine state probabilities), and estimates:
//   - classic: em_estimate over the kept markers in marker order, and
//     em_loglik at its estimate; with the same frequencies for everyone this
//     is the reference engine bit for bit;
//   - converged: converge_em, started from the screen's hint when it is known
//     (em_start_from, with the rate of opposite homozygotes that an unrelated
//     pair of these two members has at the kept markers, p1²q2² + q1²p2² per
//     marker). The state sums and log-likelihood come from the level
//     table's pair kernels over the markers' terms sorted by genotype class
//     (individual_freq_kernel.hpp), and converge_em starts where Newton's
//     method over the simplex's faces (with the kernels' Hessian pass) has
//     taken the hint's start: SQUAREM creeps along the flat maxima near
//     the boundary that most unrelated pairs have (a mean of 72 passes, a
//     median of 44, up to thousands), which Newton's method crosses in a
//     few steps. Where converge_em alone stops short of a flat maximum the
//     estimate is higher than its. Or with IndividualFreqKernel::kPlain
//     from plain loops over the nine probabilities in marker order, which
//     is em_estimate_converged's arithmetic (with the same frequencies for
//     everyone and no hint, its estimate bit for bit). The kernels round
//     otherwise, so where a pair's maximum is flat the two modes stop at
//     points of it that differ by up to about 1e-5 in d, as FastPairEngine
//     and em_estimate_converged do.
// The estimate needs the records' indices: the overloads without them throw
// kin::Error. Buffers are sized once from the marker count; one instance per
// thread, sharing the frequencies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kinstate/em/em.hpp"
#include "kinstate/em/em_groups.hpp"
#include "kinstate/em/em_start.hpp"
#include "kinstate/em/individual_freq_kernel.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/records/individual_freqs.hpp"

namespace kin::kinstate {

enum class IndividualFreqKernel {
  kAuto,   // the pair kernels of the level in use
  kPlain,  // the plain twins, markers in marker order
};

class IndividualFreqPairEngine final : public PairEngine {
 public:
  IndividualFreqPairEngine(std::shared_ptr<const IndividualFreqs> freqs, EmMode mode,
                           IndividualFreqKernel kernel = IndividualFreqKernel::kAuto);

  EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) override;
  EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                    const EmStartHint& hint) override;
  EmResult estimate(int64_t first_idx, int64_t second_idx, std::span<const uint64_t> first_words,
                    std::span<const uint64_t> second_words, const EmStartHint& hint) override;
  void set_loglik_wanted(bool wanted) override { loglik_wanted_ = wanted; }

  // The last pair's terms (the converged mode with the level's kernels).
  const individual_freq::PairTerms& terms() const noexcept { return terms_; }
  // The last pair's probabilities of state k + 1 at its kept markers in
  // marker order (the classic mode, the plain twins).
  std::span<const double> state_probs(std::size_t k) const noexcept {
    return std::span<const double>(columns_[k]).first(kept_ct_);
  }
  // An unrelated pair's rate of opposite homozygotes at the last pair's
  // kept markers; 0 when none was kept.
  double unrelated_opposite_rate() const noexcept { return unrelated_opposite_rate_; }

 private:
  // Finds the kept markers of the two records and tabulates them.
  void tabulate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words);
  void tabulate_terms(const std::array<std::size_t, individual_freq::kGenotypeClassCt>& class_ct);
  void tabulate_columns();

  std::shared_ptr<const IndividualFreqs> freqs_;
  EmMode mode_;
  bool loglik_wanted_ = true;
  // Terms sorted by genotype class (the converged mode with the level's
  // kernels), or the nine probabilities in marker order (the classic mode,
  // the plain twins).
  bool sorted_;
  em_fast::PairSumsFn pair_sums_ = nullptr;
  em_fast::PairLoglikFn pair_loglik_ = nullptr;
  individual_freq::PairNewtonFn newton_ = nullptr;  // of the same build as pair_sums_
  std::vector<double> first_freqs_;
  std::vector<double> second_freqs_;
  int64_t first_cached_idx_ = -1;
  // The kept markers' indices: by class, with a bit for the class's second
  // pair, or in marker order with the pair's genotypes 3 · first + second
  // in the top bits.
  std::array<std::vector<uint32_t>, individual_freq::kGenotypeClassCt> class_markers_;
  std::vector<uint32_t> kept_markers_;
  std::size_t kept_ct_ = 0;
  std::vector<double> term_buffer_;  // the classes' terms, one after the other
  individual_freq::PairTerms terms_;
  std::array<std::vector<double>, kStateCt> columns_;
  double unrelated_opposite_rate_ = 0.0;
};

}  // namespace kin::kinstate
