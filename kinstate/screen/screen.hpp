// The kinship screen: a moment estimate of every pair's kinship from counts
// of genotype classes, fast enough to look at every pair of a large sample,
// so that the EM runs only where the kinship may reach a threshold.
//
// Counts, over the markers typed in both individuals of a pair: NSNP, both
// heterozygous (A), opposite homozygotes 0 and 2 (B), and each one's
// heterozygotes (H1, H2). As in KING-robust, R = (A - 2B) / (H1 + H2) has the
// expectation (2φ - F1 - F2) / (2 - F1 - F2) in a population in Hardy-Weinberg
// proportions, whatever the allele frequencies, so for non-inbred pairs it is
// the kinship φ itself. Inbred individuals pull R down (a child of full sibs
// with an unrelated person: about -0.14), so the screen corrects R with each
// individual's inbreeding estimate F = 1 - H / E (H its heterozygous
// markers, E the sum of 2p(1 - p) over its typed markers, F clamped to
// [0, 1]):
//
//   kinship = (R · (2 - F1 - F2) + F1 + F2) / 2
//
// Its sampling error is taken from the pair's own counts: the numerator is a
// sum over markers of +1 (A), -2 (B) or 0, whose variance is estimated by
// A + 4B - (A - 2B)² / NSNP, so
//
//   SE = sqrt(A + 4B - (A - 2B)² / NSNP) / (H1 + H2) · (2 - F1 - F2) / 2,
//
// which shrinks as 1/sqrt(markers): about 0.013 at 5,000 markers and 0.0065
// at 20,000 for unrelated pairs. That SE assumes independent markers; in
// linkage disequilibrium neighbouring markers move together and the pair's
// counts spread wider. So the screen also measures the spread from the
// pair's own counts over chunks of neighbouring markers (64 to 127 chunks,
// fewer below 32,768 markers, of at least 256 markers each; the sum over
// chunks of (X_c - N_c · X / N)², X = A - 2B and N = NSNP of the chunk,
// times C / (C - 1) for C chunks, in place of the numerator's variance
// above): the chunk SE, which is the SE above on
// independent markers and grows with LD that stays within a chunk (what it
// assumes: LD reaches over fewer markers than a chunk holds, and there are
// at least 16 chunks, else it is not used).
//
// Two stages, for a threshold T, after a prefix stage: from 64 blocks (8,192
// markers) on, the counts of the first half of the blocks rule a pair out
// when their own kinship + kScreenMarginSe · L · SE (L below) stays below T,
// the first stage's rule on half the markers, so that only the pairs it
// lets through (about 15% at 20,000 markers, 2,000 individuals) take the
// counts of the rest. Not where a GRM takes the screen's counts of the pairs
// ruled out. (It paid less than its counts suggest: 6% of the run's CPU at
// 5,000 × 20,000, not the screen's 40%; the rest of each pair it lets
// through is counted on its own, outside the tiles.) First, with the fast counts of every pair:
// the pair passes when kinship + kScreenMarginSe · L · SE >= T, L being the
// median over 255 pairs spread over the records of chunk SE / SE (at least
// 1: about 1.0 on unlinked markers, 1.9 to 6 on the simulator's LD blocks of
// 10 to 200 markers). Second, for the pairs that pass the first: the pair
// passes when kinship + kScreenChunkMarginSe · max(SE, chunk SE) >= T. A
// pair also passes when neither is heterozygous at a marker typed in both
// (nothing to judge by). On simulated families (parents and children, sibs,
// half sibs, avuncular, grandparents, cousins, unrelated; 300 individuals, 1%
// missing; unlinked markers at 3,000, 5,000 and 20,000, and LD blocks of 10,
// 50 and 200 markers at 5,000) the pairs whose EM kinship φ is 0.02 or more
// had screen values at most 2.0 max(SE, chunk SE) below φ (3.2 with blocks of
// 200 markers, at ρ 0.95), and on unlinked markers at most 0.8 SE below T =
// 0.0442; with independent SE alone, blocks of 50 markers gave 6.3 SE and
// of 200 13 SE, beyond any fixed margin. 3.5 SE in the first stage lets
// through about 0.06% of unrelated pairs at 20,000 markers, T = 0.0442; the
// second stage's 3.0 cuts the pairs that the EM then puts below T by about
// 80% (at 2,000 and 5,000 individuals; 2.5 would cut 98%).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/huge_pages.hpp"
#include "common/plink_fileset.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/records/pair_order.hpp"
#include "kinstate/screen/score_kinship.hpp"
#include "kinstate/screen/screen_kernel.hpp"

namespace kin::kinstate {

inline constexpr std::string_view kScreenHeader = "#FID1\tIID1\tFID2\tIID2\tNSNP\tKINSHIP\n";
inline constexpr double kScreenMarginSe = 3.5;
inline constexpr double kScreenChunkMarginSe = 3.0;
inline constexpr double kScoreMarginSe = 2.0;
inline constexpr double kScoreMinThresholdSe = 5.0;
inline constexpr double kScoreScreenMarginSe = 1.5;
inline constexpr double kScoreScreenMaxInbreeding = 0.05;
inline constexpr double kScoreScreenMaxThreshold = 0.12;
inline constexpr double kScoreCurvature = 0.5;
// The score's stage is for individuals whose inbreeding estimate is at most
// this: the children of full sibs (F = 0.25) with their estimates' spread
// in LD, the most inbred of the simulator's families, against which its
// margin was measured.
inline constexpr double kScoreMaxInbreeding = 0.35;

// The straightforward count, marker by marker, from two packed records
// (packed_genotypes.hpp, code 3 = missing) of marker_ct markers.
ScreenCounts screen_counts_by_marker(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                                     std::size_t marker_ct);

// The kinship and its standard error above, from a pair's counts and the two
// individuals' inbreeding estimates (already clamped to [0, 1]).
double screen_kinship(const ScreenCounts& counts, double first_inbreeding, double second_inbreeding);
double screen_standard_error(const ScreenCounts& counts, double first_inbreeding, double second_inbreeding);

// The screen kernels by the level that builds them (kernels/kernel_levels.hpp).
// KING-robust's kinship between families, the KINSHIP that KING and PLINK 2
// print: with H1 = first_het_ct and H2 = counts.het_sum - H1 (each one's
// heterozygous markers among those typed in both) and Hmin the smaller,
//   (A - 2B) / (2 Hmin) + 1/2 - (H1 + H2) / (4 Hmin),
// which takes no allele frequency and no inbreeding estimate; NaN when
// Hmin is 0.
double king_robust_kinship(const ScreenCounts& counts, int32_t first_het_ct);

enum class ScreenKernel {
  kAuto,      // the one of the level in use (KIN_ISA, or the first the CPU runs)
  kByMarker,  // screen_counts_by_marker on the packed records
  kBaseline,  // bit planes, any x86-64
  kPopcnt,    // bit planes with the POPCNT instruction
  kAvx2,      // bit planes, AVX2 nibble-lookup popcounts
};

bool popcnt_kernel_available();
bool avx2_kernel_available();

// Every record of a store as bit planes in memory (screen_kernel::PlaneBlock,
// 128 markers a block): code 0, heterozygous, code 2, typed (lanes past the
// last marker in none). Counting a pair is then a few ANDs and popcounts per
// 64 markers, no branch per marker. Holds about n · M / 2 bytes (twice the packed records)
// and the identifiers; read-only after construction, so any number of threads
// may use one instance.
class PairScreen {
 public:
  // store: finished; freqs: the frequency pass's, one per marker; the planes
  // are built on up to thread_ct threads. Throws kin::Error when the store
  // cannot be read, or when kernel is kPopcnt or kAvx2 and the CPU lacks it.
  PairScreen(const PackedStore& store, std::span<const double> freqs, ScreenKernel kernel = ScreenKernel::kAuto,
             int32_t thread_ct = 1);
  // The same with the screen kernel that level runs (its own or the one of
  // the level below); throws kin::Error when this CPU does not run it.
  PairScreen(const PackedStore& store, std::span<const double> freqs, const KernelLevel& level);

  int64_t record_ct() const noexcept { return record_ct_; }
  ScreenKernel kernel() const noexcept { return kernel_; }
  std::string_view identifier(int64_t record_idx) const;
  // The family and individual IDs that the screen table writes: those of
  // set_names, or "0" and the store's identifier (PLINK 2's names of a sample
  // without a family ID).
  std::string_view family_id(int64_t record_idx) const;
  std::string_view individual_id(int64_t record_idx) const;
  // FID and IID of each record, record_ct() of them; samples must outlive the
  // screen.
  void set_names(std::span<const FamSample> samples) { samples_ = samples; }
  // 1 - H / E of the record, clamped to [0, 1]; 0 when E is 0.
  double inbreeding(int64_t record_idx) const { return inbreeding_[static_cast<std::size_t>(record_idx)]; }
  // Each record's inbreeding from elsewhere (records/inbreeding.hpp, with the
  // frequencies the run settles on) in place of 1 - H / E of the constructor's
  // frequencies; clamped to [0, 1] as those are, NaN taken as 0.
  void set_inbreeding(std::span<const double> inbreeding);

  ScreenCounts counts(int64_t first_idx, int64_t second_idx) const;
  // H1 of the pair: the first record's heterozygous markers among those typed
  // in both.
  int32_t first_het_ct(int64_t first_idx, int64_t second_idx) const;
  // The counts of the span's pairs in row order, counts.size() == span.pair_ct,
  // computed tile by tile so that each record's planes are read from cache
  // for many pairs.
  void span_counts(const PairSpan& span, std::span<ScreenCounts> counts) const;
  // The same over the first block_end blocks only (all of them for the
  // marker-by-marker kernel, or when block_end reaches the end).
  void span_counts(const PairSpan& span, std::span<ScreenCounts> counts, std::size_t block_end) const;
  // The same over blocks [block_begin, block_end) (all of them for the
  // marker-by-marker kernel).
  void span_counts(const PairSpan& span, std::span<ScreenCounts> counts, std::size_t block_begin,
                   std::size_t block_end) const;

  // The prefix stage, before the first: the counts of the first
  // prefix_block_ct() blocks (half of them; 0, no prefix stage, below
  // kPrefixMinBlocks blocks or with the marker-by-marker kernel) rule a pair
  // out when their own kinship + kScreenMarginSe · L · SE stays below the
  // threshold, the first stage's rule on half the markers; the pairs they
  // do not rule out take the counts of the rest (counts_from) and go on.
  std::size_t prefix_block_ct() const noexcept;
  bool prefix_rules_out(int64_t first_idx, int64_t second_idx, const ScreenCounts& prefix_counts,
                        double min_kinship) const;
  // The same with the two individuals' inbreeding given (clamped to [0, 1])
  // in place of the screen's own. The bound rises with F1 + F2 (it is
  // u + (F1 + F2)(1 - u) / 2, u its value at F = 0, and stays at 1 or
  // above where u does), so a pair not ruled out with inbreeding at some
  // upper bounds is not ruled out with any below them; the same holds for
  // passes below.
  bool prefix_rules_out(int64_t first_idx, int64_t second_idx, const ScreenCounts& prefix_counts,
                        double min_kinship, double first_inbreeding, double second_inbreeding) const;
  // The counts of the first block_end blocks of one pair.
  ScreenCounts counts_to(int64_t first_idx, int64_t second_idx, std::size_t block_end) const;
  ScreenCounts counts_from(int64_t first_idx, int64_t second_idx, std::size_t block_begin) const;

  double kinship(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts) const;
  // The kinship's standard error from the spread of the pair's counts over
  // chunks of neighbouring markers (see above); NaN with fewer than
  // kChunkMinCount chunks or nothing to judge by.
  double chunk_standard_error(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts) const;
  // How much wider linkage disequilibrium makes the kinship's spread than
  // independent markers would (see above); 1 without it.
  double ld_factor() const noexcept { return ld_factor_; }
  // The first stage alone: false when the pair's fast counts rule it out.
  bool first_stage_passes(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts,
                          double min_kinship) const;
  // A record's bit planes, the layout of screen_kernel::PlaneBlock.
  std::span<const screen_kernel::PlaneBlock> planes(int64_t record_idx) const { return blocks_of(record_idx); }
  // True when the pair's kinship may reach min_kinship (see above).
  bool passes(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts, double min_kinship) const;
  bool passes(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts, double min_kinship,
              double first_inbreeding, double second_inbreeding) const;
  // The score's stage, for a pair the first stage passes: given the
  // pair's counts, its score kinship and the score's chunk SE
  // (score_kinship.hpp), and what the score adds to its kinship
  // (ScoreKinship::margin), true when either of two rules rules the pair
  // out. Both compare score + margin + kScoreCurvature · T² with T less a
  // margin of standard errors, and each was measured by itself against the
  // EM on every pair of the simulator's families, at thresholds just below
  // the pairs' kinships (K).
  //
  // In the score's own units, where both individuals' inbreeding is at most
  // kScoreMaxInbreeding and T >= kScoreMinThresholdSe · S:
  //   score + margin + kScoreMarginSe · S + kScoreCurvature · T² < T,
  // S = max(1 / (2 sqrt(N)), chunk SE), the first the SE at independent
  // markers. On 2,000 individuals at 20,000 markers unlinked and in LD
  // blocks of 10 and 50 at r 0.9; 1,200 in two populations, three with
  // admixed founders, blocks of 20 at r 0.95, U-shaped frequencies in blocks
  // of 10, 1% genotype errors, and 5,000 markers in blocks of 20; 500 in
  // blocks of 10 and 50: where K >= 5 S, the EM lay at most 1.2 S above
  // score + 0.5 K², inbred members or not (an inbred member's wider spread
  // widens S). Below 4 S it lay up to 3 S above: an unrelated pair's EM
  // kinship there is the noise that its nine states fit, which the score
  // does not follow, so a threshold that low is left to the other rule.
  //
  // In the screen's units, where both individuals' inbreeding is at most
  // kScoreScreenMaxInbreeding and T is at most kScoreScreenMaxThreshold:
  //   score + margin + kScoreScreenMarginSe · S' + kScoreCurvature · T² < T,
  // S' = max(SE, chunk SE) of the screen's kinship, or L · SE without a
  // chunk SE: wider than S in LD (KING-robust's spread is), so it holds
  // where T is low against S. The EM lay at most 0.9 S' above the score
  // between kinships 0.02 and 0.12; above, the score of a parent and child
  // in blocks of 50 fell 2.4 S below the EM's 0.25, more than S' allows.
  //
  // A NaN score rules nothing out.
  bool score_rules_out(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts,
                       const ScoreKinship::Estimate& score, double margin, double min_kinship) const;
  // The first of the two rules alone, which needs no counts.
  bool score_alone_rules_out(int64_t first_idx, int64_t second_idx, const ScoreKinship::Estimate& score,
                             double margin, double min_kinship) const;

 private:
  using Block = screen_kernel::PlaneBlock;
  // Chunks of the second stage: about kChunkTarget of them, of at least
  // kChunkMinBlocks blocks (256 markers) each.
  static constexpr std::size_t kChunkTarget = 64;
  static constexpr std::size_t kChunkMinBlocks = 2;
  static constexpr std::size_t kChunkMinCount = 16;
  static constexpr int64_t kLdSamplePairs = 255;
  static constexpr std::size_t kPrefixMinBlocks = 64;
  double measure_ld_factor() const;
  bool first_stage_passes(const ScreenCounts& counts, double min_kinship, double first_inbreeding,
                          double second_inbreeding) const;
  // chunk_standard_error without the factor (2 - F1 - F2) / 2.
  double chunk_spread(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts) const;
  std::span<const Block> blocks_of(int64_t record_idx) const;
  PairScreen(const PackedStore& store, std::span<const double> freqs, ScreenKernel kernel, const KernelLevel& level,
             int32_t thread_ct);
  ScreenCounts count_blocks(int64_t first_idx, int64_t second_idx) const;

  int64_t record_ct_ = 0;
  std::size_t marker_ct_ = 0;
  std::size_t block_ct_ = 0;
  ScreenKernel kernel_ = ScreenKernel::kAuto;
  ScreenCountFn count_ = nullptr;
  LargeArray<Block> blocks_;                 // record_ct_ · block_ct_, record after record
  std::vector<std::vector<uint64_t>> words_;  // packed records, kByMarker only
  std::vector<double> inbreeding_;
  double ld_factor_ = 1.0;
  std::string identifiers_;
  std::vector<std::size_t> identifier_ends_;
  std::span<const FamSample> samples_;
};

// Told, on worker threads and in any order, of each pair that the screen
// ruled out, with its counts; each pair at most once, so writing into a place
// of the pair's own needs no lock.
class ScreenedOutSink {
 public:
  virtual ~ScreenedOutSink() = default;
  virtual void screened_out(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts) = 0;
};

// Appends the pair's row of the screen table, tab-separated: FID1 IID1 FID2
// IID2 (family_id, individual_id), NSNP, the kinship as "%f".
void append_screen_row(std::string& out, const PairScreen& screen, int64_t first_idx, int64_t second_idx,
                       int32_t nsnp, double kinship);

}  // namespace kin::kinstate
