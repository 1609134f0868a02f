#include "kinstate/pair_driver.hpp"

#include <algorithm>

#include "kinstate/packed_genotypes.hpp"

namespace kin {
namespace {

constexpr std::size_t kRowChunkBytes = std::size_t{1} << 20;
// Second records are read in blocks of about this size, one pread each.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

int32_t unpack_genotype(uint32_t code) { return code == kMissingCode ? -1 : static_cast<int32_t>(code); }

}  // namespace

ReferencePairEngine::ReferencePairEngine(std::span<const double> freqs)
    : freqs_(freqs), first_genotypes_(freqs.size()), second_genotypes_(freqs.size()) {
  for (std::vector<double>& vector : state_probs_) vector.assign(freqs.size(), 0.0);
}

void ReferencePairEngine::append_row(std::string& out, std::string_view first_id, std::string_view second_id,
                                     std::span<const uint64_t> first_words,
                                     std::span<const uint64_t> second_words) {
  const std::size_t marker_ct = freqs_.size();
  for (std::size_t m = 0; m < marker_ct; ++m) {
    first_genotypes_[m] = unpack_genotype(packed_get(first_words, m));
    second_genotypes_[m] = unpack_genotype(packed_get(second_words, m));
  }
  for (std::size_t m = 0; m < marker_ct; ++m) {
    for (std::size_t k = 0; k < kStateCt; ++k)
      state_probs_[k][m] = kStateProbFns[k](first_genotypes_[m], second_genotypes_[m], freqs_[m]);
  }
  StateProbVectors spans;
  for (std::size_t k = 0; k < kStateCt; ++k) spans[k] = state_probs_[k];
  em_algorithm(out, first_id, second_id, static_cast<int32_t>(marker_ct), spans);
}

void run_pair_range(const PackedStore& store, int64_t first_begin, int64_t first_end, PairEngine& engine,
                    const ChunkWriter& write_chunk) {
  const int64_t record_ct = store.record_ct();
  const auto slot_bytes = static_cast<int64_t>(store.slot_word_ct() * sizeof(uint64_t));
  const int64_t block_capacity = std::max<int64_t>(1, static_cast<int64_t>(kBlockBytes) / slot_bytes);
  RecordBlock first(store, 1);
  RecordBlock later(store, std::min<int64_t>(block_capacity, std::max<int64_t>(1, record_ct)));
  std::string rows;
  rows.reserve(kRowChunkBytes + 4096);
  for (int64_t first_idx = first_begin; first_idx < first_end; ++first_idx) {
    store.read_block(first_idx, 1, first);
    for (int64_t block_start = first_idx + 1; block_start < record_ct; block_start += later.capacity()) {
      store.read_block(block_start, std::min(later.capacity(), record_ct - block_start), later);
      for (int64_t pos = 0; pos < later.size(); ++pos) {
        engine.append_row(rows, first.identifier(0), later.identifier(pos), first.words(0), later.words(pos));
        if (rows.size() >= kRowChunkBytes) {
          write_chunk(rows);
          rows.clear();
        }
      }
    }
  }
  if (!rows.empty()) write_chunk(rows);
}

void run_pairs(const PackedStore& store, PairEngine& engine, const ChunkWriter& write_chunk) {
  run_pair_range(store, 0, std::max<int64_t>(0, store.record_ct() - 1), engine, write_chunk);
}

}  // namespace kin
