#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kinstate/em.hpp"
#include "kinstate/packed_genotypes.hpp"
#include "kinstate/packed_store.hpp"
#include "kinstate/pair_driver.hpp"
#include "tests/support/test_support.hpp"

namespace {

// Writes "first second word0-of-first word0-of-second\n" per pair, so a test
// sees which records the driver handed over, in which order.
class EchoEngine final : public kin::PairEngine {
 public:
  void append_row(std::string& out, std::string_view first_id, std::string_view second_id,
                  std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) override {
    out.append(first_id).append(" ").append(second_id).append(" ");
    out.append(std::to_string(first_words[0])).append(" ").append(std::to_string(second_words.back())).append("\n");
  }
};

// Record r: identifier "r<r>", first and last word r.
void fill(kin::PackedStore& store, int64_t record_ct) {
  std::vector<uint64_t> words(store.word_ct(), 0);
  for (int64_t r = 0; r < record_ct; ++r) {
    words.front() = words.back() = static_cast<uint64_t>(r);
    store.append(std::string("r").append(std::to_string(r)), words);
  }
  store.finish();
}

std::string collect(const kin::PackedStore& store, int64_t first_begin, int64_t first_end, std::size_t* chunk_ct = nullptr) {
  EchoEngine engine;
  std::string text;
  kin::run_pair_range(store, first_begin, first_end, engine, [&](std::string_view chunk) {
    text.append(chunk);
    if (chunk_ct != nullptr) ++*chunk_ct;
  });
  return text;
}

TEST(PairDriver, FourRecordsGiveSixPairsInFileOrder) {
  kin::test::ScratchDir dir;
  kin::PackedStore store(dir.path(), 5);
  fill(store, 4);
  EchoEngine engine;
  std::string text;
  kin::run_pairs(store, engine, [&](std::string_view chunk) { text.append(chunk); });
  EXPECT_EQ(text, "r0 r1 0 1\nr0 r2 0 2\nr0 r3 0 3\nr1 r2 1 2\nr1 r3 1 3\nr2 r3 2 3\n");
}

TEST(PairDriver, FewerThanTwoRecordsGiveNoPair) {
  for (int64_t record_ct : {0, 1}) {
    kin::test::ScratchDir dir;
    kin::PackedStore store(dir.path(), 3);
    fill(store, record_ct);
    EchoEngine engine;
    int call_ct = 0;
    kin::run_pairs(store, engine, [&](std::string_view) { ++call_ct; });
    EXPECT_EQ(call_ct, 0);
  }
}

TEST(PairDriver, RangesJoinToTheWholeAcrossReadBlocks) {
  // 200000 markers make a record of 6252 words, so a read block holds 20
  // records and the 45 records span several blocks.
  kin::test::ScratchDir dir;
  kin::PackedStore store(dir.path(), 200000);
  fill(store, 45);
  std::size_t chunk_ct = 0;
  std::string whole = collect(store, 0, 44, &chunk_ct);
  EXPECT_EQ(chunk_ct, 1u);
  std::string expected;
  for (int i = 0; i < 45; ++i)
    for (int j = i + 1; j < 45; ++j)
      expected.append("r").append(std::to_string(i)).append(" r").append(std::to_string(j)).append(" ")
          .append(std::to_string(i)).append(" ").append(std::to_string(j)).append("\n");
  EXPECT_EQ(whole, expected);
  EXPECT_EQ(collect(store, 0, 10) + collect(store, 10, 11) + collect(store, 11, 44), whole);
}

TEST(PairDriver, RowsGoOutInChunksOfAboutAMegabyte) {
  kin::test::ScratchDir dir;
  kin::PackedStore store(dir.path(), 1);
  fill(store, 700);  // 244650 rows of about 15 bytes
  std::size_t chunk_ct = 0;
  std::string text = collect(store, 0, 699, &chunk_ct);
  EXPECT_GT(text.size(), std::size_t{3} << 20);
  EXPECT_GE(chunk_ct, 3u);
  EXPECT_LE(chunk_ct, text.size() / (std::size_t{1} << 20) + 1);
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
  kin::ReferencePairEngine engine(freqs);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<int32_t> first(marker_ct), second(marker_ct);
    std::vector<uint64_t> first_words(kin::packed_word_ct(marker_ct)), second_words(first_words.size());
    for (std::size_t m = 0; m < marker_ct; ++m) {
      first[m] = genotype(rng);
      second[m] = trial % 2 == 0 ? first[m] : genotype(rng);
      kin::packed_set(first_words, m, first[m] < 0 ? kin::kMissingCode : static_cast<uint32_t>(first[m]));
      kin::packed_set(second_words, m, second[m] < 0 ? kin::kMissingCode : static_cast<uint32_t>(second[m]));
    }
    std::array<std::vector<double>, kin::kStateCt> vectors;
    kin::StateProbVectors spans;
    for (std::size_t k = 0; k < kin::kStateCt; ++k) {
      for (std::size_t m = 0; m < marker_ct; ++m) vectors[k].push_back(kin::kStateProbFns[k](first[m], second[m], freqs[m]));
      spans[k] = vectors[k];
    }
    std::string expected = "prior\n";
    kin::em_algorithm(expected, "A", "B", marker_ct, spans);
    std::string got = "prior\n";
    engine.append_row(got, "A", "B", first_words, second_words);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
