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
// The sums are formed in tiles of pairs (estimate_tile): the records' chunks
// decoded to floats once, each used from cache for many pairs, two first
// records by six second ones in registers, in the same order of additions
// as one pair by itself (score_kernel.hpp), so a pair's estimate is the same
// bits whichever way it was formed.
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
#include "kinstate/screen/screen_kernel.hpp"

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
  // are the kernels of the level in use, or of level.
  explicit ScoreKinship(std::span<const double> freqs);
  ScoreKinship(std::span<const double> freqs, const KernelLevel& level);
  // For an EM that draws without replacement from the allele_cts alleles
  // counted at each marker (one per marker).
  ScoreKinship(std::span<const double> freqs, std::span<const int64_t> allele_cts);

  // What the score adds to its kinship before the threshold rule
  // (PairScreen::score_rules_out): 0, or kScoreDrawsMargin times the mean of
  // 1 / X over the markers counted, for an EM that draws.
  double margin() const noexcept { return margin_; }

  // One record decoded: z (score_kernel.hpp) in whole 32-marker words, and
  // counted, bit k of word w for marker 32w + k, its typed markers that the
  // score counts.
  struct Row {
    std::vector<float> z;
    std::vector<uint32_t> counted;
  };
  // From a packed record (packed_genotypes_internal.hpp), or from a record's
  // screen planes (screen_kernel::PlaneBlock, as PairScreen::planes gives
  // them).
  void decode(std::span<const uint64_t> words, Row& row) const;
  void decode(std::span<const screen_kernel::PlaneBlock> planes, Row& row) const;

  // The kinship above between two decoded records, summed chunk by chunk,
  // with its standard error from the chunks' spread: with S_c and N_c chunk
  // c's sum and count, k the kinship and C the chunks,
  // SE = sqrt(C / (C - 1) · sum (S_c - 2 k N_c)²) / (2 N). NaN kinship when
  // no marker is counted in both, NaN SE without enough chunks.
  struct Estimate {
    double kinship = 0.0;
    double chunk_se = 0.0;
    int64_t counted_ct = 0;
  };
  Estimate estimate(const Row& first, const Row& second) const;

  // What estimate_tile keeps between calls, one per thread.
  struct TileBuffers {
    std::vector<Row> firsts;
    std::vector<ScoreWordBits> bits;
    std::vector<float> seconds_z;
    std::vector<uint32_t> seconds_counted;
    std::vector<float> sums;
    std::vector<int32_t> counts;
    std::vector<double> totals;  // the four sums of ChunkTotals, a tile's pairs each
    std::vector<int64_t> counted_cts;
    std::vector<const float*> first_z;
    std::vector<const float*> second_z;
    std::vector<const uint32_t*> first_counted;
    std::vector<const uint32_t*> second_counted;
  };
  // The estimate of every pair of a first and a second record, each given by
  // its screen planes, into out[i · seconds.size() + j]: the same as
  // estimate() of the two decoded. Chunk by chunk over tiles of
  // kTileSeconds second records, so that each record is decoded once and
  // each decoded chunk serves many pairs from cache.
  static constexpr std::size_t kTileSeconds = 16;
  static constexpr std::size_t kTileTotalsBytes = std::size_t{256} << 10;
  void estimate_tile(std::span<const std::span<const screen_kernel::PlaneBlock>> firsts,
                     std::span<const std::span<const screen_kernel::PlaneBlock>> seconds, TileBuffers& buffers,
                     std::span<Estimate> out) const;

 private:
  void decode_bits(std::span<const ScoreWordBits> bits, std::size_t word_begin, float* z, uint32_t* counted) const;
  // Words [word_begin, word_begin + word_ct) of a record's planes, through
  // bits (grown as needed).
  void decode_planes(std::span<const screen_kernel::PlaneBlock> planes, std::size_t word_begin, std::size_t word_ct,
                     std::vector<ScoreWordBits>& bits, float* z, uint32_t* counted) const;
  // The chunks' word bounds: chunk_words_, or one chunk of every word.
  std::span<const std::size_t> layout() const noexcept;
  // The estimate from pair k's totals.
  Estimate finish(const score_kernel::ChunkTotals& totals, std::size_t k) const;

  std::size_t word_ct_ = 0;
  std::size_t stride_ = 0;  // 32 · word_ct_
  // z(0), z(1), z(2) of each marker, stride_ apart; 0 for a marker left out
  // and past the last.
  std::vector<float> table_;
  std::vector<uint32_t> kept_;  // bit k of word w: marker 32w + k counted
  ScoreDecodeFn decode_;
  ScoreChunkFn chunk_;
  double margin_ = 0.0;
  // Chunk c's words are [chunk_words_[c], chunk_words_[c + 1]); empty with
  // too few chunks.
  std::vector<std::size_t> chunk_words_;
  std::size_t whole_[2] = {0, 0};
};

}  // namespace kin::kinstate
