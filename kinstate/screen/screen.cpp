/*
 * Counts how pairs of records share genotypes and tells which pairs fall below a kinship threshold
 * by more than a margin of standard errors. Construction turns the packed records into bit planes,
 * takes each record's inbreeding, and then measures on sample pairs how far linkage disequilibrium
 * widens the error. A pair's counts give a kinship and a cheap standard error for the first stage;
 * the spread over chunks, which means counting again, serves the pairs that get through. The
 * score's tests put ScoreKinship's estimate to the same threshold. Where a needed number is
 * missing, the tests let the pair through.
 */
#include "kinstate/screen/screen.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/records/split_work_internal.hpp"

namespace kin::kinstate {
namespace {

using screen_kernel::kBlockMarkers;
constexpr std::size_t kHalfMarkers = kBlockMarkers / 2;
// Records are read from the store in batches of about this size.
constexpr std::size_t kReadBytes = std::size_t{1} << 22;
// Chunks of records per thread in the constructor, so that the threads that
// start late or run slow take fewer.
constexpr int64_t kChunksPerThread = 4;
// A tile's column records take about this much cache (Zen 3 and Skylake-SP
// cores have 512 KB and 1 MB of L2).
constexpr std::size_t kTileBytes = std::size_t{256} << 10;

// Expected heterozygosity 2p(1 - p) of a marker; 0 where the frequency is no
// frequency (a marker untyped in every record has 0/0).
double expected_het(double p) { return p >= 0.0 && p <= 1.0 ? 2.0 * p * (1.0 - p) : 0.0; }

}  // namespace

// Markers missing in either record are skipped, and one heterozygous in both adds 2 to het_sum.
// Codes 1, 1, 0, 2 against 1, 0, 2, missing give nsnp 3, het_sum 3, het_het 1 and opposite_hom 1.
ScreenCounts screen_counts_by_marker(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                                     std::size_t marker_ct) {
  ScreenCounts counts;
  for (std::size_t marker_idx = 0; marker_idx < marker_ct; ++marker_idx) {
    const uint32_t a = packed_get(first_words, marker_idx);
    const uint32_t b = packed_get(second_words, marker_idx);
    if (a == kMissingCode || b == kMissingCode) continue;
    ++counts.nsnp;
    if (a == 1) ++counts.het_sum;
    if (b == 1) ++counts.het_sum;
    if (a == 1 && b == 1) ++counts.het_het;
    if ((a == 0 && b == 2) || (a == 2 && b == 0)) ++counts.opposite_hom;
  }
  return counts;
}

// With het_het 300, opposite_hom 50 and het_sum 800 the ratio is 0.25, which is the kinship of two
// records without inbreeding; at 0.1 each it becomes (0.25 * 1.8 + 0.2) / 2 = 0.325. With het_sum
// 0 the ratio is NaN, or minus infinity if there are opposite homozygotes, so the tests below look
// at het_sum first.
double screen_kinship(const ScreenCounts& counts, double first_inbreeding, double second_inbreeding) {
  const double ratio = (static_cast<double>(counts.het_het) - 2.0 * static_cast<double>(counts.opposite_hom)) /
                       static_cast<double>(counts.het_sum);
  const double inbred = first_inbreeding + second_inbreeding;
  return (ratio * (2.0 - inbred) + inbred) / 2.0;
}

// Takes the markers as independent, each adding 1 (both heterozygous), -2 (opposite homozygotes)
// or 0 to the numerator. The variance is the sum of squares, a + 4b, less the squared sum over
// nsnp: for 300, 50 and 2,000 markers, 500 - 20 = 480. Over a het_sum of 800 that gives an error
// of 0.027 without inbreeding.
double screen_standard_error(const ScreenCounts& counts, double first_inbreeding, double second_inbreeding) {
  const double a = counts.het_het;
  const double b = counts.opposite_hom;
  const double numerator = a - 2.0 * b;
  const double variance = a + 4.0 * b - numerator * numerator / static_cast<double>(counts.nsnp);
  return std::sqrt(std::max(variance, 0.0)) /
         static_cast<double>(counts.het_sum) *
         (2.0 - first_inbreeding - second_inbreeding) / 2.0;
}

namespace {

// The level whose screen kernel a ScreenKernel names.
const KernelLevel& screen_level(ScreenKernel kernel) {
  // Whatever is not one of the two named kernels becomes "baseline" here. PairScreen's constructor
  // does not ask for kAuto and kByMarker, which take the active level.
  const std::string_view name = kernel == ScreenKernel::kAvx2     ? "avx2"
                                : kernel == ScreenKernel::kPopcnt ? "popcnt"
                                                                  : "baseline";
  for (const KernelLevel& level : kernel_levels()) {
    if (level.name == name) return level;
  }
  // Reached when no level has the name: the last in the list stands in.
  return kernel_levels().back();
}

}  // namespace

bool popcnt_kernel_available() { return screen_level(ScreenKernel::kPopcnt).runs_here(); }
bool avx2_kernel_available() { return screen_level(ScreenKernel::kAvx2).runs_here(); }

// first_het_ct must be over the markers typed in both, as het_sum is, or the subtraction does not
// give the second's count. With 350 and 450 heterozygotes, het_het 300 and opposite_hom 50 this is
// 200 / 700 + 0.5 - 800 / 1400 = 0.214; with 400 in each it is 0.25, the plain ratio.
double king_robust_kinship(const ScreenCounts& counts, int32_t first_het_ct) {
  const int32_t second_het_ct = counts.het_sum - first_het_ct;
  const double smaller = std::min(first_het_ct, second_het_ct);
  // A record without heterozygotes at the shared markers would divide by zero.
  if (smaller <= 0) return std::numeric_limits<double>::quiet_NaN();
  const double a = counts.het_het;
  const double b = counts.opposite_hom;
  return (a - 2.0 * b) / (2.0 * smaller) + 0.5 - static_cast<double>(counts.het_sum) / (4.0 * smaller);
}


PairScreen::PairScreen(const PackedStore& store, std::span<const double> freqs, ScreenKernel kernel,
                       int32_t thread_ct)
    : PairScreen(store, freqs, kernel,
                 kernel == ScreenKernel::kAuto || kernel == ScreenKernel::kByMarker
                     ? active_kernel_level()
                     : screen_level(kernel),
                 thread_ct) {}

PairScreen::PairScreen(const PackedStore& store, std::span<const double> freqs, const KernelLevel& level)
    : PairScreen(store, freqs, ScreenKernel::kAuto, level, 1) {}

// The other constructors end here. Its steps depend on their order: the CPU check before any
// kernel runs, the planes and inbreeding before measure_ld_factor, which reads both, and the
// joining of identifiers after all chunks are done.
PairScreen::PairScreen(const PackedStore& store, std::span<const double> freqs, ScreenKernel kernel,
                       const KernelLevel& level, int32_t thread_ct)
    : record_ct_(store.record_ct()),
      marker_ct_(static_cast<std::size_t>(store.marker_ct())),
      block_ct_((marker_ct_ + kBlockMarkers - 1) / kBlockMarkers),
      kernel_(kernel),
      count_(kernels_of(level).screen_count) {
  if (kernel == ScreenKernel::kPopcnt && !level.runs_here()) {
    throw Error("", 0, "the POPCNT screen kernel was asked for, but this CPU lacks POPCNT");
  }
  if (kernel == ScreenKernel::kAvx2 && !level.runs_here()) {
    throw Error("", 0, "the AVX2 screen kernel was asked for, but this CPU lacks AVX2");
  }
  // The general check follows the two named ones, so that those kernels get the message that tells
  // which instructions are lacking.
  if (!level.runs_here()) {
    throw Error("", 0, "the screen kernel of the " + std::string(level.name) +
                           " level was asked for, but this CPU does not run it");
  }

  // Summed once over all markers; each record then subtracts its missing ones, which are usually
  // few, instead of summing its typed ones. freqs needs an entry for each marker.
  double all_expected = 0.0;
  for (double p : freqs) all_expected += expected_het(p);
  const auto record_ct = static_cast<std::size_t>(record_ct_);
  // Left uninitialized here: each record's blocks are written whole by the
  // thread that builds them (the first touch of their pages too), not
  // zeroed first on this one.
  blocks_ = LargeArray<Block>(record_ct * block_ct_);
  inbreeding_.assign(record_ct, 0.0);
  identifier_ends_.assign(record_ct, 0);
  // The packed words are kept just for counting by marker. The planes are built in that case too,
  // since the chunk spread and first_het_ct read them.
  if (kernel_ == ScreenKernel::kByMarker) words_.resize(record_ct);

  // Chunks of records to whichever of up to thread_ct threads is free, each
  // thread reading a chunk's records at once into a buffer of its own and
  // writing only the chunk's planes and inbreeding; the chunks' identifiers
  // are joined in record order afterwards.
  const std::size_t word_ct = store.word_ct();
  // As many records as fit in kReadBytes, at 8 bytes a word, but at least one and no more than
  // there are.
  const int64_t batch = std::clamp<int64_t>(static_cast<int64_t>(kReadBytes / (store.slot_word_ct() * 8)), 1,
                                            std::max<int64_t>(1, record_ct_));
  // For 100,000 records, 8 threads and slots of 4,096 bytes, the share is 100,000 / 32 = 3,125
  // records, held to the batch of 1,024; that makes 98 chunks, the last one short.
  const int64_t chunk = std::clamp<int64_t>(record_ct_ / (kChunksPerThread * std::max(thread_ct, 1)), 1, batch);
  const int64_t chunk_ct = (record_ct_ + chunk - 1) / chunk;
  std::vector<std::string> chunk_identifiers(static_cast<std::size_t>(std::max<int64_t>(chunk_ct, 1)));
  std::vector<std::optional<RecordBlock>> buffers(static_cast<std::size_t>(std::max(thread_ct, 1)));
  auto fill_chunk = [&](int32_t thread_idx, int64_t begin, int64_t end) {
    // begin / chunk finds this chunk's own string as long as the work is cut at multiples of
    // chunk. No two chunks then write to the same string.
    std::string& identifiers = chunk_identifiers[static_cast<std::size_t>(begin / chunk)];
    std::optional<RecordBlock>& records_place = buffers[static_cast<std::size_t>(thread_idx)];
    // Made at a thread's first chunk and used again for its later ones; it has room for a full
    // chunk.
    if (!records_place) records_place.emplace(store, chunk);
    RecordBlock& records = *records_place;
    const int64_t count = end - begin;
    store.read_block(begin, count, records);
    for (int64_t pos = 0; pos < count; ++pos) {
      const auto record_idx = static_cast<std::size_t>(begin + pos);
      const std::span<const uint64_t> words = records.words(pos);
      identifiers.append(records.identifier(pos));
      // An end within this chunk's string for now; the chunk's offset is added once all are done.
      identifier_ends_[record_idx] = identifiers.size();
      if (kernel_ == ScreenKernel::kByMarker) words_[record_idx].assign(words.begin(), words.end());

      Block* blocks = &blocks_[record_idx * block_ct_];
      // An odd number of halves leaves the last block's second half to be
      // cleared: no marker lies there.
      if (block_ct_ > 0) blocks[block_ct_ - 1] = Block{};
      uint64_t het_ct = 0;
      double missing_expected = 0.0;
      const std::size_t half_ct = (marker_ct_ + kHalfMarkers - 1) / kHalfMarkers;
      for (std::size_t half_idx = 0; half_idx < half_ct; ++half_idx) {
        const uint64_t low_word = words[2 * half_idx];
        // A half takes two packed words of 32 markers. With 80 markers there are three words, so
        // the second half has no high word and reads it as 0.
        const uint64_t high_word = 2 * half_idx + 1 < word_ct ? words[2 * half_idx + 1] : 0;
        const uint64_t low = even_bits(low_word) | (even_bits(high_word) << 32);
        const uint64_t high = even_bits(low_word >> 1) | (even_bits(high_word >> 1) << 32);
        const std::size_t lane_ct = std::min(kHalfMarkers, marker_ct_ - half_idx * kHalfMarkers);
        // A shift by 64 is undefined, so a full half gets its mask apart. In the case of 80
        // markers the second half has 16 lanes and the mask 0xFFFF.
        const uint64_t valid = lane_ct == kHalfMarkers ? ~uint64_t{0} : (uint64_t{1} << lane_ct) - 1;
        // Code 0 is two clear bits, which is also what empty lanes look like, so this plane needs
        // the mask. The others need a set bit and go without it: the store's bits past the last
        // marker must be clear.
        const uint64_t zero = ~low & ~high & valid;
        const uint64_t het = low & ~high;
        const uint64_t two = ~low & high;
        Block& block = blocks[half_idx / 2];
        // Half 3, for example, goes to block 1, slots 2 and 3.
        const std::size_t slot = 2 * (half_idx % 2);
        block.het_typed[slot] = het;
        block.het_typed[slot + 1] = zero | het | two;
        block.zero_two[slot] = zero;
        block.zero_two[slot + 1] = two;
        het_ct += static_cast<uint64_t>(std::popcount(het));
        // Each turn takes the lowest set bit and then clears it, so the loop runs once per missing
        // marker.
        for (uint64_t missing = low & high; missing != 0; missing &= missing - 1) {
          missing_expected +=
              expected_het(freqs[half_idx * kHalfMarkers + static_cast<std::size_t>(std::countr_zero(missing))]);
        }
      }
      const double expected = all_expected - missing_expected;
      // With 360 heterozygotes where 400 are expected, this is 0.1. More heterozygotes than
      // expected make it negative, and the clamp below sets that to 0. A record with nothing
      // expected counts as not inbred.
      const double inbreeding = expected > 0.0 ? 1.0 - static_cast<double>(het_ct) / expected : 0.0;
      inbreeding_[record_idx] = std::clamp(inbreeding, 0.0, 1.0);
    }
  };
  split_work_in_chunks(record_ct_, thread_ct, chunk, fill_chunk);
  // Counts sample pairs, so it needs the planes and inbreeding of all records, which are complete
  // at this point.
  ld_factor_ = measure_ld_factor();
  // The ends so far count within each chunk's identifiers.
  for (int64_t chunk_idx = 0; chunk_idx < chunk_ct; ++chunk_idx) {
    // Taken before the chunk's string is appended: if the earlier chunks hold 40 bytes, an end of
    // 5 in this one becomes 45.
    const std::size_t offset = identifiers_.size();
    const auto chunk_begin = static_cast<std::size_t>(chunk_idx * chunk);
    const auto chunk_end = static_cast<std::size_t>(std::min(record_ct_, (chunk_idx + 1) * chunk));
    for (std::size_t record_idx = chunk_begin; record_idx < chunk_end; ++record_idx) identifier_ends_[record_idx] += offset;
    identifiers_.append(chunk_identifiers[static_cast<std::size_t>(chunk_idx)]);
  }
}

// A record begins where the one before it ends. The view points into identifiers_ and lives no
// longer than it.
std::string_view PairScreen::identifier(int64_t record_idx) const {
  const auto idx = static_cast<std::size_t>(record_idx);
  const std::size_t begin = idx == 0 ? 0 : identifier_ends_[idx - 1];
  return std::string_view(identifiers_).substr(begin, identifier_ends_[idx] - begin);
}

// Takes one value per record. NaN becomes 0, not inbred. ld_factor_ is left as it is: the
// inbreeding factor stands in both standard errors of its ratios and cancels.
void PairScreen::set_inbreeding(std::span<const double> inbreeding) {
  for (std::size_t idx = 0; idx < inbreeding_.size(); ++idx) {
    inbreeding_[idx] = std::isnan(inbreeding[idx]) ? 0.0 : std::clamp(inbreeding[idx], 0.0, 1.0);
  }
}

// Without sample names the family is "0", and the individual below is the store's own identifier.
std::string_view PairScreen::family_id(int64_t record_idx) const {
  return samples_.empty() ? std::string_view("0") : std::string_view(samples_[static_cast<std::size_t>(record_idx)].fid);
}

std::string_view PairScreen::individual_id(int64_t record_idx) const {
  return samples_.empty() ? identifier(record_idx) : std::string_view(samples_[static_cast<std::size_t>(record_idx)].iid);
}

std::span<const PairScreen::Block> PairScreen::blocks_of(int64_t record_idx) const {
  return std::span<const Block>(blocks_.get() + static_cast<std::size_t>(record_idx) * block_ct_, block_ct_);
}

// Both ways give the same four counts; this one goes marker by marker through the packed words,
// the other through the planes with the level's kernel.
ScreenCounts PairScreen::count_blocks(int64_t first_idx, int64_t second_idx) const {
  if (kernel_ == ScreenKernel::kByMarker) {
    return screen_counts_by_marker(words_[static_cast<std::size_t>(first_idx)],
                                   words_[static_cast<std::size_t>(second_idx)], marker_ct_);
  }
  return count_(blocks_of(first_idx), blocks_of(second_idx));
}

ScreenCounts PairScreen::counts(int64_t first_idx, int64_t second_idx) const {
  return count_blocks(first_idx, second_idx);
}

// Half of the blocks, rounded down. 0 means that no prefix is worth counting, or that the screen
// counts by marker, where counts_to gives the whole pair.
std::size_t PairScreen::prefix_block_ct() const noexcept {
  return kernel_ != ScreenKernel::kByMarker && block_ct_ >= kPrefixMinBlocks ? block_ct_ / 2 : 0;
}

// The counts are sums over markers, so these add to counts_to's for the same block to make the
// whole pair's: with 101 blocks and a prefix of 50, this takes blocks 50 to 100. Counting by
// marker is the exception, as counts_to then ignores its bound.
ScreenCounts PairScreen::counts_from(int64_t first_idx, int64_t second_idx, std::size_t block_begin) const {
  return count_(blocks_of(first_idx).subspan(block_begin), blocks_of(second_idx).subspan(block_begin));
}

ScreenCounts PairScreen::counts_to(int64_t first_idx, int64_t second_idx, std::size_t block_end) const {
  if (kernel_ == ScreenKernel::kByMarker || block_end >= block_ct_) return count_blocks(first_idx, second_idx);
  return count_(blocks_of(first_idx).first(block_end), blocks_of(second_idx).first(block_end));
}

bool PairScreen::prefix_rules_out(int64_t first_idx, int64_t second_idx, const ScreenCounts& prefix_counts,
                                  double min_kinship) const {
  return prefix_rules_out(first_idx, second_idx, prefix_counts, min_kinship, inbreeding(first_idx),
                          inbreeding(second_idx));
}

// The first stage's bound on part of the markers, whose larger standard error widens the margin by
// itself. The comparison is false for a NaN bound, so such a pair is not ruled out.
bool PairScreen::prefix_rules_out(int64_t /*first_idx*/, int64_t /*second_idx*/, const ScreenCounts& prefix_counts,
                                  double min_kinship, double first_inbreeding, double second_inbreeding) const {
  if (prefix_counts.het_sum == 0) return false;
  const double bound = screen_kinship(prefix_counts, first_inbreeding, second_inbreeding) +
                       kScreenMarginSe * ld_factor_ *
                           screen_standard_error(prefix_counts, first_inbreeding, second_inbreeding);
  return bound < min_kinship;
}

// Lanes of each half: het_typed[2h] the heterozygous plane, [2h + 1] the
// typed one (screen_kernel.hpp).
int32_t PairScreen::first_het_ct(int64_t first_idx, int64_t second_idx) const {
  // The first record's heterozygous markers that are typed in the second, as king_robust_kinship
  // needs them. Swapping the records gives the second's count.
  const std::span<const Block> first = blocks_of(first_idx);
  const std::span<const Block> second = blocks_of(second_idx);
  int64_t het_ct = 0;
  for (std::size_t block_idx = 0; block_idx < block_ct_; ++block_idx) {
    for (std::size_t half = 0; half < 2; ++half) {
      het_ct += std::popcount(first[block_idx].het_typed[2 * half] & second[block_idx].het_typed[2 * half + 1]);
    }
  }
  return static_cast<int32_t>(het_ct);
}

// The span's pairs lie in rows first_idx .. last row; within row r the
// columns run from the span's start (or r + 1) to its end (or the last
// record). Tiles go over column blocks of about kTileBytes, and within one
// over the span's rows, so a block's columns are read from cache once per row.
void PairScreen::span_counts(const PairSpan& span, std::span<ScreenCounts> counts) const {
  span_counts(span, counts, block_ct_);
}

void PairScreen::span_counts(const PairSpan& span, std::span<ScreenCounts> counts, std::size_t block_end) const {
  span_counts(span, counts, 0, block_end);
}

// Writes one count per pair in the span's order, whatever order the tiles visit them in. When
// counting by marker, the block bounds are ignored and whole pairs are counted.
void PairScreen::span_counts(const PairSpan& span, std::span<ScreenCounts> counts, std::size_t block_begin,
                             std::size_t block_end) const {
  if (span.pair_ct == 0) return;
  block_end = std::min(block_end, block_ct_);
  const bool whole = (block_begin == 0 && block_end == block_ct_) || kernel_ == ScreenKernel::kByMarker;
  struct Row {
    int64_t record_idx;
    int64_t column_begin;
    int64_t column_end;
    int64_t pos;  // position of (record_idx, column_begin) in counts
  };
  std::vector<Row> rows;
  int64_t first_idx = span.first_idx;
  int64_t second_idx = span.second_idx;
  // With 5 records, 4 pairs from (0, 3) make two rows: record 0 with columns 3 and 4 at position
  // 0, then record 1 with columns 2 and 3 at position 2.
  for (int64_t left = span.pair_ct, pos = 0; left > 0;) {
    const int64_t take = std::min(left, record_ct_ - second_idx);
    rows.push_back(Row{first_idx, second_idx, second_idx + take, pos});
    pos += take;
    left -= take;
    ++first_idx;
    second_idx = first_idx + 1;
  }
  // Taken over all rows, because the first can start further right than the next, as in that
  // example, and the last can stop short.
  int64_t column_min = record_ct_;
  int64_t column_max = 0;
  for (const Row& row : rows) {
    column_min = std::min(column_min, row.column_begin);
    column_max = std::max(column_max, row.column_end);
  }
  // A begin past the end counts no blocks instead of wrapping round.
  const std::size_t counted_blocks = whole ? block_ct_ : block_end - std::min(block_begin, block_end);
  // At 100 blocks of 64 bytes a record takes 6,400 bytes and a tile 40 columns. However long the
  // records, a tile has at least one column, so the loop moves on.
  const auto tile_columns = static_cast<int64_t>(
      std::max<std::size_t>(1, kTileBytes / std::max<std::size_t>(1, counted_blocks * sizeof(Block))));
  for (int64_t tile_begin = column_min; tile_begin < column_max; tile_begin += tile_columns) {
    const int64_t tile_end = std::min(column_max, tile_begin + tile_columns);
    for (const Row& row : rows) {
      // A row that does not reach into this tile gets begin at or past end, and its loop does
      // nothing.
      const int64_t begin = std::max(tile_begin, row.column_begin);
      const int64_t end = std::min(tile_end, row.column_end);
      for (int64_t column = begin; column < end; ++column) {
        counts[static_cast<std::size_t>(row.pos + column - row.column_begin)] =
            whole ? count_blocks(row.record_idx, column)
                  : count_(blocks_of(row.record_idx).subspan(block_begin, counted_blocks),
                           blocks_of(column).subspan(block_begin, counted_blocks));
      }
    }
  }
}

double PairScreen::kinship(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts) const {
  return screen_kinship(counts, inbreeding(first_idx), inbreeding(second_idx));
}

// chunk_spread is the error of the plain ratio; the inbreeding factor brings it to the scale of
// screen_kinship, as in screen_standard_error.
double PairScreen::chunk_standard_error(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts) const {
  return chunk_spread(first_idx, second_idx, counts) * (2.0 - inbreeding(first_idx) - inbreeding(second_idx)) / 2.0;
}

// Under an even spread each chunk's numerator would be mean times its typed markers, and the
// residuals from that give the variance. Markers linked within a chunk move together and widen it,
// which the error for independent markers does not see. counts must be the whole pair's, because
// mean is taken from them and the chunks here cover every block.
double PairScreen::chunk_spread(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts) const {
  const std::size_t chunk_blocks = std::max(kChunkMinBlocks, block_ct_ / kChunkTarget);
  const std::size_t chunk_ct = block_ct_ / chunk_blocks;  // the rest joins the last chunk
  // Too few chunks give no usable spread, and the other two would divide by zero. The callers take
  // NaN to mean that there is no chunk error.
  if (chunk_ct < kChunkMinCount || counts.nsnp == 0 || counts.het_sum == 0)
    return std::numeric_limits<double>::quiet_NaN();
  const std::span<const Block> first = blocks_of(first_idx);
  const std::span<const Block> second = blocks_of(second_idx);
  const double mean = (static_cast<double>(counts.het_het) - 2.0 * static_cast<double>(counts.opposite_hom)) /
                      static_cast<double>(counts.nsnp);
  double sum_sq = 0.0;
  for (std::size_t chunk_idx = 0; chunk_idx < chunk_ct; ++chunk_idx) {
    const std::size_t begin = chunk_idx * chunk_blocks;
    const std::size_t end = chunk_idx + 1 == chunk_ct ? block_ct_ : begin + chunk_blocks;
    // The level's kernel: the chunk's counts are those of the whole, on fewer
    // blocks.
    const ScreenCounts chunk = count_(first.subspan(begin, end - begin), second.subspan(begin, end - begin));
    const int64_t numerator = int64_t{chunk.het_het} - 2 * int64_t{chunk.opposite_hom};
    const int64_t typed_ct = chunk.nsnp;
    const double residual = static_cast<double>(numerator) - mean * static_cast<double>(typed_ct);
    sum_sq += residual * residual;
  }
  const double variance = sum_sq * static_cast<double>(chunk_ct) / static_cast<double>(chunk_ct - 1);
  return std::sqrt(variance) / static_cast<double>(counts.het_sum);
}

// The median over up to kLdSamplePairs pairs, spread over the records, of
// the chunk SE over the SE of independent markers; the factor by which
// linkage disequilibrium widens the first stage's margin, at least 1.
double PairScreen::measure_ld_factor() const {
  std::vector<double> ratios;
  const int64_t sample_ct = std::min<int64_t>(kLdSamplePairs, record_ct_ - 1);
  for (int64_t k = 0; k < sample_ct; ++k) {
    const int64_t first_idx = k * record_ct_ / std::max<int64_t>(sample_ct, 1);
    // Half the records further on, going round the end: with 10 records, 7 is paired with 2.
    const int64_t second_idx = (first_idx + record_ct_ / 2) % record_ct_;
    if (first_idx == second_idx) continue;
    const ScreenCounts pair_counts = counts(first_idx, second_idx);
    const double se = screen_standard_error(pair_counts, inbreeding(first_idx), inbreeding(second_idx));
    const double chunk_se = chunk_standard_error(first_idx, second_idx, pair_counts);
    // A pair without a usable chunk error is left out. If the records are too short for chunks, no
    // pair is left and the factor is 1.
    if (se > 0.0 && std::isfinite(se) && std::isfinite(chunk_se)) ratios.push_back(chunk_se / se);
  }
  if (ratios.empty()) return 1.0;
  // Partial sorting is enough for the middle element; with an even number it is the upper of the
  // two middle ones. The median keeps a few related pairs in the sample from moving the factor
  // much.
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
  return std::max(1.0, ratios[ratios.size() / 2]);
}

bool PairScreen::passes(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts,
                        double min_kinship) const {
  return passes(first_idx, second_idx, counts, min_kinship, inbreeding(first_idx), inbreeding(second_idx));
}

bool PairScreen::first_stage_passes(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts,
                                    double min_kinship) const {
  return first_stage_passes(counts, min_kinship, inbreeding(first_idx), inbreeding(second_idx));
}

// A pair with no heterozygote in either record has no ratio to judge by, so it passes.
bool PairScreen::first_stage_passes(const ScreenCounts& counts, double min_kinship, double first_inbreeding,
                                    double second_inbreeding) const {
  if (counts.het_sum == 0) return true;
  // A NaN bound (both fully inbred) cannot rule the pair out either.
  return !(screen_kinship(counts, first_inbreeding, second_inbreeding) +
               kScreenMarginSe * ld_factor_ * screen_standard_error(counts, first_inbreeding, second_inbreeding) <
           min_kinship);
}

// The stages run from cheap to dear: the first needs just the counts at hand, while the second
// goes over the pair's blocks again. counts must cover the whole pair, not a prefix.
bool PairScreen::passes(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts, double min_kinship,
                        double first_inbreeding, double second_inbreeding) const {
  if (counts.het_sum == 0) return true;
  if (!first_stage_passes(counts, min_kinship, first_inbreeding, second_inbreeding)) return false;
  const double kinship = screen_kinship(counts, first_inbreeding, second_inbreeding);
  const double se = screen_standard_error(counts, first_inbreeding, second_inbreeding);
  // The second stage, for the few pairs that the first lets through.
  const double chunk_se =
      chunk_spread(first_idx, second_idx, counts) * (2.0 - first_inbreeding - second_inbreeding) / 2.0;
  // With no chunk error to add, the first stage's verdict stands.
  if (std::isnan(chunk_se)) return true;
  // The larger of the two errors: a spread from a limited number of chunks can come out low by
  // chance, and must not make the margin narrower than independent markers would.
  return !(kinship + kScreenChunkMarginSe * std::max(se, chunk_se) < min_kinship);
}

// Uses just the score and its own error, so no blocks are read. The inbreeding tests are negated
// so that a NaN fails them as well; false here means undecided, not related.
bool PairScreen::score_alone_rules_out(int64_t first_idx, int64_t second_idx, const ScoreKinship::Estimate& score,
                                       double margin, double min_kinship) const {
  if (!std::isfinite(score.kinship) || !(inbreeding(first_idx) <= kScoreMaxInbreeding) ||
      !(inbreeding(second_idx) <= kScoreMaxInbreeding) || score.counted_ct <= 0 || !std::isfinite(score.chunk_se)) {
    return false;
  }
  const double bound = score.kinship + margin + kScoreCurvature * min_kinship * min_kinship;
  // 0.5 / sqrt(N) is the score's error for unrelated pairs at N independent markers, 0.005 at
  // 10,000. It is the floor when the chunks' spread comes out smaller.
  const double scale = std::max(0.5 / std::sqrt(static_cast<double>(score.counted_ct)), score.chunk_se);
  // The threshold itself must be several errors above zero before the score may decide alone; then
  // the bound plus its margin must still lie below it.
  return min_kinship >= kScoreMinThresholdSe * scale && bound + kScoreMarginSe * scale < min_kinship;
}

// Tries the score's own error first and then the error of the screen's counts, under separate
// limits on inbreeding and threshold. Either one is enough to rule the pair out.
bool PairScreen::score_rules_out(int64_t first_idx, int64_t second_idx, const ScreenCounts& counts,
                                 const ScoreKinship::Estimate& score, double margin, double min_kinship) const {
  if (!std::isfinite(score.kinship)) return false;
  // The score's own SE first: it needs no more counting.
  if (score_alone_rules_out(first_idx, second_idx, score, margin, min_kinship)) return true;
  const double first_f = inbreeding(first_idx);
  const double second_f = inbreeding(second_idx);
  const double bound = score.kinship + margin + kScoreCurvature * min_kinship * min_kinship;
  // Outside these limits, or with no heterozygotes to divide by, the counts' error is not used and
  // the pair stays in.
  if (!(first_f <= kScoreScreenMaxInbreeding && second_f <= kScoreScreenMaxInbreeding) || counts.het_sum == 0 ||
      !(min_kinship <= kScoreScreenMaxThreshold)) {
    return false;
  }
  const double se = screen_standard_error(counts, first_f, second_f);
  const double chunk_se = chunk_spread(first_idx, second_idx, counts) * (2.0 - first_f - second_f) / 2.0;
  // Without a chunk error, the one for independent markers is widened by the factor measured at
  // construction.
  const double scale = std::isnan(chunk_se) ? ld_factor_ * se : std::max(se, chunk_se);
  return bound + kScoreScreenMarginSe * scale < min_kinship;
}

// Writes one tab-separated line of family and individual for each record, then nsnp and the
// kinship. It appends to out, so rows can be gathered in one string.
void append_screen_row(std::string& out, const PairScreen& screen, int64_t first_idx, int64_t second_idx,
                       int32_t nsnp, double kinship) {
  for (int64_t record_idx : {first_idx, second_idx}) {
    out.append(screen.family_id(record_idx));
    out.push_back('\t');
    out.append(screen.individual_id(record_idx));
    out.push_back('\t');
  }
  append_int(out, nsnp);
  out.push_back('\t');
  append_fixed6(out, kinship);
  out.push_back('\n');
}

}  // namespace kin::kinstate
