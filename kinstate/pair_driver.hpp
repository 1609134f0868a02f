// The pair pass: every pair of records (i, j), i < j, in file order, each
// estimated and written as one row.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kinstate/em.hpp"
#include "kinstate/packed_store.hpp"

namespace kin {

inline constexpr std::string_view kResultHeader = "ID1 ID2 d1 d2 d3 d4 d5 d6 d7 d8 d9\n";

// Estimates one pair from its two packed records and appends its row.
class PairEngine {
 public:
  virtual ~PairEngine() = default;
  virtual void append_row(std::string& out, std::string_view first_id, std::string_view second_id,
                          std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) = 0;
};

// The reference engine: unpacks both records into genotype vectors (-1 for
// missing), fills the nine state vectors marker by marker and runs
// em_algorithm. Its buffers are sized once from the marker count.
class ReferencePairEngine final : public PairEngine {
 public:
  // freqs: one allele frequency per marker; must outlive the engine.
  explicit ReferencePairEngine(std::span<const double> freqs);

  void append_row(std::string& out, std::string_view first_id, std::string_view second_id,
                  std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) override;

 private:
  std::span<const double> freqs_;
  std::vector<int32_t> first_genotypes_;
  std::vector<int32_t> second_genotypes_;
  std::array<std::vector<double>, kStateCt> state_probs_;
};

using ChunkWriter = std::function<void(std::string_view chunk)>;

// Rows of the pairs whose first record lies in [first_begin, first_end), each
// paired with every later record of the store, in that order. Rows are handed
// to write_chunk in chunks of about a megabyte, so a range's rows can go to a
// file or a buffer of its own.
void run_pair_range(const PackedStore& store, int64_t first_begin, int64_t first_end, PairEngine& engine,
                    const ChunkWriter& write_chunk);

// All pairs of the store.
void run_pairs(const PackedStore& store, PairEngine& engine, const ChunkWriter& write_chunk);

}  // namespace kin
