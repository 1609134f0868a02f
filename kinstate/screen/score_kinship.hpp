// The kinship's score at zero: a sharper estimate than the screen's counts
// for the pairs the screen cannot rule out, so that fewer of them take the
// EM.
//
// With z(g) = (g - 2p) / sqrt(2p(1 - p)) the standardized genotype (g the
// code, copies of the counted allele; p its frequency, the EM's), over the N
// markers typed in both whose minor allele frequency is at least
// kScoreMinMaf:
//
//   kinship = sum z1 z2 / (2 N),
//
// half the GRM's entry. It is also one step of Newton's method from
// "unrelated" for the chance of one gene shared: per marker that state's
// likelihood ratio to none, less 1, is z1 z2 / 2 exactly, and its expected
// square (the information) is 1/4 whatever p. So it weighs the markers as
// the EM's likelihood does near zero, where the screen's counts
// (KING-robust's) weigh them alike.
//
// Its standard error comes from the spread of the sums over chunks of
// neighbouring markers, as the screen's second stage takes its own
// (screen.hpp): linkage disequilibrium within a chunk widens the spread as it
// widens the estimate's. KING-robust's spread is far wider than the score's
// on the simulator's LD blocks (SD 0.075 against 0.015 over every pair at
// 2,000 individuals and 20,000 markers in blocks of 10 at r 0.9), so a margin
// in its units let through about 6% of the unrelated pairs there to the EM
// (T = 0.0442); with the score's own, 0.2%.
//
// Rare markers are left out: a shared rare allele adds about 1 / (2p) to the
// sum, so a few of them would spread the estimate far wider than the EM's
// bounded likelihood spreads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/screen/score_kernel.hpp"

namespace kin::kinstate {

inline constexpr double kScoreMinMaf = 0.05;
// With frequencies counted from few alleles, the EM draws each pair's genes
// without replacement from them (em/state_prob.hpp), which raises its
// kinship above the frequencies' powers by about 0.9 / X for X alleles (the
// simulator's families at 200 and 500 individuals); the score's margin takes
// twice the mean of 1 / X over the markers.
inline constexpr double kScoreDrawsMargin = 2.0;
// The chunks of the standard error: about kScoreChunkTarget runs of whole
// packed words, at least kScoreChunkMinWords words (256 markers) each; with
// fewer than kScoreChunkMinCount there is none.
inline constexpr std::size_t kScoreChunkTarget = 64;
inline constexpr std::size_t kScoreChunkMinWords = 8;
inline constexpr std::size_t kScoreChunkMinCount = 16;

class ScoreKinship {
 public:
  // freqs: the counted allele's frequency at each marker (NaN, or a minor
  // allele frequency below kScoreMinMaf: the marker is left out). The sums
  // are the kernel of the level in use, or of level.
  explicit ScoreKinship(std::span<const double> freqs);
  ScoreKinship(std::span<const double> freqs, const KernelLevel& level);
  // For an EM that draws without replacement from the allele_cts alleles
  // counted at each marker (one per marker).
  ScoreKinship(std::span<const double> freqs, std::span<const int64_t> allele_cts);

  // What the score adds to its kinship before the threshold rule
  // (PairScreen::score_rules_out): 0, or kScoreDrawsMargin times the mean of
  // 1 / X over the markers counted, for an EM that draws.
  double margin() const noexcept { return margin_; }

  // One record decoded as the kernel takes it (score_kernel.hpp), so that a
  // row of pairs decodes its first record once.
  struct Row {
    std::vector<float> u;
    std::vector<float> v;
    std::vector<uint64_t> counted;
  };
  void decode(std::span<const uint64_t> words, Row& row) const;

  // The kinship above between the decoded row and a packed record
  // (packed_genotypes_internal.hpp), summed chunk by chunk, with its
  // standard error from the chunks' spread: with S_c and N_c chunk c's sum
  // and count, k the kinship and C the chunks,
  // SE = sqrt(C / (C - 1) · sum (S_c - 2 k N_c)²) / (2 N). NaN kinship when
  // no marker is counted in both, NaN SE without enough chunks.
  struct Estimate {
    double kinship = 0.0;
    double chunk_se = 0.0;
    int64_t counted_ct = 0;
  };
  Estimate estimate(const Row& first, std::span<const uint64_t> second_words) const;

 private:
  // Per marker z(g) = offset + g · slope; both 0 for a marker left out.
  std::vector<float> offset_;
  std::vector<float> slope_;
  ScoreSumsFn sums_;
  double margin_ = 0.0;
  // Chunk c's words are [chunk_words_[c], chunk_words_[c + 1]); empty with
  // too few chunks.
  std::vector<std::size_t> chunk_words_;
};

}  // namespace kin::kinstate
