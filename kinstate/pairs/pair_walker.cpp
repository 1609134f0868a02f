#include "kinstate/pairs/pair_walker.hpp"

#include <algorithm>
#include <cstddef>

namespace kin::kinstate {
namespace {

// Later records are read in blocks of about this size, one pread each.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// A list's block reaches over its next pairs of the same first record while
// it reads at most this many records for each of them: the screen's
// candidates, dense where markers are in LD, take one pread for many pairs in
// place of one each, and sparse ones read little more than their own.
constexpr int64_t kListRecordsPerPair = 4;

}  // namespace

PairWalker::PairWalker(const PackedStore& store)
    : store_(store),
      first_(store, 1),
      later_(store, std::clamp<int64_t>(static_cast<int64_t>(kBlockBytes / (store.slot_word_ct() * sizeof(uint64_t))),
                                        1, std::max<int64_t>(1, store.record_ct()))) {}

void PairWalker::start(const PairSpan& span) {
  first_idx_ = span.first_idx;
  second_idx_ = span.second_idx;
  left_ct_ = span.pair_ct;
  listed_ = false;
}

void PairWalker::start(std::span<const PairIndex> pairs) {
  list_ = pairs;
  left_ct_ = static_cast<int64_t>(pairs.size());
  listed_ = true;
}

// Blocks hold later records of the current first record only as far as the
// span still needs them, so a short span reads no more than its own pairs.
bool PairWalker::next(PairRecords& pair) {
  if (left_ct_ == 0) return false;
  if (listed_) {
    const std::size_t pos = list_.size() - static_cast<std::size_t>(left_ct_);
    const PairIndex& listed = list_[pos];
    int64_t later_ct = 1;
    const bool held = listed.second_idx >= later_begin_ && listed.second_idx < later_begin_ + later_.size();
    for (std::size_t next = pos + 1; !held && next < list_.size(); ++next) {
      const PairIndex& ahead = list_[next];
      const int64_t reach = ahead.second_idx - listed.second_idx + 1;
      if (ahead.first_idx != listed.first_idx || reach <= later_ct || reach > later_.capacity() ||
          reach > kListRecordsPerPair * static_cast<int64_t>(next - pos + 1)) {
        break;
      }
      later_ct = reach;
    }
    load(listed.first_idx, listed.second_idx, later_ct, pair);
    --left_ct_;
    return true;
  }
  load(first_idx_, second_idx_, std::min(store_.record_ct() - second_idx_, left_ct_), pair);
  --left_ct_;
  advance_pair(store_.record_ct(), 1, first_idx_, second_idx_);
  return true;
}

void PairWalker::load(int64_t first_idx, int64_t second_idx, int64_t later_ct, PairRecords& pair) {
  if (first_loaded_ != first_idx) {
    store_.read_block(first_idx, 1, first_);
    first_loaded_ = first_idx;
  }
  if (second_idx < later_begin_ || second_idx >= later_begin_ + later_.size()) {
    store_.read_block(second_idx, std::min(later_.capacity(), later_ct), later_);
    later_begin_ = second_idx;
  }
  const int64_t pos = second_idx - later_begin_;
  pair = PairRecords{first_idx, second_idx, first_.identifier(0), later_.identifier(pos), first_.words(0),
                     later_.words(pos)};
}

}  // namespace kin::kinstate
