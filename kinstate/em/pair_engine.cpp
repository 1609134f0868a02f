/*
 * Turns two individuals' packed genotypes into an EM estimate in two ways. The reference engine
 * unpacks each marker, tabulates the nine state probabilities and passes them to em_estimate,
 * while the fast engine forwards the packed words to its em_ member.
 */
#include "kinstate/em/pair_engine.hpp"

#include <utility>

#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {
namespace {

int32_t unpack_genotype(uint32_t code) { return code == kMissingCode ? -1 : static_cast<int32_t>(code); }

}  // namespace

ReferencePairEngine::ReferencePairEngine(std::span<const double> freqs)
    : freqs_(freqs), first_genotypes_(freqs.size()), second_genotypes_(freqs.size()) {
  for (std::vector<double>& vector : state_probs_) vector.assign(freqs.size(), 0.0);
}

// Overwrites the member buffers on every call, so one engine must not serve two threads at once.
// Both word spans must hold a genotype for each of the freqs_.size() markers.
EmResult ReferencePairEngine::estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) {
  const std::size_t marker_ct = freqs_.size();
  for (std::size_t m = 0; m < marker_ct; ++m) {
    first_genotypes_[m] = unpack_genotype(packed_get(first_words, m));
    second_genotypes_[m] = unpack_genotype(packed_get(second_words, m));
  }
  for (std::size_t m = 0; m < marker_ct; ++m) {
    for (std::size_t k = 0; k < kStateCt; ++k)
      state_probs_[k][m] = kStateProbFns[k](first_genotypes_[m], second_genotypes_[m], freqs_[m]);
  }
  // These spans only view the member vectors, which stay unchanged until em_estimate returns.
  StateProbVectors spans;
  for (std::size_t k = 0; k < kStateCt; ++k) spans[k] = state_probs_[k];
  return em_estimate(static_cast<int32_t>(marker_ct), spans);
}

FastPairEngine::FastPairEngine(std::span<const double> freqs, EmKernel kernel, EmMode mode)
    : em_(freqs, kernel, mode) {}

// Takes tables built beforehand, so that several engines can share one set.
FastPairEngine::FastPairEngine(std::shared_ptr<const FastEmTables> tables, EmKernel kernel, EmMode mode)
    : em_(std::move(tables), kernel, mode) {}

EmResult FastPairEngine::estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) {
  return em_.estimate(first_words, second_words);
}

EmResult FastPairEngine::estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                                  const EmStartHint& hint) {
  return em_.estimate(first_words, second_words, hint);
}

}  // namespace kin::kinstate
