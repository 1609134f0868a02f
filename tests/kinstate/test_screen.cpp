// The kinship screen: its bit-plane kernels against the count marker by
// marker, its tiles against pair-by-pair counts, and the pair pass with the
// screen against the pass without it.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/text_scanner.hpp"
#include "kinstate/records/genotype_file.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/records/pair_order.hpp"
#include "kinstate/pairs/parallel_pairs.hpp"
#include "kinstate/screen/screen.hpp"
#include "kinstate/screen/unrelated_set.hpp"
#include "tests/kinstate/sim_store.hpp"
#include "tests/support/test_support.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::test::ScratchDir;

// Random records: each marker missing with chance missing_rate, else 0, 1 or
// 2; the frequencies are the records' own.
struct RandomStore {
  RandomStore(const ScratchDir& dir, int64_t record_ct, int32_t marker_ct, double missing_rate, uint64_t seed)
      : store(dir.path(), marker_ct), freqs(static_cast<std::size_t>(marker_ct), 0.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> allele_sum(freqs.size(), 0.0), typed_ct(freqs.size(), 0.0);
    std::vector<uint64_t> words(store.word_ct());
    for (int64_t record_idx = 0; record_idx < record_ct; ++record_idx) {
      std::fill(words.begin(), words.end(), 0);
      for (std::size_t m = 0; m < freqs.size(); ++m) {
        uint32_t code = kin::kinstate::kMissingCode;
        if (unit(rng) >= missing_rate) {
          code = static_cast<uint32_t>(unit(rng) * 3.0);
          allele_sum[m] += code;
          typed_ct[m] += 2.0;
        }
        kin::kinstate::packed_set(words, m, code);
      }
      store.append(std::string("s").append(std::to_string(record_idx)), words);
    }
    store.finish();
    for (std::size_t m = 0; m < freqs.size(); ++m) freqs[m] = allele_sum[m] / typed_ct[m];
  }

  kin::kinstate::PackedStore store;
  std::vector<double> freqs;
};

std::vector<uint64_t> record_words(const kin::kinstate::PackedStore& store, int64_t record_idx) {
  std::vector<uint64_t> words(store.word_ct());
  store.read_record(record_idx, words);
  return words;
}

// Marker counts around the 32-marker words, 64-marker halves and 128-marker
// blocks, with and without a rest after the AVX2 kernel's eight-block adders
// (1000 and 4100 markers: 8 and 33 blocks), missing
// rates from none to all.
TEST(Screen, KernelsCountWhatTheMarkerByMarkerCountGives) {
  const std::vector<kin::kinstate::ScreenKernel> kernels = {kin::kinstate::ScreenKernel::kByMarker, kin::kinstate::ScreenKernel::kBaseline,
                                                  kin::kinstate::ScreenKernel::kPopcnt, kin::kinstate::ScreenKernel::kAvx2,
                                                  kin::kinstate::ScreenKernel::kAuto};
  if (!kin::kinstate::avx2_kernel_available()) std::cout << "[ SKIPPED  ] the AVX2 screen kernel: this CPU lacks AVX2\n";
  for (int32_t marker_ct : {1, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 192, 1000, 4100}) {
    for (double missing_rate : {0.0, 0.1, 1.0}) {
      SCOPED_TRACE(std::to_string(marker_ct) + " markers, missing " + std::to_string(missing_rate));
      ScratchDir dir;
      RandomStore data(dir, 9, marker_ct, missing_rate, static_cast<uint64_t>(marker_ct));
      for (kin::kinstate::ScreenKernel kernel : kernels) {
        if (kernel == kin::kinstate::ScreenKernel::kPopcnt && !kin::kinstate::popcnt_kernel_available()) continue;
        if (kernel == kin::kinstate::ScreenKernel::kAvx2 && !kin::kinstate::avx2_kernel_available()) continue;
        const kin::kinstate::PairScreen screen(data.store, data.freqs, kernel);
        for (int64_t i = 0; i < 9; ++i) {
          EXPECT_EQ(screen.identifier(i), std::string("s").append(std::to_string(i)));
          for (int64_t j = 0; j < 9; ++j) {
            const kin::kinstate::ScreenCounts expected = kin::kinstate::screen_counts_by_marker(
                record_words(data.store, i), record_words(data.store, j), static_cast<std::size_t>(marker_ct));
            ASSERT_EQ(screen.counts(i, j), expected) << "kernel " << static_cast<int>(kernel) << ", " << i << " " << j;
          }
        }
      }
    }
  }
}

// Planes built on several threads (ranges of records, each reading its own
// batches; more threads than records too) are those of one thread: the same
// counts, identifiers and inbreeding of every record.
TEST(Screen, PlanesBuiltOnThreadsAreThoseOfOne) {
  ScratchDir dir;
  RandomStore data(dir, 37, 1000, 0.05, 5);
  const kin::kinstate::PairScreen one(data.store, data.freqs, kin::kinstate::ScreenKernel::kAuto, 1);
  for (int32_t thread_ct : {3, 8, 64}) {
    const kin::kinstate::PairScreen many(data.store, data.freqs, kin::kinstate::ScreenKernel::kAuto, thread_ct);
    for (int64_t i = 0; i < 37; ++i) {
      ASSERT_EQ(many.identifier(i), one.identifier(i)) << thread_ct << " threads, record " << i;
      ASSERT_EQ(many.inbreeding(i), one.inbreeding(i)) << thread_ct << " threads, record " << i;
      for (int64_t j = 0; j < 37; ++j) ASSERT_EQ(many.counts(i, j), one.counts(i, j)) << thread_ct << ": " << i << " " << j;
    }
  }
}

// The screen kernel that each level runs (kernels/kernel_levels.hpp), its
// own or the one below, counts what the marker-by-marker count gives; a
// level this CPU lacks is refused.
TEST(Screen, EveryLevelsKernelCountsWhatTheMarkerByMarkerCountGives) {
  for (int32_t marker_ct : {1, 129, 1000, 4100}) {
    SCOPED_TRACE(std::to_string(marker_ct) + " markers");
    ScratchDir dir;
    RandomStore data(dir, 7, marker_ct, 0.1, static_cast<uint64_t>(marker_ct) + 1);
    for (const kin::kinstate::KernelLevel& level : kin::kinstate::kernel_levels()) {
      SCOPED_TRACE(std::string(level.name));
      if (!level.runs_here()) {
        EXPECT_THROW(kin::kinstate::PairScreen(data.store, data.freqs, level), kin::Error);
        continue;
      }
      const kin::kinstate::PairScreen screen(data.store, data.freqs, level);
      for (int64_t i = 0; i < 7; ++i) {
        for (int64_t j = 0; j < 7; ++j) {
          ASSERT_EQ(screen.counts(i, j),
                    kin::kinstate::screen_counts_by_marker(record_words(data.store, i), record_words(data.store, j),
                                                           static_cast<std::size_t>(marker_ct)))
              << i << " " << j;
        }
      }
    }
  }
}

// Spans cut anywhere give, tile by tile, the counts of their pairs one by
// one; 3000 markers make tiles of about 87 records, so 200 records need
// several.
TEST(Screen, SpanCountsAreThePairCountsInRowOrder) {
  ScratchDir dir;
  RandomStore data(dir, 200, 3000, 0.02, 5);
  const kin::kinstate::PairScreen screen(data.store, data.freqs);
  const int64_t pair_ct = kin::kinstate::pair_ct_of(200);
  for (const kin::kinstate::PairSpan& span : {kin::kinstate::PairSpan{0, 1, pair_ct}, kin::kinstate::PairSpan{0, 1, 1}, kin::kinstate::PairSpan{3, 150, 1000},
                                    kin::kinstate::PairSpan{197, 198, 3}, kin::kinstate::PairSpan{10, 11, 0}}) {
    std::vector<kin::kinstate::ScreenCounts> counts(static_cast<std::size_t>(span.pair_ct));
    screen.span_counts(span, counts);
    int64_t first = span.first_idx, second = span.second_idx;
    for (const kin::kinstate::ScreenCounts& got : counts) {
      ASSERT_EQ(got, screen.counts(first, second)) << first << " " << second;
      kin::kinstate::advance_pair(200, 1, first, second);
    }
  }
}

// A record against itself (both heterozygous wherever one is) and against
// its complement (0 and 2 swapped); and inbreeding put back.
TEST(Screen, KinshipOfIdenticalOppositeAndInbredRecords) {
  EXPECT_DOUBLE_EQ(kin::kinstate::screen_kinship(kin::kinstate::ScreenCounts{100, 40, 0, 80}, 0.0, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(kin::kinstate::screen_kinship(kin::kinstate::ScreenCounts{100, 0, 60, 80}, 0.0, 0.0), -1.5);
  // R = (2φ - F1 - F2) / (2 - F1 - F2) for φ = 1/4, F1 = 1/4, F2 = 0.
  const double ratio = (0.5 - 0.25) / (2.0 - 0.25);
  const kin::kinstate::ScreenCounts inbred{10000, static_cast<int32_t>(std::lround(ratio * 4000)), 0, 4000};
  EXPECT_NEAR(kin::kinstate::screen_kinship(inbred, 0.25, 0.0), 0.25, 1e-3);
  EXPECT_TRUE(std::isnan(kin::kinstate::screen_kinship(kin::kinstate::ScreenCounts{10, 0, 0, 0}, 0.0, 0.0)));
}

// Without heterozygotes the screen cannot rule a pair out.
TEST(Screen, PairsWithoutHeterozygotesPass) {
  ScratchDir dir;
  kin::kinstate::PackedStore store(dir.path(), 3);
  std::vector<uint64_t> words(store.word_ct(), 0);
  store.append("a", words);  // 0 0 0
  kin::kinstate::packed_set(words, 0, 2);
  kin::kinstate::packed_set(words, 1, 2);
  kin::kinstate::packed_set(words, 2, 2);
  store.append("b", words);  // 2 2 2
  store.finish();
  const std::vector<double> freqs = {0.5, 0.5, 0.5};
  const kin::kinstate::PairScreen screen(store, freqs);
  const kin::kinstate::ScreenCounts counts = screen.counts(0, 1);
  EXPECT_EQ(counts, (kin::kinstate::ScreenCounts{3, 0, 3, 0}));
  EXPECT_TRUE(screen.passes(0, 1, counts, 0.9));
}

// The EM kinship of a classic result row, from its six decimals.
double row_kinship(const std::string& row) {
  std::istringstream fields(row);
  std::string first_id, second_id;
  kin::kinstate::Coefficients coefficients{};
  fields >> first_id >> second_id;
  for (double& value : coefficients) fields >> value;
  return kin::kinstate::kinship_of(coefficients);
}

// The screen keeps every pair that the EM on all pairs keeps: the screened
// rows at each threshold are the whole run's rows at or above it, at the
// cut-offs and just below the EM kinship of pairs in (near_low, near_high)
// (from its six decimals, which the thresholds keep clear of).
void expect_screen_keeps_the_kept_pairs(const kin::test::SimulatedStore& store,
                                        const kin::kinstate::PairScreen& screen, double near_low, double near_high) {
  const auto rows_of = [&](const kin::kinstate::PairSelection& selection) {
    return kin::test::classic_rows(
        store.store(), [&] { return std::make_unique<kin::kinstate::FastPairEngine>(store.freqs()); }, 4, selection);
  };
  std::vector<std::pair<std::string, double>> rows;
  std::vector<double> thresholds = {0.0442, 0.0884, 0.177};
  std::istringstream whole(rows_of({}));
  for (std::string row; std::getline(whole, row);) {
    const double kinship = row_kinship(row);
    rows.emplace_back(row, kinship);
    if (kinship > near_low && kinship < near_high && thresholds.size() < 8) thresholds.push_back(kinship - 1e-5);
  }
  for (const double threshold : thresholds) {
    std::string expected;
    for (const auto& [row, kinship] : rows) {
      if (kinship >= threshold) expected += row + "\n";
    }
    kin::kinstate::PairSelection filtered;
    filtered.min_kinship = threshold;
    filtered.screen = &screen;
    EXPECT_EQ(rows_of(filtered), expected) << "threshold " << threshold;
  }
}

struct PedigreeCase {
  uint64_t seed;
  int32_t individual_ct;
  int32_t marker_ct;
  double min_kinship;
};

// Simulated pedigrees: with --min-kinship, the rows with the screen are the
// rows without it, which are the whole run's rows at or above the threshold.
class ScreenedRowsMatch : public ::testing::TestWithParam<PedigreeCase> {};

TEST_P(ScreenedRowsMatch, TheUnscreenedRows) {
  const PedigreeCase& c = GetParam();
  kin::sim::SimConfig config;
  config.seed = c.seed;
  config.individual_ct = c.individual_ct;
  config.marker_ct = c.marker_ct;
  config.missing_rate = 0.01;
  config.track_states = false;
  const kin::test::SimulatedStore data(config);
  const kin::kinstate::PairScreen screen(data.store(), data.freqs());
  const auto rows_of = [&](const kin::kinstate::PairSelection& selection) {
    return kin::test::classic_rows(
        data.store(), [&] { return std::make_unique<kin::kinstate::FastPairEngine>(data.freqs()); }, 4, selection);
  };
  kin::kinstate::PairSelection filtered;
  filtered.min_kinship = c.min_kinship;
  const std::string unscreened = rows_of(filtered);
  std::string expected;
  std::istringstream whole(rows_of({}));
  for (std::string row; std::getline(whole, row);) {
    // Six decimals are enough to tell the kept rows here: no kinship lies
    // within 1e-5 of the thresholds.
    if (row_kinship(row) >= c.min_kinship) expected += row + "\n";
  }
  EXPECT_EQ(unscreened, expected);
  EXPECT_NE(unscreened, "");
  filtered.screen = &screen;
  EXPECT_EQ(rows_of(filtered), unscreened);
}

INSTANTIATE_TEST_SUITE_P(Pedigrees, ScreenedRowsMatch,
                         ::testing::Values(PedigreeCase{1, 60, 5000, 0.0442}, PedigreeCase{2, 90, 2000, 0.0442},
                                           PedigreeCase{3, 60, 5000, 0.177}, PedigreeCase{4, 45, 1000, 0.02},
                                           PedigreeCase{5, 40, 9000, 0.0442}));

// Markers in LD: each simulated marker copied two to four times in a row
// (perfect LD), so that the pairs' counts vary more than the screen's
// independent-marker SE says. The screen must still let through every pair
// that the EM on all pairs keeps, at the thresholds and just beside a kept
// pair's kinship.
TEST(Screen, KeepsEveryPairTheEmKeepsWithMarkersInLd) {
  for (const uint64_t seed : {5u, 6u}) {
    kin::sim::SimConfig config;
    config.seed = seed;
    config.individual_ct = 80;
    config.marker_ct = 1500;
    config.missing_rate = 0.01;
    config.track_states = false;
    kin::sim::SimData data = kin::sim::simulate(config);
    std::mt19937_64 rng(seed);
    std::vector<int32_t> source;  // the simulated marker of each copy
    for (int32_t m = 0; m < data.marker_ct; ++m) {
      const auto copies = 2 + static_cast<int32_t>(rng() % 3);
      for (int32_t copy = 0; copy < copies; ++copy) source.push_back(m);
    }
    const auto copied_ct = static_cast<int32_t>(source.size());
    std::vector<int8_t> genotypes(static_cast<std::size_t>(data.individual_ct) * source.size());
    std::vector<double> freqs(source.size());
    for (std::size_t m = 0; m < source.size(); ++m) {
      freqs[m] = data.allele_freqs[static_cast<std::size_t>(source[m])];
      for (int32_t i = 0; i < data.individual_ct; ++i) {
        genotypes[static_cast<std::size_t>(i) * source.size() + m] =
            data.genotypes[static_cast<std::size_t>(i) * static_cast<std::size_t>(data.marker_ct) +
                           static_cast<std::size_t>(source[m])];
      }
    }
    data.genotypes = std::move(genotypes);
    data.allele_freqs = std::move(freqs);
    data.marker_ct = copied_ct;
    const kin::test::SimulatedStore store(data);
    const kin::kinstate::PairScreen screen(store.store(), store.freqs());
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_screen_keeps_the_kept_pairs(store, screen, 0.03, 0.07);
  }
}

// The simulator's LD blocks (markers inherited together, neighbours
// correlated): the chunk SE sees the wider spread and the first stage's
// margin widens by it, while unlinked markers leave both near the SE of
// independent markers. Either way the screen keeps every pair that the EM on
// all pairs keeps, at the cut-offs and just below the kinship of pairs near
// them.
TEST(Screen, LdBlocksWidenTheMarginAndNoKeptPairIsLost) {
  struct Case {
    int32_t marker_ct;
    int32_t ld_block;
    double ld_r;
    double min_factor;
    double max_factor;
  };
  // 9,000 markers take the prefix stage too (64 blocks and more); in LD
  // blocks most pairs pass it, and the rest of their counts come in tiles.
  for (const Case& c : {Case{9000, 1, 0.0, 1.0, 1.15}, Case{5000, 20, 0.9, 1.8, 10.0},
                        Case{9000, 20, 0.9, 1.8, 10.0}}) {
    SCOPED_TRACE("LD block " + std::to_string(c.ld_block));
    kin::sim::SimConfig config;
    config.seed = 8;
    config.individual_ct = 50;
    config.marker_ct = c.marker_ct;
    config.missing_rate = 0.01;
    config.track_states = false;
    config.ld_block = c.ld_block;
    config.ld_r = c.ld_r;
    const kin::test::SimulatedStore data(config);
    const kin::kinstate::PairScreen screen(data.store(), data.freqs());
    EXPECT_GE(screen.ld_factor(), c.min_factor);
    EXPECT_LE(screen.ld_factor(), c.max_factor);
    const kin::kinstate::ScreenCounts counts = screen.counts(0, 30);
    EXPECT_FALSE(std::isnan(screen.chunk_standard_error(0, 30, counts)));
    expect_screen_keeps_the_kept_pairs(data, screen, 0.02, 0.1);
  }
}

// The unrelated set's pass that also gathers a --min-kinship selection's
// candidates, with inbreeding bounded above: the same set and related count
// as the plain pass; every pair the screen passes with inbreeding under the
// bounds among the candidates (prefix stage and both stages: 9,000 markers
// are 71 blocks); and the pair pass over the candidates, whole or in
// pieces, on one thread or several, keeps the rows that the pass over
// every pair keeps.
TEST(Screen, CandidatesOfTheUnrelatedSetsPassKeepTheSelectedRows) {
  const kin::test::SimulatedStore data({.seed = 3, .individual_ct = 60, .marker_ct = 9000, .missing_rate = 0.01,
                                        .track_states = false});
  kin::kinstate::PairScreen screen(data.store(), data.freqs());
  ASSERT_GT(screen.prefix_block_ct(), 0u);
  const int64_t n = screen.record_ct();
  constexpr double kMinKinship = 0.0442;
  std::vector<double> upper(static_cast<std::size_t>(n));
  std::vector<double> below(static_cast<std::size_t>(n));
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int64_t i = 0; i < n; ++i) {
    upper[static_cast<std::size_t>(i)] = std::min(1.0, screen.inbreeding(i) + 0.01);
    below[static_cast<std::size_t>(i)] = upper[static_cast<std::size_t>(i)] * unit(rng);
  }
  int64_t plain_ct = 0;
  const std::vector<uint8_t> plain = kin::kinstate::unrelated_set(screen, 0.0442, 2, plain_ct);
  const int64_t pair_ct = kin::kinstate::pair_ct_of(n);
  std::string whole_text;
  for (const int64_t piece_ct : {1, 3}) {
    std::string pieces_text;
    for (int64_t piece = 1; piece <= piece_ct; ++piece) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " of " + std::to_string(piece_ct));
      const kin::kinstate::PieceRange range = kin::kinstate::piece_range(pair_ct, piece, piece_ct);
      // The bounds the candidates are gathered with, then the inbreeding the
      // selection runs with.
      screen.set_inbreeding(upper);
      std::vector<kin::kinstate::PairIndex> candidates;
      int64_t related_ct = 0;
      const kin::kinstate::CandidateRequest request{kMinKinship, range.begin, range.end, upper};
      EXPECT_EQ(kin::kinstate::unrelated_set(screen, 0.0442, 3, request, related_ct, candidates), plain);
      EXPECT_EQ(related_ct, plain_ct);
      screen.set_inbreeding(below);
      std::size_t candidate_idx = 0;
      for (int64_t rank = range.begin; rank < range.end; ++rank) {
        const kin::kinstate::PairIndex pair = kin::kinstate::pair_at_rank(n, rank);
        const std::size_t prefix_ct = screen.prefix_block_ct();
        const kin::kinstate::ScreenCounts prefix = screen.counts_to(pair.first_idx, pair.second_idx, prefix_ct);
        if (screen.prefix_rules_out(pair.first_idx, pair.second_idx, prefix, kMinKinship)) continue;
        if (!screen.passes(pair.first_idx, pair.second_idx, screen.counts(pair.first_idx, pair.second_idx),
                           kMinKinship)) {
          continue;
        }
        while (candidate_idx < candidates.size() && !(candidates[candidate_idx] == pair)) ++candidate_idx;
        ASSERT_LT(candidate_idx, candidates.size()) << pair.first_idx << " " << pair.second_idx;
      }
      for (const int32_t thread_ct : {1, 3}) {
        const auto rows_of = [&](const kin::kinstate::PairSelection& selection) {
          return kin::test::classic_rows(
              data.store(), [&] { return std::make_unique<kin::kinstate::FastPairEngine>(data.freqs()); }, thread_ct,
              selection);
        };
        kin::kinstate::PairSelection selection;
        selection.min_kinship = kMinKinship;
        selection.screen = &screen;
        selection.piece_number = piece;
        selection.piece_ct = piece_ct;
        const std::string expected = rows_of(selection);
        selection.prescreened = &candidates;
        EXPECT_EQ(rows_of(selection), expected) << thread_ct << " threads";
        if (thread_ct == 1) pieces_text += expected;
      }
    }
    if (piece_ct == 1) whole_text = pieces_text;
    EXPECT_EQ(pieces_text, whole_text);
    EXPECT_NE(pieces_text, "");
  }
}

// The prefix stage's counts and those of the rest, pair by pair or in
// spans, add up to the pair's counts; no prefix below 64 blocks.
TEST(Screen, PrefixAndRestCountsAddUpToTheWhole) {
  ScratchDir dir;
  RandomStore data(dir, 12, 8200, 0.05, 4);
  const kin::kinstate::PairScreen screen(data.store, data.freqs);
  const std::size_t prefix_ct = screen.prefix_block_ct();
  ASSERT_EQ(prefix_ct, 32u);  // 65 blocks
  std::vector<kin::kinstate::ScreenCounts> prefix(66);
  std::vector<kin::kinstate::ScreenCounts> rest(66);
  screen.span_counts(kin::kinstate::PairSpan{0, 1, 66}, prefix, prefix_ct);
  screen.span_counts(kin::kinstate::PairSpan{0, 1, 66}, rest, prefix_ct, SIZE_MAX);
  std::size_t pos = 0;
  for (int64_t i = 0; i < 12; ++i) {
    for (int64_t j = i + 1; j < 12; ++j, ++pos) {
      ASSERT_EQ(rest[pos], screen.counts_from(i, j, prefix_ct)) << i << " " << j;
      kin::kinstate::ScreenCounts sum = prefix[pos];
      sum += rest[pos];
      ASSERT_EQ(sum, screen.counts(i, j)) << i << " " << j;
    }
  }
  RandomStore small(dir, 3, 8000, 0.05, 4);
  EXPECT_EQ(kin::kinstate::PairScreen(small.store, small.freqs).prefix_block_ct(), 0u);
}

// Too few markers for kChunkMinCount chunks: no chunk SE, and the first
// stage alone decides.
TEST(Screen, FewMarkersGiveNoChunkStandardError) {
  ScratchDir dir;
  RandomStore data(dir, 4, 3000, 0.0, 2);
  const kin::kinstate::PairScreen screen(data.store, data.freqs);
  EXPECT_TRUE(std::isnan(screen.chunk_standard_error(0, 1, screen.counts(0, 1))));
  EXPECT_EQ(screen.ld_factor(), 1.0);
}

// The screen table of every pair, in pieces or whole, on any thread count.
TEST(Screen, TableRowsInRowOrderAndInPieces) {
  ScratchDir dir;
  RandomStore data(dir, 70, 500, 0.05, 9);
  const kin::kinstate::PairScreen screen(data.store, data.freqs);
  std::string expected;
  for (int64_t i = 0; i < 70; ++i) {
    for (int64_t j = i + 1; j < 70; ++j) {
      const kin::kinstate::ScreenCounts counts = screen.counts(i, j);
      kin::kinstate::append_screen_row(expected, screen, i, j, counts.nsnp, screen.kinship(i, j, counts));
    }
  }
  for (int32_t thread_ct : {1, 3}) {
    for (int64_t piece_ct : {1, 4}) {
      std::string text;
      kin::kinstate::PairSelection selection;
      selection.piece_ct = piece_ct;
      for (selection.piece_number = 1; selection.piece_number <= piece_ct; ++selection.piece_number) {
        kin::kinstate::run_screen_table(data.store, screen, thread_ct, selection,
                              [&](std::string_view chunk) { text.append(chunk); });
      }
      EXPECT_EQ(text, expected) << thread_ct << " threads, " << piece_ct << " pieces";
    }
  }
  kin::kinstate::PairSelection listed;
  listed.list = std::vector<kin::kinstate::PairIndex>{{5, 2}, {0, 69}};
  std::string text;
  kin::kinstate::run_screen_table(data.store, screen, 2, listed, [&](std::string_view chunk) { text.append(chunk); });
  const kin::kinstate::ScreenCounts first = screen.counts(5, 2);
  const kin::kinstate::ScreenCounts second = screen.counts(0, 69);
  std::string listed_expected;
  kin::kinstate::append_screen_row(listed_expected, screen, 5, 2, first.nsnp, screen.kinship(5, 2, first));
  kin::kinstate::append_screen_row(listed_expected, screen, 0, 69, second.nsnp, screen.kinship(0, 69, second));
  EXPECT_EQ(text, listed_expected);
  std::string first_row = "0\ts5\t0\ts2\t" + std::to_string(first.nsnp) + "\t";
  kin::append_fixed6(first_row, screen.kinship(5, 2, first));
  EXPECT_EQ(listed_expected.substr(0, listed_expected.find('\n') + 1), first_row + "\n");
}

}  // namespace
