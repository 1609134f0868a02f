#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kinstate/em/em.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/records/pair_order.hpp"
#include "kinstate/pairs/pair_walker.hpp"
#include "tests/kinstate/echo_engine.hpp"
#include "tests/support/test_support.hpp"

namespace {

using kin::test::echo_rows;
using kin::test::EchoEngine;
using kin::test::fill_echo_store;

// All echo rows of the walker's pairs from its current start.
void walk_rest(kin::kinstate::PairWalker& walker, std::string& text) {
  EchoEngine engine;
  kin::kinstate::PairRecords records;
  while (walker.next(records)) {
    kin::test::EchoSink::append_echo_row(text, records.first_id, records.second_id,
                                   engine.estimate(records.first_words, records.second_words));
  }
}

// All rows of the spans, walked one after another by one walker.
std::string walk(const kin::kinstate::PackedStore& store, const std::vector<kin::kinstate::PairSpan>& spans) {
  kin::kinstate::PairWalker walker(store);
  std::string text;
  for (const kin::kinstate::PairSpan& span : spans) {
    walker.start(span);
    walk_rest(walker, text);
  }
  return text;
}

TEST(PairDriver, PairCounts) {
  EXPECT_EQ(kin::kinstate::pair_ct_of(0), 0);
  EXPECT_EQ(kin::kinstate::pair_ct_of(1), 0);
  EXPECT_EQ(kin::kinstate::pair_ct_of(4), 6);
  EXPECT_EQ(kin::kinstate::pair_ct_of(200000), 19999900000);
}

// Rank and pair agree with a plain count through the row order, and the
// largest stores keep the arithmetic in range.
TEST(PairDriver, RankOfAPairAndPairOfARank) {
  for (int64_t record_ct : {2, 3, 7, 50}) {
    int64_t rank = 0;
    for (int64_t i = 0; i < record_ct; ++i) {
      for (int64_t j = i + 1; j < record_ct; ++j, ++rank) {
        ASSERT_EQ(kin::kinstate::pair_rank(record_ct, i, j), rank);
        ASSERT_EQ(kin::kinstate::pair_at_rank(record_ct, rank), (kin::kinstate::PairIndex{i, j}));
        int64_t first = 0, second = 1;
        kin::kinstate::advance_pair(record_ct, rank, first, second);
        ASSERT_EQ((kin::kinstate::PairIndex{first, second}), (kin::kinstate::PairIndex{i, j}));
      }
    }
  }
  const int64_t big = 3000000000;
  const int64_t last = kin::kinstate::pair_ct_of(big) - 1;
  EXPECT_EQ(kin::kinstate::pair_at_rank(big, last), (kin::kinstate::PairIndex{big - 2, big - 1}));
  EXPECT_EQ(kin::kinstate::pair_at_rank(big, big - 1), (kin::kinstate::PairIndex{1, 2}));
  EXPECT_EQ(kin::kinstate::pair_rank(big, big - 2, big - 1), last);
}

TEST(PairWalker, FourRecordsGiveSixPairsInFileOrder) {
  kin::test::ScratchDir dir;
  kin::kinstate::PackedStore store(dir.path(), 5);
  fill_echo_store(store, 4);
  EXPECT_EQ(walk(store, {{0, 1, 6}}), "r0 r1 0 1\nr0 r2 0 2\nr0 r3 0 3\nr1 r2 1 2\nr1 r3 1 3\nr2 r3 2 3\n");
  EXPECT_EQ(walk(store, {{1, 3, 2}}), "r1 r3 1 3\nr2 r3 2 3\n");
  EXPECT_EQ(walk(store, {{0, 2, 0}}), "");
}

// A list is walked in its own order, with repeats and either record first.
TEST(PairWalker, ListsInAnyOrder) {
  kin::test::ScratchDir dir;
  kin::kinstate::PackedStore store(dir.path(), 200000);
  fill_echo_store(store, 45);
  const std::vector<kin::kinstate::PairIndex> list = {{3, 40}, {40, 3}, {0, 1}, {3, 40}, {44, 2}, {0, 44}, {0, 43}};
  kin::kinstate::PairWalker walker(store);
  walker.start(list);
  std::string text;
  walk_rest(walker, text);
  EXPECT_EQ(text, "r3 r40 3 40\nr40 r3 40 3\nr0 r1 0 1\nr3 r40 3 40\nr44 r2 44 2\nr0 r44 0 44\nr0 r43 0 43\n");
  // Runs of one first record, dense and with gaps, read in blocks of
  // several later records (20 to a block here): across a block's end, back
  // before its start, and on to another first record.
  const std::vector<kin::kinstate::PairIndex> runs = {{0, 1},  {0, 2},  {0, 4},  {0, 5},  {0, 9},  {0, 30},
                                                      {0, 22}, {1, 18}, {1, 19}, {1, 20}, {1, 21}, {2, 44}};
  walker.start(runs);
  text.clear();
  walk_rest(walker, text);
  std::string expected;
  for (const kin::kinstate::PairIndex& pair : runs) {
    const std::string first = std::to_string(pair.first_idx);
    const std::string second = std::to_string(pair.second_idx);
    expected += "r" + first + " r" + second + " " + first + " " + second + "\n";
  }
  EXPECT_EQ(text, expected);
}

// Spans cut anywhere, within a first record's run of pairs or across the end
// of one, join to the whole; 200000 markers make a record of 6252 words, so a
// read block holds 20 records and the 45 records span several blocks.
TEST(PairWalker, SpansJoinToTheWholeAcrossReadBlocks) {
  kin::test::ScratchDir dir;
  kin::kinstate::PackedStore store(dir.path(), 200000);
  fill_echo_store(store, 45);
  const std::string whole = echo_rows(45);
  EXPECT_EQ(walk(store, {{0, 1, 990}}), whole);
  // Pair 44 is (1, 2), the first of record 1; pair 80 is (1, 38).
  EXPECT_EQ(walk(store, {{0, 1, 1}, {0, 2, 43}, {1, 2, 36}, {1, 38, 1}, {1, 39, 909}}), whole);
  EXPECT_EQ(walk(store, {{0, 1, 50}, {1, 8, 500}, {14, 40, 440}}), whole);
}

// The reference engine gives, from the packed records, what the nine
// probability functions and em_algorithm give from the genotypes themselves.
TEST(ReferencePairEngine, MatchesTheEstimateFromUnpackedGenotypes) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int32_t> genotype(-1, 2);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int32_t marker_ct = 77;
  std::vector<double> freqs(marker_ct);
  for (double& p : freqs) p = unit(rng);
  freqs[5] = 0.0;
  freqs[6] = 1.0;
  kin::kinstate::ReferencePairEngine engine(freqs);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<int32_t> first(marker_ct), second(marker_ct);
    std::vector<uint64_t> first_words(kin::kinstate::packed_word_ct(marker_ct)), second_words(first_words.size());
    for (std::size_t m = 0; m < marker_ct; ++m) {
      first[m] = genotype(rng);
      second[m] = trial % 2 == 0 ? first[m] : genotype(rng);
      kin::kinstate::packed_set(first_words, m, first[m] < 0 ? kin::kinstate::kMissingCode : static_cast<uint32_t>(first[m]));
      kin::kinstate::packed_set(second_words, m, second[m] < 0 ? kin::kinstate::kMissingCode : static_cast<uint32_t>(second[m]));
    }
    std::array<std::vector<double>, kin::kinstate::kStateCt> vectors;
    kin::kinstate::StateProbVectors spans;
    for (std::size_t k = 0; k < kin::kinstate::kStateCt; ++k) {
      for (std::size_t m = 0; m < marker_ct; ++m) vectors[k].push_back(kin::kinstate::kStateProbFns[k](first[m], second[m], freqs[m]));
      spans[k] = vectors[k];
    }
    const kin::kinstate::EmResult expected = kin::kinstate::em_estimate(marker_ct, spans);
    const kin::kinstate::EmResult got = engine.estimate(first_words, second_words);
    EXPECT_EQ(got.d, expected.d);
    EXPECT_EQ(got.iteration_ct, expected.iteration_ct);
    EXPECT_EQ(got.informative_ct, expected.informative_ct);
  }
}

}  // namespace
