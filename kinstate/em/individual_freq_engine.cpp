#include "kinstate/em/individual_freq_engine.hpp"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/newton_polish.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {
namespace {

using individual_freq::GenotypeClass;
using individual_freq::kClassOfPair;
using individual_freq::kGenotypeClassCt;
using individual_freq::kTermCt;
using individual_freq::PairTerms;

constexpr uint32_t kFlipBit = uint32_t{1} << 31;
constexpr unsigned kCodeShift = 27;  // marker indices below 2^27 leave the top bits to the genotypes
constexpr uint32_t kIndexBits = (uint32_t{1} << kCodeShift) - 1;

// The converged iteration's view of a pair's terms, through the level's kernels.
class TermLikelihood final : public NewtonLikelihood {
 public:
  TermLikelihood(const PairTerms& terms, em_fast::PairSumsFn sums_fn, em_fast::PairLoglikFn loglik_fn,
                 individual_freq::PairNewtonFn newton_fn)
      : terms_(terms), sums_(sums_fn), loglik_(loglik_fn), newton_(newton_fn) {}
  void state_sums(const Coefficients& d, Coefficients& sums) const override { sums_(terms_, d, sums); }
  double loglik(const Coefficients& d) const override { return loglik_(terms_, d); }
  void newton_sums(const Coefficients& d, Coefficients& sums, PackedHessian& h) const override {
    newton_(terms_, d, sums, h);
  }

 private:
  const PairTerms& terms_;
  em_fast::PairSumsFn sums_;
  em_fast::PairLoglikFn loglik_;
  individual_freq::PairNewtonFn newton_;
};

// ---- The terms of each class (individual_freq_kernel.hpp) ------------------
// flip: the class's second pair. Chosen without a branch on the genotypes,
// whose mix makes one unpredictable: tabulating that way took a sixth of a
// pair's time.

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
  for (std::size_t j = 0; j < N; ++j) out[j] = flip ? flipped[j] : unflipped[j];
  return out;
}

std::array<double, 3> same_hom_terms(const PairFreqs& f, bool flip) {
  return select<3>(flip, {f.qm, f.q1, f.q2}, {f.pm, f.p1, f.p2});
}
std::array<double, 2> opposite_hom_terms(const PairFreqs& f, bool flip) {
  return select<2>(flip, {f.q1, f.p2}, {f.p1, f.q2});
}
std::array<double, 4> first_hom_terms(const PairFreqs& f, bool flip) {
  return select<4>(flip, {f.p2, f.qm, f.q1, 2.0 * f.q1 * f.q2}, {f.q2, f.pm, f.p1, 2.0 * f.p1 * f.p2});
}
std::array<double, 4> second_hom_terms(const PairFreqs& f, bool flip) {
  return select<4>(flip, {f.p1, f.qm, f.q2, 2.0 * f.q1 * f.q2}, {f.q1, f.pm, f.p2, 2.0 * f.p1 * f.p2});
}
std::array<double, 3> both_het_terms(const PairFreqs& f, bool) {
  const double delta = (f.p1 - f.p2) / 2.0;
  return {2.0 * f.pm * f.qm, f.pm * f.qm - delta * delta, 4.0 * f.p1 * f.p2 * f.q1 * f.q2};
}

// Writes the terms of one class's markers (marker index, kFlipBit for the
// class's second pair) into out.
template <std::size_t N, class Terms>
void write_terms(std::span<const uint32_t> markers, std::span<const double> first_freqs,
                 std::span<const double> second_freqs, Terms terms, std::array<double*, N> out) {
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const uint32_t entry = markers[i];
    const std::size_t m = entry & ~kFlipBit;
    const std::array<double, N> values = terms(pair_freqs(first_freqs[m], second_freqs[m]), (entry & kFlipBit) != 0);
    for (std::size_t j = 0; j < N; ++j) out[j][i] = values[j];
  }
}

}  // namespace

IndividualFreqPairEngine::IndividualFreqPairEngine(std::shared_ptr<const IndividualFreqs> freqs, EmMode mode,
                                                   IndividualFreqKernel kernel)
    : freqs_(std::move(freqs)),
      mode_(mode),
      sorted_(mode == EmMode::kConverged && kernel == IndividualFreqKernel::kAuto) {
  if (!freqs_) throw Error("", 0, "the engine of individual frequencies was given no frequencies");
  const std::size_t marker_ct = freqs_->marker_ct();
  if (marker_ct > kIndexBits) {
    throw Error("", 0, "the engine of individual frequencies takes at most " + std::to_string(kIndexBits) +
                           " markers, but found " + std::to_string(marker_ct));
  }
  first_freqs_.assign(marker_ct, 0.0);
  second_freqs_.assign(marker_ct, 0.0);
  if (sorted_) {
    const LevelKernels kernels = kernels_of(active_kernel_level());
    pair_sums_ = kernels.pair_sums;
    pair_loglik_ = kernels.pair_loglik;
    newton_ = pair_sums_ == &em_fast::pair_sums_avx2 ? &individual_freq::pair_newton_avx2
                                                     : &individual_freq::pair_newton_baseline;
    for (std::vector<uint32_t>& markers : class_markers_) markers.assign(marker_ct, 0);
    term_buffer_.assign(4 * marker_ct, 0.0);
  } else {
    kept_markers_.assign(marker_ct, 0);
    for (std::vector<double>& column : columns_) column.assign(marker_ct, 0.0);
  }
}

EmResult IndividualFreqPairEngine::estimate(std::span<const uint64_t> first_words,
                                            std::span<const uint64_t> second_words) {
  return estimate(first_words, second_words, EmStartHint{});
}

EmResult IndividualFreqPairEngine::estimate(std::span<const uint64_t>, std::span<const uint64_t>,
                                            const EmStartHint&) {
  throw Error("", 0, "the engine of individual frequencies needs the indices of the pair's records");
}

// The kept markers, their classes and the unrelated rate in one pass; then
// their terms class by class, or their nine probabilities in marker order.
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
      kept_markers_[kept_ct] = static_cast<uint32_t>(m) | (code << kCodeShift);
    }
    ++kept_ct;
    const double q1 = 1.0 - p1;
    const double q2 = 1.0 - p2;
    opposite_sum += p1 * p1 * q2 * q2 + q1 * q1 * p2 * p2;
  }
  kept_ct_ = kept_ct;
  unrelated_opposite_rate_ = kept_ct > 0 ? opposite_sum / static_cast<double>(kept_ct) : 0.0;
  if (sorted_) {
    tabulate_terms(class_ct);
  } else {
    tabulate_columns();
  }
}

void IndividualFreqPairEngine::tabulate_terms(const std::array<std::size_t, kGenotypeClassCt>& class_ct) {
  std::array<std::array<double*, 4>, kGenotypeClassCt> out{};
  double* next = term_buffer_.data();
  for (std::size_t c = 0; c < kGenotypeClassCt; ++c) {
    individual_freq::ClassTerms& terms = terms_.classes[c];
    terms.marker_ct = class_ct[c];
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t length = j < kTermCt[c] ? class_ct[c] : 0;
      terms.terms[j] = std::span<const double>(next, length);
      out[c][j] = next;
      next += length;
    }
  }
  auto markers = [&](GenotypeClass c) { return std::span<const uint32_t>(class_markers_[c]).first(class_ct[c]); };
  auto first3 = [](const std::array<double*, 4>& all) { return std::array<double*, 3>{all[0], all[1], all[2]}; };
  using individual_freq::kBothHet;
  using individual_freq::kFirstHom;
  using individual_freq::kOppositeHom;
  using individual_freq::kSameHom;
  using individual_freq::kSecondHom;
  write_terms<3>(markers(kSameHom), first_freqs_, second_freqs_, same_hom_terms, first3(out[kSameHom]));
  write_terms<2>(markers(kOppositeHom), first_freqs_, second_freqs_, opposite_hom_terms,
                 {out[kOppositeHom][0], out[kOppositeHom][1]});
  write_terms<4>(markers(kFirstHom), first_freqs_, second_freqs_, first_hom_terms, out[kFirstHom]);
  write_terms<4>(markers(kSecondHom), first_freqs_, second_freqs_, second_hom_terms, out[kSecondHom]);
  write_terms<3>(markers(kBothHet), first_freqs_, second_freqs_, both_het_terms, first3(out[kBothHet]));
}

void IndividualFreqPairEngine::tabulate_columns() {
  for (std::size_t slot = 0; slot < kept_ct_; ++slot) {
    const uint32_t entry = kept_markers_[slot];
    const std::size_t m = entry & kIndexBits;
    const auto code = static_cast<int32_t>(entry >> kCodeShift);
    const std::array<double, kStateCt> probs = two_freq_state_probs(code / 3, code % 3, first_freqs_[m], second_freqs_[m]);
    for (std::size_t k = 0; k < kStateCt; ++k) columns_[k][slot] = probs[k];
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

  const auto kept_ct = static_cast<int32_t>(kept_ct_);
  // Tried: inbred shares of 0 to 0.02 at the start, a warm-up on float sums
  // finished on the double ones, and the float sums until the steps shrink:
  // no fewer passes or no gain (the tail is flat maxima near the simplex's
  // boundary that SQUAREM creeps along; from a maximum it stops in 1-3).
  const Coefficients start = em_start_from(hint, unrelated_opposite_rate_);
  if (sorted_) {
    // The converged mode on the level's kernels: Newton's method takes the
    // pair near its maximum in a third of SQUAREM's time; converge_em
    // finishes from there.
    int32_t newton_ct = 0;
    const TermLikelihood likelihood(terms_, pair_sums_, pair_loglik_, newton_);
    const Coefficients polished = kept_ct > 0 ? newton_polish(likelihood, kept_ct, start, newton_ct) : start;
    EmResult result = converge_em(likelihood, kept_ct, polished, loglik_wanted_);
    result.iteration_ct += newton_ct;
    return result;
  }
  StateProbVectors spans;
  for (std::size_t k = 0; k < kStateCt; ++k) spans[k] = state_probs(k);
  // Every kept marker is informative (state 9's probability is above 0), so
  // the reference's skip rule keeps them all.
  if (mode_ == EmMode::kConverged) return em_estimate_converged(kept_ct, spans, start);
  EmResult result = em_estimate(kept_ct, spans);
  if (loglik_wanted_) result.loglik = em_loglik(kept_ct, spans, result.d);
  return result;
}

}  // namespace kin::kinstate
