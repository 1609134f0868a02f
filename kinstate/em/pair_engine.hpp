// The engines that estimate one pair from its two packed records: the
// reference (the nine state vectors and em_estimate) and the program's fast
// one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kinstate/em/em.hpp"
#include "kinstate/em/em_fast.hpp"
#include "kinstate/em/em_start.hpp"

namespace kin::kinstate {

// Estimates one pair from its two packed records.
class PairEngine {
 public:
  virtual ~PairEngine() = default;
  virtual EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) = 0;
  // The same with what the screen knows of the pair; an engine may start
  // from it (em_start.hpp) or, as this default does, ignore it.
  virtual EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                            const EmStartHint& hint) {
    (void)hint;
    return estimate(first_words, second_words);
  }
  // The same with the two records' indices in the store, which an engine of
  // individual frequencies needs; this default ignores them.
  virtual EmResult estimate(int64_t first_idx, int64_t second_idx, std::span<const uint64_t> first_words,
                            std::span<const uint64_t> second_words, const EmStartHint& hint) {
    (void)first_idx;
    (void)second_idx;
    return estimate(first_words, second_words, hint);
  }
  // Whether the estimates carry their log-likelihood (EmResult::loglik): an
  // engine may leave it NaN where it would be computed for nothing else
  // (no output writes it). Wanted unless told.
  virtual void set_loglik_wanted(bool wanted) { (void)wanted; }
};

// The reference engine: unpacks both records into genotype vectors (-1 for
// missing), fills the nine state vectors marker by marker and runs
// em_estimate. Its buffers are sized once from the marker count.
class ReferencePairEngine final : public PairEngine {
 public:
  // freqs: one allele frequency per marker; must outlive the engine.
  explicit ReferencePairEngine(std::span<const double> freqs);

  EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) override;

 private:
  std::span<const double> freqs_;
  std::vector<int32_t> first_genotypes_;
  std::vector<int32_t> second_genotypes_;
  std::array<std::vector<double>, kStateCt> state_probs_;
};

// The engine of the program: FastEm straight from the packed records, the
// same estimates as the reference engine. One instance per thread.
class FastPairEngine final : public PairEngine {
 public:
  // freqs: one allele frequency per marker; must outlive the engine.
  explicit FastPairEngine(std::span<const double> freqs, EmKernel kernel = EmKernel::kAuto,
                          EmMode mode = EmMode::kClassic);
  // The same on tables that the engines of other threads share.
  FastPairEngine(std::shared_ptr<const FastEmTables> tables, EmKernel kernel, EmMode mode);

  EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) override;
  EmResult estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                    const EmStartHint& hint) override;
  void set_loglik_wanted(bool wanted) override { em_.set_loglik_wanted(wanted); }

 private:
  FastEm em_;
};

}  // namespace kin::kinstate
