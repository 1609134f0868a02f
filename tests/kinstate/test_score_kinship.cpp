// The score kinship: every level's sums against the sum marker by marker,
// and the pair pass with the score's stage against the EM on every pair.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kinstate/em/pair_engine.hpp"
#include "kinstate/em/table_engine.hpp"
#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "kinstate/pairs/parallel_pairs.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/screen/score_kinship.hpp"
#include "kinstate/screen/screen.hpp"
#include "tests/kinstate/sim_store.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::kinstate::kMissingCode;

// sum z1 z2 / (2 N) straight from the definition, in double.
double score_by_marker(std::span<const double> freqs, std::span<const uint64_t> first,
                       std::span<const uint64_t> second) {
  double sum = 0.0;
  int64_t counted_ct = 0;
  for (std::size_t m = 0; m < freqs.size(); ++m) {
    const uint32_t a = kin::kinstate::packed_get(first, m);
    const uint32_t b = kin::kinstate::packed_get(second, m);
    const double p = freqs[m];
    if (a == kMissingCode || b == kMissingCode || !(std::min(p, 1.0 - p) >= kin::kinstate::kScoreMinMaf)) continue;
    const double sd = std::sqrt(2.0 * p * (1.0 - p));
    sum += (a - 2.0 * p) / sd * ((b - 2.0 * p) / sd);
    ++counted_ct;
  }
  return counted_ct == 0 ? std::nan("") : sum / (2.0 * static_cast<double>(counted_ct));
}

// The kinship and its chunk SE from the definition: the chunks of
// score_kinship.hpp, their sums marker by marker in double.
std::pair<double, double> estimate_by_marker(std::span<const double> freqs, std::span<const uint64_t> first,
                                             std::span<const uint64_t> second) {
  const std::size_t word_ct = kin::kinstate::packed_word_ct(freqs.size());
  const std::size_t chunk_ct = std::min(kin::kinstate::kScoreChunkTarget, word_ct / kin::kinstate::kScoreChunkMinWords);
  if (chunk_ct < kin::kinstate::kScoreChunkMinCount) return {score_by_marker(freqs, first, second), std::nan("")};
  std::vector<double> sums(chunk_ct, 0.0);
  std::vector<double> counts(chunk_ct, 0.0);
  for (std::size_t c = 0; c < chunk_ct; ++c) {
    const std::size_t end = std::min(freqs.size(), (c + 1) * word_ct / chunk_ct * 32);
    for (std::size_t m = c * word_ct / chunk_ct * 32; m < end; ++m) {
      const uint32_t a = kin::kinstate::packed_get(first, m);
      const uint32_t b = kin::kinstate::packed_get(second, m);
      const double p = freqs[m];
      if (a == kMissingCode || b == kMissingCode || !(std::min(p, 1.0 - p) >= kin::kinstate::kScoreMinMaf)) continue;
      const double sd = std::sqrt(2.0 * p * (1.0 - p));
      sums[c] += (a - 2.0 * p) / sd * ((b - 2.0 * p) / sd);
      counts[c] += 1.0;
    }
  }
  double sum = 0.0, count = 0.0;
  for (std::size_t c = 0; c < chunk_ct; ++c) sum += sums[c], count += counts[c];
  if (count == 0.0) return {std::nan(""), std::nan("")};
  const double kinship = sum / (2.0 * count);
  double square_sum = 0.0;
  for (std::size_t c = 0; c < chunk_ct; ++c) square_sum += std::pow(sums[c] - 2.0 * kinship * counts[c], 2);
  return {kinship, std::sqrt(square_sum * chunk_ct / (chunk_ct - 1.0)) / (2.0 * count)};
}

// Marker counts around the 32-marker words and the eight-marker vectors,
// and at 4,100 markers the fewest chunks that give a chunk SE (16);
// frequencies on both sides of the rare-marker cut, a NaN and a fixed
// marker; missing rates from none to all.
TEST(ScoreKinship, EveryLevelsSumsAreTheSumsMarkerByMarker) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const std::size_t marker_ct : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                                      std::size_t{1000}, std::size_t{4100}}) {
    for (const double missing_rate : {0.0, 0.1, 1.0}) {
      SCOPED_TRACE(std::to_string(marker_ct) + " markers, missing " + std::to_string(missing_rate));
      std::vector<double> freqs(marker_ct);
      for (double& p : freqs) p = unit(rng) < 0.1 ? 0.02 * unit(rng) : unit(rng);
      if (marker_ct > 2) {
        freqs[1] = std::nan("");
        freqs[2] = 1.0;
      }
      std::vector<std::vector<uint64_t>> records(4, std::vector<uint64_t>(kin::kinstate::packed_word_ct(marker_ct)));
      for (auto& words : records) {
        for (std::size_t m = 0; m < marker_ct; ++m) {
          kin::kinstate::packed_set(words, m,
                                    unit(rng) < missing_rate ? kMissingCode : static_cast<uint32_t>(unit(rng) * 3.0));
        }
      }
      for (const kin::kinstate::KernelLevel& level : kin::kinstate::kernel_levels()) {
        if (!level.runs_here()) continue;
        SCOPED_TRACE(std::string(level.name));
        const kin::kinstate::ScoreKinship score(freqs, level);
        kin::kinstate::ScoreKinship::Row row;
        kin::kinstate::ScoreKinship::Row second_row;
        for (std::size_t i = 0; i < records.size(); ++i) {
          score.decode(records[i], row);
          for (std::size_t j = 0; j < records.size(); ++j) {
            const double expected = score_by_marker(freqs, records[i], records[j]);
            const auto [expected_kinship, expected_se] = estimate_by_marker(freqs, records[i], records[j]);
            score.decode(records[j], second_row);
            const kin::kinstate::ScoreKinship::Estimate estimate = score.estimate(row, second_row);
            const double found = estimate.kinship;
            if (std::isnan(expected)) {
              EXPECT_TRUE(std::isnan(found)) << i << " " << j;
              EXPECT_TRUE(std::isnan(estimate.kinship)) << i << " " << j;
            } else {
              EXPECT_NEAR(found, expected, 1e-6 * (1.0 + std::abs(expected))) << i << " " << j;
              EXPECT_NEAR(estimate.kinship, expected_kinship, 1e-6 * (1.0 + std::abs(expected))) << i << " " << j;
            }
            if (std::isnan(expected_se)) {
              EXPECT_TRUE(std::isnan(estimate.chunk_se)) << i << " " << j;
            } else {
              EXPECT_NEAR(estimate.chunk_se, expected_se, 1e-6 * (1.0 + expected_se)) << i << " " << j;
            }
          }
        }
      }
    }
  }
}

// Counts the pairs that reach the EM.
class CountingEngine final : public kin::kinstate::PairEngine {
 public:
  CountingEngine(std::unique_ptr<kin::kinstate::PairEngine> engine, std::atomic<int64_t>& estimate_ct)
      : engine_(std::move(engine)), estimate_ct_(estimate_ct) {}
  kin::kinstate::EmResult estimate(std::span<const uint64_t> first, std::span<const uint64_t> second) override {
    ++estimate_ct_;
    return engine_->estimate(first, second);
  }
  kin::kinstate::EmResult estimate(std::span<const uint64_t> first, std::span<const uint64_t> second,
                                   const kin::kinstate::EmStartHint& hint) override {
    ++estimate_ct_;
    return engine_->estimate(first, second, hint);
  }

 private:
  std::unique_ptr<kin::kinstate::PairEngine> engine_;
  std::atomic<int64_t>& estimate_ct_;
};

// Each kept row's pair and kinship.
std::map<std::string, double> kept_kinships(const std::string& rows) {
  std::map<std::string, double> kept;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first, second;
    std::array<double, 9> d{};
    fields >> first >> second;
    for (double& value : d) fields >> value;
    kept[first + " " + second] = kin::kinstate::kinship_of(d);
  }
  return kept;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A tile of pairs gives each pair the bits that it gets by itself, on every
// level: an odd number of first records (the kernels' one-row edge), second
// records in several bands and a part tile, missing genotypes and LD; and
// the planes decode to the same floats as the packed records.
TEST(ScoreKinship, ATilesEstimatesAreEachPairsOwn) {
  const kin::test::SimulatedStore data({.seed = 5, .individual_ct = 420, .marker_ct = 4100, .missing_rate = 0.05,
                                        .ld_block = 10, .track_states = false});
  const kin::kinstate::PairScreen screen(data.store(), data.freqs());
  std::vector<std::span<const kin::kinstate::screen_kernel::PlaneBlock>> firsts;
  std::vector<std::span<const kin::kinstate::screen_kernel::PlaneBlock>> seconds;
  for (int64_t record_idx = 0; record_idx < 401; ++record_idx) firsts.push_back(screen.planes(record_idx));
  for (int64_t record_idx = 383; record_idx < 420; ++record_idx) seconds.push_back(screen.planes(record_idx));
  std::vector<uint64_t> words(data.store().word_ct());
  for (const kin::kinstate::KernelLevel& level : kin::kinstate::kernel_levels()) {
    if (!level.runs_here()) continue;
    SCOPED_TRACE(std::string(level.name));
    const kin::kinstate::ScoreKinship score(data.freqs(), level);
    kin::kinstate::ScoreKinship::TileBuffers buffers;
    std::vector<kin::kinstate::ScoreKinship::Estimate> tile(firsts.size() * seconds.size());
    score.estimate_tile(firsts, seconds, buffers, tile);
    std::vector<kin::kinstate::ScoreKinship::Row> second_rows(seconds.size());
    for (std::size_t j = 0; j < seconds.size(); ++j) {
      score.decode(seconds[j], second_rows[j]);
      kin::kinstate::ScoreKinship::Row packed;
      data.store().read_record(static_cast<int64_t>(383 + j), words);
      score.decode(words, packed);
      ASSERT_EQ(packed.z, second_rows[j].z);
      ASSERT_EQ(packed.counted, second_rows[j].counted);
    }
    kin::kinstate::ScoreKinship::Row first_row;
    for (std::size_t i = 0; i < firsts.size(); i += 7) {
      score.decode(firsts[i], first_row);
      for (std::size_t j = 0; j < seconds.size(); ++j) {
        const kin::kinstate::ScoreKinship::Estimate alone = score.estimate(first_row, second_rows[j]);
        const kin::kinstate::ScoreKinship::Estimate& tiled = tile[i * seconds.size() + j];
        ASSERT_TRUE(same_bits(alone.kinship, tiled.kinship) && same_bits(alone.chunk_se, tiled.chunk_se) &&
                    alone.counted_ct == tiled.counted_ct)
            << i << " " << j << ": " << alone.kinship << " " << tiled.kinship << ", " << alone.chunk_se << " "
            << tiled.chunk_se;
      }
    }
  }
}

// The screen with the score's stage keeps the pairs that the converged EM
// on every pair keeps, at the cut-offs and just below the kinship of pairs
// near them, on unlinked markers and in the simulator's LD blocks, also
// where the EM draws without replacement from 120 alleles, while
// the score rules out some of the pairs that the screen alone passes. The
// screened rows start from the screen's estimate, so their kinships agree
// with the unscreened rows' to the stopping rule, not to the digit.
TEST(ScoreKinship, TheScoresStageKeepsEveryPairTheEmKeeps) {
  struct Case {
    int32_t marker_ct;
    int32_t ld_block;
    bool draws;  // the EM draws without replacement from the counted alleles
    int32_t individual_ct;
    double ld_r = 0.9;
    bool rule_only = false;  // the rule at each pair's kinship, not the pass at thresholds
  };
  // The last case is one where the EM's kinship of unrelated pairs is noise
  // that it fits well above the score: few independent markers (blocks of 20
  // at r 0.95), so that a threshold below kScoreMinThresholdSe · S would lose
  // pairs.
  for (const Case& c : {Case{5000, 1, false, 90}, Case{5000, 10, false, 90}, Case{6000, 50, false, 90},
                        Case{5000, 10, true, 60}, Case{5000, 20, false, 240, 0.95, true}}) {
    SCOPED_TRACE("LD block " + std::to_string(c.ld_block) + (c.draws ? ", draws" : ""));
    kin::sim::SimConfig config;
    config.seed = 21;
    config.individual_ct = c.individual_ct;
    config.marker_ct = c.marker_ct;
    config.missing_rate = 0.01;
    config.track_states = false;
    config.ld_block = c.ld_block;
    config.ld_r = c.ld_r;
    const kin::test::SimulatedStore data(config);
    const kin::kinstate::PairScreen screen(data.store(), data.freqs());
    // The frequencies are counted over every record: 2 alleles a typed one.
    std::vector<int64_t> allele_cts(data.freqs().size(), 0);
    std::vector<uint64_t> words(data.store().word_ct());
    for (int64_t record_idx = 0; record_idx < data.store().record_ct(); ++record_idx) {
      data.store().read_record(record_idx, words);
      for (std::size_t m = 0; m < allele_cts.size(); ++m) {
        if (kin::kinstate::packed_get(words, m) != kMissingCode) allele_cts[m] += 2;
      }
    }
    const kin::kinstate::ScoreKinship score = c.draws ? kin::kinstate::ScoreKinship(data.freqs(), allele_cts)
                                                      : kin::kinstate::ScoreKinship(data.freqs());
    const auto tables = std::make_shared<const kin::kinstate::FastEmTables>(data.freqs());
    const auto draw_table = std::make_shared<const kin::kinstate::StateProbTable>(data.freqs(), allele_cts, 0.0);
    std::atomic<int64_t> estimate_ct{0};
    const auto rows_of = [&](const kin::kinstate::PairSelection& selection) {
      estimate_ct = 0;
      return kin::test::classic_rows(
          data.store(),
          [&]() -> std::unique_ptr<kin::kinstate::PairEngine> {
            if (c.draws) {
              return std::make_unique<CountingEngine>(
                  std::make_unique<kin::kinstate::TablePairEngine>(draw_table, kin::kinstate::EmMode::kConverged),
                  estimate_ct);
            }
            return std::make_unique<CountingEngine>(
                std::make_unique<kin::kinstate::FastPairEngine>(tables, kin::kinstate::EmKernel::kAuto,
                                                                kin::kinstate::EmMode::kConverged),
                estimate_ct);
          },
          4, selection);
    };
    const std::map<std::string, double> every = kept_kinships(rows_of({}));
    // The rule itself at the threshold just below each pair's EM kinship:
    // it never rules one out.
    std::map<std::string, int64_t> record_of;
    for (int64_t record_idx = 0; record_idx < data.store().record_ct(); ++record_idx)
      record_of[data.store().read_identifier(record_idx)] = record_idx;
    int64_t judged_ct = 0;
    kin::kinstate::ScoreKinship::Row row;
    kin::kinstate::ScoreKinship::Row second_row;
    std::vector<uint64_t> second_words(data.store().word_ct());
    for (const auto& [pair, kinship] : every) {
      if (kinship < 0.005) continue;
      const std::string first = pair.substr(0, pair.find(' '));
      const std::string second = pair.substr(pair.find(' ') + 1);
      data.store().read_record(record_of.at(first), words);
      score.decode(words, row);
      data.store().read_record(record_of.at(second), second_words);
      score.decode(second_words, second_row);
      const kin::kinstate::ScoreKinship::Estimate estimate = score.estimate(row, second_row);
      const double threshold = kinship - 1e-5;
      const kin::kinstate::ScreenCounts counts = screen.counts(record_of.at(first), record_of.at(second));
      ASSERT_FALSE(screen.score_rules_out(record_of.at(first), record_of.at(second), counts, estimate, score.margin(),
                                          threshold))
          << pair << " at " << kinship << ": score " << estimate.kinship << ", chunk SE " << estimate.chunk_se;
      const double scale = std::max(0.5 / std::sqrt(static_cast<double>(estimate.counted_ct)), estimate.chunk_se);
      if (threshold >= kin::kinstate::kScoreMinThresholdSe * scale) ++judged_ct;
    }
    EXPECT_GT(judged_ct, 0);
    if (c.rule_only) continue;
    std::vector<double> thresholds = {0.0221, 0.0442, 0.0884, 0.177};
    for (const auto& [pair, kinship] : every) {
      if (kinship > 0.02 && kinship < 0.1 && thresholds.size() < 7) thresholds.push_back(kinship - 2e-5);
    }
    int64_t ruled_out_ct = 0;
    for (const double threshold : thresholds) {
      SCOPED_TRACE("threshold " + std::to_string(threshold));
      kin::kinstate::PairSelection selection;
      selection.min_kinship = threshold;
      selection.screen = &screen;
      rows_of(selection);
      const int64_t screened_ct = estimate_ct;
      selection.score = &score;
      const std::map<std::string, double> kept = kept_kinships(rows_of(selection));
      ruled_out_ct += screened_ct - estimate_ct;
      // Kinships from the rows' six decimals: a pair within 1e-5 of the
      // threshold may fall on either side of it.
      for (const auto& [pair, kinship] : every) {
        const auto found = kept.find(pair);
        if (kinship >= threshold + 1e-5) {
          ASSERT_NE(found, kept.end()) << pair << " at " << kinship;
          EXPECT_NEAR(found->second, kinship, 1e-5) << pair;
        } else if (kinship < threshold - 1e-5) {
          EXPECT_EQ(found, kept.end()) << pair << " at " << kinship;
        }
      }
    }
    EXPECT_GT(ruled_out_ct, 0);
  }
}

// The pairs that the EM estimates, in any order.
class EstimatedPairs final : public kin::kinstate::PairSink {
 public:
  void consume(std::span<const kin::kinstate::PairEstimate> pairs, std::string_view /*chunk*/) override {
    for (const kin::kinstate::PairEstimate& pair : pairs) this->pairs.emplace(pair.first_idx, pair.second_idx);
  }
  bool takes_every_estimate() const override { return true; }
  std::set<std::pair<int64_t, int64_t>> pairs;
};

// The pairs that reach the EM are those that every stage passes, judged
// pair by pair: the prefix stage, the first, the score's rules and the
// second. The score takes every pair the first stage passes where the run
// decides so (in LD blocks most pairs pass the first stage, and the units
// then score their pairs before they count them), otherwise those whose
// screen kinship is below T; below 5 score SE (T = 0.0221 in the LD blocks)
// the score's own rule does not apply, and on unlinked markers the counts
// rule out nearly every pair; 6,000 markers take no prefix stage. A list of
// every pair takes the same pairs, counted first.
TEST(ScoreKinship, TheEmTakesThePairsThatEveryStagePasses) {
  struct Case {
    int32_t ld_block;
    double min_kinship;
    bool scores_every_passed_pair;
    int32_t marker_ct = 20000;
  };
  for (const Case& c : {Case{10, 0.0442, true}, Case{10, 0.0221, false}, Case{1, 0.0442, false},
                        Case{10, 0.0884, true, 6000}}) {
    SCOPED_TRACE("LD block " + std::to_string(c.ld_block) + ", T " + std::to_string(c.min_kinship));
    const kin::test::SimulatedStore data({.seed = 5, .individual_ct = 100, .marker_ct = c.marker_ct, .missing_rate = 0.01,
                                          .ld_block = c.ld_block, .ld_r = 0.9, .track_states = false});
    const kin::kinstate::PairScreen screen(data.store(), data.freqs());
    const std::size_t prefix_ct = screen.prefix_block_ct();
    const kin::kinstate::ScoreKinship score(data.freqs());
    EXPECT_EQ(kin::kinstate::scores_every_passed_pair(screen, score, c.min_kinship), c.scores_every_passed_pair);
    const int64_t n = data.store().record_ct();
    std::vector<kin::kinstate::ScoreKinship::Row> rows(static_cast<std::size_t>(n));
    std::vector<uint64_t> words(data.store().word_ct());
    for (int64_t record_idx = 0; record_idx < n; ++record_idx) {
      data.store().read_record(record_idx, words);
      score.decode(words, rows[static_cast<std::size_t>(record_idx)]);
    }
    std::set<std::pair<int64_t, int64_t>> expected;
    std::vector<kin::kinstate::PairIndex> every;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = i + 1; j < n; ++j) {
        every.push_back({i, j});
        if (prefix_ct > 0 && screen.prefix_rules_out(i, j, screen.counts_to(i, j, prefix_ct), c.min_kinship)) continue;
        const kin::kinstate::ScreenCounts counts = screen.counts(i, j);
        if (!screen.first_stage_passes(i, j, counts, c.min_kinship) || !screen.passes(i, j, counts, c.min_kinship)) {
          continue;
        }
        const bool scored = c.scores_every_passed_pair || screen.kinship(i, j, counts) < c.min_kinship;
        if (scored &&
            screen.score_rules_out(i, j, counts,
                                   score.estimate(rows[static_cast<std::size_t>(i)], rows[static_cast<std::size_t>(j)]),
                                   score.margin(), c.min_kinship)) {
          continue;
        }
        expected.emplace(i, j);
      }
    }
    EXPECT_GT(expected.size(), 0u);
    for (const bool listed : {false, true}) {
      for (const int32_t thread_ct : {1, 3}) {
        kin::kinstate::PairSelection selection;
        if (listed) selection.list = every;
        selection.min_kinship = c.min_kinship;
        selection.screen = &screen;
        selection.score = &score;
        EstimatedPairs estimated;
        kin::kinstate::PairSink* const sinks[] = {&estimated};
        kin::kinstate::run_pairs(
            data.store(), [&] { return std::make_unique<kin::kinstate::FastPairEngine>(data.freqs()); }, thread_ct,
            selection, sinks);
        EXPECT_EQ(estimated.pairs, expected) << thread_ct << " threads" << (listed ? ", listed" : "");
      }
    }
  }
}

}  // namespace
