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
using individual_freq::GenotypeClass;
using individual_freq::PairStateProbs;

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

// The state probabilities of one class's markers, orientation (the second
// pair of the class, flip) chosen without a branch: the products of
// two_freq_state_probs in its order, so that the values are its values bit
// for bit, for the class's states only.
struct PairFreqs {
  double p1, q1, p2, q2, pm, qm;
};

PairFreqs pair_freqs(double p1, double p2) {
  const double pm = (p1 + p2) / 2.0;
  return {p1, 1.0 - p1, p2, 1.0 - p2, pm, 1.0 - pm};
}

template <std::size_t N>
std::array<double, N> select(bool flip, const std::array<double, N>& unflipped, const std::array<double, N>& flipped) {
  std::array<double, N> out;
  for (std::size_t s = 0; s < N; ++s) out[s] = flip ? flipped[s] : unflipped[s];
  return out;
}

// (0,0) and (2,2): the same products of q's and of p's.
std::array<double, 9> same_hom_probs(const PairFreqs& f, bool flip) {
  const double a1 = flip ? f.p1 : f.q1;
  const double a2 = flip ? f.p2 : f.q2;
  const double am = flip ? f.pm : f.qm;
  return {am, a1 * a2, am * a2, a1 * a2 * a2, am * a1, a2 * a1 * a1, am * am, am * a1 * a2, a1 * a1 * a2 * a2};
}
// (0,2) and (2,0), states 2, 4, 6, 9.
std::array<double, 4> opposite_hom_probs(const PairFreqs& f, bool flip) {
  return select<4>(flip, {f.q1 * f.p2, f.p2 * f.p2 * f.q1, f.p2 * f.q1 * f.q1, f.p2 * f.p2 * f.q1 * f.q1},
                   {f.p1 * f.q2, f.p1 * f.q2 * f.q2, f.p1 * f.p1 * f.q2, f.p1 * f.p1 * f.q2 * f.q2});
}
// (0,1) and (2,1), states 3, 4, 8, 9.
std::array<double, 4> first_hom_probs(const PairFreqs& f, bool flip) {
  return select<4>(flip,
                   {f.p2 * f.qm, 2.0 * f.p2 * f.q1 * f.q2, f.p2 * f.qm * f.q1, 2.0 * f.p2 * f.q1 * f.q1 * f.q2},
                   {f.pm * f.q2, 2.0 * f.p1 * f.p2 * f.q2, f.pm * f.p1 * f.q2, 2.0 * f.p1 * f.p1 * f.p2 * f.q2});
}
// (1,0) and (1,2), states 5, 6, 8, 9.
std::array<double, 4> second_hom_probs(const PairFreqs& f, bool flip) {
  return select<4>(flip,
                   {f.p1 * f.qm, 2.0 * f.p1 * f.q2 * f.q1, f.p1 * f.qm * f.q2, 2.0 * f.p1 * f.q1 * f.q2 * f.q2},
                   {f.pm * f.q1, 2.0 * f.p1 * f.p2 * f.q1, f.pm * f.p2 * f.q1, 2.0 * f.p1 * f.p2 * f.p2 * f.q1});
}
// (1,1), states 7, 8, 9.
std::array<double, 3> both_het_probs(const PairFreqs& f, bool) {
  const double delta = (f.p1 - f.p2) / 2.0;
  return {2.0 * f.pm * f.qm, f.pm * f.qm - delta * delta, 4.0 * f.p1 * f.p2 * f.q1 * f.q2};
}

constexpr uint32_t kFlipBit = uint32_t{1} << 31;

// Writes one class's markers (marker index, kFlipBit for the second pair of
// the class) into its slots from begin, in its states' columns.
template <std::size_t N, class Probs>
void write_class(std::span<const uint32_t> markers, const std::array<std::size_t, N>& states, std::size_t begin,
                 std::span<const double> first_freqs, std::span<const double> second_freqs, Probs probs,
                 std::array<std::vector<double>, kStateCt>& columns) {
  std::array<double*, N> out;
  for (std::size_t s = 0; s < N; ++s) out[s] = columns[states[s]].data() + begin;
  for (std::size_t j = 0; j < markers.size(); ++j) {
    const uint32_t entry = markers[j];
    const std::size_t m = entry & ~kFlipBit;
    const std::array<double, N> values = probs(pair_freqs(first_freqs[m], second_freqs[m]), (entry & kFlipBit) != 0);
    for (std::size_t s = 0; s < N; ++s) out[s][j] = values[s];
  }
}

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
  if (marker_ct >= (std::size_t{1} << 27)) throw Error("", 0, "too many markers for the engine of individual frequencies");
  if (sorted_) {
    for (std::vector<uint32_t>& markers : class_markers_) markers.assign(marker_ct, 0);
  } else {
    kept_markers_.assign(marker_ct, 0);
  }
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

// The first pass finds the kept markers, their classes and the unrelated
// rate; the second writes the kept markers' probabilities: in marker order
// all nine from two_freq_state_probs, or class by class that class's
// states, without a branch on the genotypes (which the genotypes' mix makes
// unpredictable: tabulating was a fifth of a pair's time that way).
void IndividualFreqPairEngine::tabulate(std::span<const uint64_t> first_words,
                                        std::span<const uint64_t> second_words) {
  const std::size_t marker_ct = freqs_->marker_ct();
  std::array<std::size_t, kGenotypeClassCt> class_ct{};
  std::size_t kept_ct = 0;
  double opposite_sum = 0.0;
  for (std::size_t m = 0; m < marker_ct; ++m) {
    const uint32_t first = packed_get(first_words, m);
    const uint32_t second = packed_get(second_words, m);
    const double p1 = first_freqs_[m];
    const double p2 = second_freqs_[m];
    const bool kept = first != kMissingCode && second != kMissingCode && p1 > 0.0 && p1 < 1.0 && p2 > 0.0 && p2 < 1.0;
    if (!kept) continue;
    const uint32_t code = 3 * first + second;
    if (sorted_) {
      const std::size_t c = kClassOfPair[code];
      class_markers_[c][class_ct[c]++] = static_cast<uint32_t>(m) | (code > 4 ? kFlipBit : 0);
    } else {
      kept_markers_[kept_ct] = static_cast<uint32_t>(m) | (code << 27);
    }
    ++kept_ct;
    const double q1 = 1.0 - p1;
    const double q2 = 1.0 - p2;
    opposite_sum += p1 * p1 * q2 * q2 + q1 * q1 * p2 * p2;
  }
  probs_.class_begin[kGenotypeClassCt] = kept_ct;
  unrelated_opposite_rate_ = kept_ct > 0 ? opposite_sum / static_cast<double>(kept_ct) : 0.0;

  if (!sorted_) {
    probs_.class_begin.fill(0);
    probs_.class_begin[kGenotypeClassCt] = kept_ct;
    for (std::size_t slot = 0; slot < kept_ct; ++slot) {
      const uint32_t entry = kept_markers_[slot];
      const std::size_t m = entry & ((uint32_t{1} << 27) - 1);
      const auto code = static_cast<int32_t>(entry >> 27);
      const std::array<double, kStateCt> probs = two_freq_state_probs(code / 3, code % 3, first_freqs_[m], second_freqs_[m]);
      for (std::size_t k = 0; k < kStateCt; ++k) probs_.columns[k][slot] = probs[k];
    }
    return;
  }
  std::size_t begin = 0;
  for (std::size_t c = 0; c < kGenotypeClassCt; ++c) {
    probs_.class_begin[c] = begin;
    begin += class_ct[c];
  }
  auto markers = [&](GenotypeClass c) { return std::span<const uint32_t>(class_markers_[c]).first(class_ct[c]); };
  write_class(markers(individual_freq::kSameHom), individual_freq::kSameHomStates,
              probs_.class_begin[individual_freq::kSameHom], first_freqs_, second_freqs_, same_hom_probs,
              probs_.columns);
  write_class(markers(individual_freq::kOppositeHom), individual_freq::kOppositeHomStates,
              probs_.class_begin[individual_freq::kOppositeHom], first_freqs_, second_freqs_, opposite_hom_probs,
              probs_.columns);
  write_class(markers(individual_freq::kFirstHom), individual_freq::kFirstHomStates,
              probs_.class_begin[individual_freq::kFirstHom], first_freqs_, second_freqs_, first_hom_probs,
              probs_.columns);
  write_class(markers(individual_freq::kSecondHom), individual_freq::kSecondHomStates,
              probs_.class_begin[individual_freq::kSecondHom], first_freqs_, second_freqs_, second_hom_probs,
              probs_.columns);
  write_class(markers(individual_freq::kBothHet), individual_freq::kBothHetStates,
              probs_.class_begin[individual_freq::kBothHet], first_freqs_, second_freqs_, both_het_probs,
              probs_.columns);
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
