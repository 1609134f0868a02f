#include "kinstate/em/individual_freq_engine.hpp"

#include <array>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {
namespace {

using individual_freq::kClassOfPair;
using individual_freq::kGenotypeClassCt;
using individual_freq::PairStateProbs;

constexpr uint8_t kSkipped = 9;

// The converged iteration's view of a tabulated pair.
class TabulatedLikelihood final : public PairLikelihood {
 public:
  TabulatedLikelihood(const PairStateProbs& probs, em_fast::PairSumsFn sums_fn, em_fast::PairLoglikFn loglik_fn)
      : probs_(probs), sums_(sums_fn), loglik_(loglik_fn) {}
  void state_sums(const Coefficients& d, Coefficients& sums) const override { sums_(probs_, d, sums); }
  double loglik(const Coefficients& d) const override { return loglik_(probs_, d); }

 private:
  const PairStateProbs& probs_;
  em_fast::PairSumsFn sums_;
  em_fast::PairLoglikFn loglik_;
};

}  // namespace

IndividualFreqPairEngine::IndividualFreqPairEngine(std::shared_ptr<const IndividualFreqs> freqs, EmMode mode,
                                                   IndividualFreqKernel kernel)
    : freqs_(std::move(freqs)),
      mode_(mode),
      sorted_(mode == EmMode::kConverged && kernel == IndividualFreqKernel::kAuto) {
  if (!freqs_) throw Error("", 0, "the engine of individual frequencies was given no frequencies");
  if (sorted_) {
    const LevelKernels kernels = kernels_of(active_kernel_level());
    pair_sums_ = kernels.pair_sums;
    pair_loglik_ = kernels.pair_loglik;
  } else {
    pair_sums_ = individual_freq::pair_sums_plain;
    pair_loglik_ = individual_freq::pair_loglik_plain;
  }
  const std::size_t marker_ct = freqs_->marker_ct();
  first_freqs_.assign(marker_ct, 0.0);
  second_freqs_.assign(marker_ct, 0.0);
  pair_codes_.assign(marker_ct, kSkipped);
  for (std::vector<double>& column : probs_.columns) column.assign(marker_ct, 0.0);
}

EmResult IndividualFreqPairEngine::estimate(std::span<const uint64_t> first_words,
                                            std::span<const uint64_t> second_words) {
  return estimate(first_words, second_words, EmStartHint{});
}

EmResult IndividualFreqPairEngine::estimate(std::span<const uint64_t>, std::span<const uint64_t>,
                                            const EmStartHint&) {
  throw Error("", 0, "the engine of individual frequencies needs the indices of the pair's records");
}

// Two passes: the first finds the kept markers, their classes and the
// unrelated rate; the second writes each kept marker's nine probabilities at
// its place (its class's next slot, or the next slot in marker order).
void IndividualFreqPairEngine::tabulate(std::span<const uint64_t> first_words,
                                        std::span<const uint64_t> second_words) {
  const std::size_t marker_ct = freqs_->marker_ct();
  std::array<std::size_t, kGenotypeClassCt> class_ct{};
  double opposite_sum = 0.0;
  for (std::size_t m = 0; m < marker_ct; ++m) {
    const uint32_t first = packed_get(first_words, m);
    const uint32_t second = packed_get(second_words, m);
    const double p1 = first_freqs_[m];
    const double p2 = second_freqs_[m];
    const bool kept = first != kMissingCode && second != kMissingCode && p1 > 0.0 && p1 < 1.0 && p2 > 0.0 && p2 < 1.0;
    if (!kept) {
      pair_codes_[m] = kSkipped;
      continue;
    }
    const auto code = static_cast<uint8_t>(3 * first + second);
    pair_codes_[m] = code;
    ++class_ct[kClassOfPair[code]];
    const double q1 = 1.0 - p1;
    const double q2 = 1.0 - p2;
    opposite_sum += p1 * p1 * q2 * q2 + q1 * q1 * p2 * p2;
  }
  std::array<std::size_t, kGenotypeClassCt> cursor{};
  std::size_t kept_ct = 0;
  for (std::size_t c = 0; c < kGenotypeClassCt; ++c) {
    probs_.class_begin[c] = sorted_ ? kept_ct : 0;
    cursor[c] = kept_ct;
    kept_ct += class_ct[c];
  }
  probs_.class_begin[kGenotypeClassCt] = kept_ct;
  unrelated_opposite_rate_ = kept_ct > 0 ? opposite_sum / static_cast<double>(kept_ct) : 0.0;

  std::size_t next = 0;
  for (std::size_t m = 0; m < marker_ct; ++m) {
    const uint8_t code = pair_codes_[m];
    if (code == kSkipped) continue;
    const std::size_t slot = sorted_ ? cursor[kClassOfPair[code]]++ : next++;
    const std::array<double, kStateCt> probs =
        two_freq_state_probs(code / 3, code % 3, first_freqs_[m], second_freqs_[m]);
    for (std::size_t k = 0; k < kStateCt; ++k) probs_.columns[k][slot] = probs[k];
  }
}

EmResult IndividualFreqPairEngine::estimate(int64_t first_idx, int64_t second_idx,
                                            std::span<const uint64_t> first_words,
                                            std::span<const uint64_t> second_words, const EmStartHint& hint) {
  if (first_idx != first_cached_idx_) {
    // Invalid until the fill has returned, should it throw.
    first_cached_idx_ = -1;
    freqs_->fill(first_idx, first_freqs_);
    first_cached_idx_ = first_idx;
  }
  freqs_->fill(second_idx, second_freqs_);
  tabulate(first_words, second_words);

  const auto kept_ct = static_cast<int32_t>(probs_.marker_ct());
  if (mode_ == EmMode::kConverged) {
    const TabulatedLikelihood likelihood(probs_, pair_sums_, pair_loglik_);
    return converge_em(likelihood, kept_ct, em_start_from(hint, unrelated_opposite_rate_));
  }
  StateProbVectors spans;
  for (std::size_t k = 0; k < kStateCt; ++k) spans[k] = std::span<const double>(probs_.columns[k]).first(probs_.marker_ct());
  EmResult result = em_estimate(kept_ct, spans);
  result.loglik = em_loglik(kept_ct, spans, result.d);
  return result;
}

}  // namespace kin::kinstate
