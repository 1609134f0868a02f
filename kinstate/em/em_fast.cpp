#include "kinstate/em/em_fast.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/error.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/newton_polish.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/em/state_prob.hpp"

namespace kin::kinstate {
namespace {

struct PairBitsHash {
  std::size_t operator()(const std::pair<uint64_t, uint64_t>& bits) const noexcept {
    return std::hash<uint64_t>{}(bits.first * 0x9E3779B97F4A7C15ULL ^ bits.second);
  }
};

using em_fast::Group;
using em_fast::GroupTerms;
using em_fast::kGroupPad;
using em_fast::PairGroups;

constexpr uint64_t kLaneLowBits = 0x5555555555555555ULL;

// Genotype class = 3·first + second. Each group holds two classes, told
// apart by the high bit of one member's lane (code 2 against code 0): in the
// second_hom group the second member's, elsewhere the first's. With that bit
// clear x = q (y = p in the opposite group), with it set x = p (y = q); in the
// het group, which holds (1,1) alone, x = p·q. See em_fast_kernel.hpp.
enum GroupIdx : std::size_t { kSameHom, kFirstHom, kSecondHom, kOpposite, kHet, kGroupCt };


// Lanes of a mask of low lane bits, by halving sums (for a CPU without POPCNT).
constexpr uint64_t lane_ct_of(uint64_t lanes) {
  const uint64_t nibbles = (lanes & 0x3333333333333333ULL) + ((lanes >> 2) & 0x3333333333333333ULL);
  const uint64_t bytes = (nibbles + (nibbles >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return (bytes * 0x0101010101010101ULL) >> 56;
}

// Lanes of a packed word (low bit of each) that hold code 0, code 1, code 2,
// and any genotype at all.
struct CodeLanes {
  uint64_t zero;
  uint64_t one;
  uint64_t two;
  uint64_t typed;
};

[[gnu::always_inline]] inline CodeLanes code_lanes(uint64_t word) {
  const uint64_t low = word & kLaneLowBits;
  const uint64_t high = (word >> 1) & kLaneLowBits;
  return CodeLanes{kLaneLowBits & ~(low | high), low & ~high, high & ~low, kLaneLowBits & ~(low & high)};
}

constexpr std::size_t padded_ct(std::size_t entry_ct) { return (entry_ct + kGroupPad - 1) / kGroupPad * kGroupPad; }

// One bit per lane of lanes (low lane bits): the low bit of the lane where
// the telling member has code 0, the high bit where it has code 2 (high marks
// those lanes). A set bit's position is then the low bit of its lane code.
constexpr uint64_t lane_code_bits(uint64_t lanes, uint64_t high) { return (lanes ^ high) | (high << 1); }

// Appends the codes of the set bits of bits (lane_code_bits of lanes) to out,
// in lane order, and returns the new end. The codes are written kBlock at a
// time: a word's lanes of one sparse group mostly fit one block, so the loop
// branches by the word, not by the lane. Writes up to kBlock codes past the
// new end. kBitOps: inlined into a build for a CPU with POPCNT and BMI1.
template <std::size_t kBlock, bool kBitOps>
[[gnu::always_inline]] inline uint32_t* append_lane_codes(uint64_t bits, uint64_t lanes, uint32_t first_code,
                                                          uint32_t* out) {
  uint32_t* const end = out + (kBitOps ? static_cast<uint64_t>(std::popcount(lanes)) : lane_ct_of(lanes));
  for (;;) {
    for (std::size_t block_idx = 0; block_idx < kBlock; ++block_idx) {
      // Hides from the compiler that bits may be zero here, so that it keeps
      // the block straight instead of leaving it at the last lane.
      asm("" : "+r"(bits));
      out[block_idx] = first_code + static_cast<uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
    }
    if (bits == 0) return end;
    out += kBlock;
  }
}

Group group_view(const std::vector<double>& x, const std::vector<double>& y, const std::vector<int32_t>& w,
                 std::size_t begin, std::size_t end, bool with_y) {
  const std::size_t ct = end - begin;
  return Group{std::span<const double>(x).subspan(begin, ct),
               with_y ? std::span<const double>(y).subspan(begin, ct) : std::span<const double>(),
               std::span<const int32_t>(w).subspan(begin, ct)};
}

}  // namespace

EmKernel em_kernel_from_environment(const char* value) {
  active_kernel_level();  // KIN_ISA first: it bounds the kernels KIN_EM_KERNEL may name
  if (value == nullptr || *value == '\0') return EmKernel::kAuto;
  return em_fast::kernel_named(value, "KIN_EM_KERNEL");
}

FastEmTables::FastEmTables(std::span<const double> freqs_in) : freqs(freqs_in) {
  if (freqs.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw Error("", 0,
                "the EM takes at most " + std::to_string(std::numeric_limits<int32_t>::max()) +
                    " markers, but " + std::to_string(freqs.size()) + " were given");
  }
  const std::size_t marker_ct = freqs.size();
  word_ct = packed_word_ct(marker_ct);
  lanes.assign(word_ct, WordLanes{});
  marker_qp.assign(2 * marker_ct, 0.0);
  marker_pq.assign(marker_ct, 0.0);
  for (std::size_t marker_idx = 0; marker_idx < marker_ct; ++marker_idx) {
    const double p = freqs[marker_idx];
    WordLanes& word_lanes = lanes[marker_idx / kMarkersPerWord];
    const uint64_t lane_bit = uint64_t{1} << (2 * (marker_idx % kMarkersPerWord));
    if (p > 0.0 && p < 1.0) {
      word_lanes.open |= lane_bit;
    } else if (p == 0.0) {
      word_lanes.zero |= lane_bit;
    } else if (p == 1.0) {
      word_lanes.one |= lane_bit;
    } else {
      word_lanes.irregular |= lane_bit;
      has_irregular = true;
      continue;
    }
    // At p == 0 or 1 the one class left takes x = 1.
    const double q = 1.0 - p;
    if (p > 0.0 && p < 1.0) x_floor = std::min({x_floor, p, q, p * q});
    marker_qp[2 * marker_idx] = q;
    marker_qp[2 * marker_idx + 1] = p;
    marker_pq[marker_idx] = p * q;
  }

  // Entries merge by what the kernels read of them: x in the three groups of
  // powers, (x, y) in the opposite group, p·q in the het group. So a class of
  // one frequency shares its entry with a class of another wherever the
  // values agree to the bit (q of one marker and p of another), as well as
  // one frequency at two markers. Slots only for the values that more than
  // one lane code has, after the two shared slots, one table per kind of
  // group; the slots of one group are free again for the next.
  auto regular = [&](std::size_t marker_idx) {
    return (lanes[marker_idx / kMarkersPerWord].irregular >> (2 * (marker_idx % kMarkersPerWord)) & 1) == 0;
  };
  // code_step 2: the group's lanes have even codes only. Each code's value
  // is hashed once, to an id in order of first appearance; the slots then go
  // to the ids that recur in that order too, so that a pair's lanes, in
  // marker order, meet the slots mostly in increasing order.
  std::vector<uint32_t> value_ids(2 * marker_ct);
  std::vector<uint32_t> value_cts;
  std::vector<uint32_t> slot_of_value;
  auto number_shared = [&](std::vector<uint32_t>& table, std::size_t code_step, auto value_of) {
    std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, PairBitsHash> id_of_value;
    id_of_value.reserve(2 * marker_ct / code_step);
    value_cts.clear();
    for (std::size_t code = 0; code < 2 * marker_ct; code += code_step) {
      if (!regular(code / 2)) continue;
      const auto [id_iter, inserted] =
          id_of_value.try_emplace(value_of(code), static_cast<uint32_t>(value_cts.size()));
      if (inserted) value_cts.push_back(0);
      ++value_cts[id_iter->second];
      value_ids[code] = id_iter->second;
    }
    table.assign(2 * marker_ct, kReadSlot);
    slot_of_value.assign(value_cts.size(), kReadSlot);
    auto slot_ct = static_cast<uint32_t>(kWriteSlot + 1);  // below 2 + twice the marker count
    for (std::size_t code = 0; code < 2 * marker_ct; code += code_step) {
      if (!regular(code / 2)) continue;
      const uint32_t value_id = value_ids[code];
      if (value_cts[value_id] < 2) continue;
      if (slot_of_value[value_id] == kReadSlot) slot_of_value[value_id] = slot_ct++;
      table[code] = slot_of_value[value_id];
    }
    return std::size_t{slot_ct};
  };
  auto bits = [](double value) { return std::bit_cast<uint64_t>(value); };
  const std::size_t power_slot_ct = number_shared(power_slots, 1, [&](std::size_t code) {
    return std::make_pair(bits(marker_qp[code]), uint64_t{0});
  });
  const std::size_t opposite_slot_ct = number_shared(opposite_slots, 1, [&](std::size_t code) {
    return std::make_pair(bits(marker_qp[code]), bits(marker_qp[code ^ 1]));
  });
  const std::size_t het_slot_ct = number_shared(het_slots, 2, [&](std::size_t code) {
    return std::make_pair(bits(marker_pq[code / 2]), uint64_t{0});
  });
  slot_ct = std::max({power_slot_ct, opposite_slot_ct, het_slot_ct});
}

FastEm::FastEm(std::span<const double> freqs, EmKernel kernel, EmMode mode)
    : FastEm(std::make_shared<const FastEmTables>(freqs), kernel, mode) {}

FastEm::FastEm(std::shared_ptr<const FastEmTables> tables, EmKernel kernel, EmMode mode)
    : tables_(std::move(tables)),
      freqs_(tables_->freqs),
      word_ct_(tables_->word_ct),
      mode_(mode),
      has_irregular_(tables_->has_irregular),
      lanes_(tables_->lanes),
      marker_qp_(tables_->marker_qp),
      marker_pq_(tables_->marker_pq),
      x_floor_(tables_->x_floor),
      power_slots_(tables_->power_slots),
      opposite_slots_(tables_->opposite_slots),
      het_slots_(tables_->het_slots) {
  const em_fast::KernelEntry& entry = em_fast::kernel_entry(kernel);
  if (!entry.available()) {
    throw Error("", 0, "the " + std::string(entry.name) + " EM kernel was asked for, but this CPU does not run it");
  }
  kernel_ = entry.id;
  group_sums_ = entry.group_sums;
  // The build's level brings the log-likelihood and the summaries' build.
  const LevelKernels level = kernels_of(*entry.level);
  group_loglik_ = level.em_loglik;
  bit_ops_ = level.summaries == SummaryBuild::kBitOps;

  const std::size_t marker_ct = freqs_.size();
  slots_.assign(tables_->slot_ct, 0);

  hom_lane_bits_.assign(kHomGroupCt * word_ct_, 0);
  // append_lane_codes writes up to a block of lane codes past the last.
  code_capacity_ = marker_ct + kCodeBlock;
  lane_codes_.assign((kGroupCt - kHomGroupCt) * code_capacity_, 0);
  const std::size_t group_capacity = marker_ct + kGroupCt * kGroupPad;
  group_x_.assign(group_capacity, 0.0);
  group_y_.assign(group_capacity, 0.0);
  group_w_.assign(group_capacity, 0);
}

EmResult FastEm::estimate(std::span<const uint64_t> first, std::span<const uint64_t> second) {
  return estimate(first, second, EmStartHint{});
}

EmResult FastEm::estimate(std::span<const uint64_t> first, std::span<const uint64_t> second,
                          const EmStartHint& hint) {
  const std::optional<PairSummary> summary = summarize(first, second);
  if (!summary) return estimate_reference(first, second);
  const em_fast::PairGroups& groups = summary->groups;
  EmResult result;
  if (mode_ == EmMode::kClassic) {
    result = iterate(groups, summary->informative_ct);
  } else {
    if (!binned_) binned_.emplace(group_sums_, group_loglik_);
    binned_->prepare(groups);
    Coefficients start = kEmStart;
    if (hint.known) {
      if (unrelated_opposite_rate_ < 0.0) unrelated_opposite_rate_ = unrelated_opposite_rate(freqs_);
      start = em_start_from(hint, unrelated_opposite_rate_);
    }
    // Newton's method takes the pair near its maximum, across the flat
    // stretches near the simplex's boundary that SQUAREM creeps along;
    // converge_em finishes from there under its own rules.
    int32_t newton_ct = 0;
    const Coefficients polished =
        summary->informative_ct > 0 ? newton_polish(*binned_, summary->informative_ct, start, newton_ct) : start;
    result = converge_em(*binned_, summary->informative_ct, polished, loglik_wanted_);
    result.iteration_ct += newton_ct;
  }
  result.informative_ct = summary->informative_ct;
  if (mode_ == EmMode::kClassic && loglik_wanted_) result.loglik = group_loglik_(groups, result.d);
  return result;
}

std::optional<FastEm::PairSummary> FastEm::summarize(std::span<const uint64_t> first,
                                                      std::span<const uint64_t> second) {
  if (first.size() != word_ct_ || second.size() != word_ct_) {
    throw Error("", 0,
                "a packed genotype record of " + std::to_string(freqs_.size()) + " markers takes " +
                    std::to_string(word_ct_) + " words, but the records hold " + std::to_string(first.size()) +
                    " and " + std::to_string(second.size()));
  }
  if (has_irregular_ && has_informative_irregular(first, second)) return std::nullopt;

  return bit_ops_ ? group_lanes_bit_ops(first, second) : group_lanes_plain(first, second);
}

FastEm::PairSummary FastEm::group_lanes_plain(std::span<const uint64_t> first, std::span<const uint64_t> second) {
  return group_lanes<false>(first, second);
}

// The popcnt level's build of the summaries (kernels/kernel_levels.hpp).
__attribute__((target("popcnt,bmi,bmi2"))) FastEm::PairSummary FastEm::group_lanes_bit_ops(
    std::span<const uint64_t> first, std::span<const uint64_t> second) {
  return group_lanes<true>(first, second);
}

template <bool kBitOps>
FastEm::PairSummary FastEm::group_lanes(std::span<const uint64_t> first, std::span<const uint64_t> second) {
  // The lanes of each group in marker order: of the three dense groups one
  // bit per lane (lane_code_bits) by the word, of the two sparse ones the
  // lane codes.
  uint64_t* hom_bits = hom_lane_bits_.data();
  uint32_t* codes[kGroupCt] = {};
  for (const std::size_t group_idx : {kOpposite, kHet}) {
    codes[group_idx] = lane_codes_.data() + (group_idx - kOpposite) * code_capacity_;
  }
  for (std::size_t word_idx = 0; word_idx < word_ct_; ++word_idx) {
    const CodeLanes a = code_lanes(first[word_idx]);
    const CodeLanes b = code_lanes(second[word_idx]);
    const WordLanes& allowed = lanes_[word_idx];
    // At p == 0 only (0,0) has a probability other than zero, at p == 1 only
    // (2,2); every other pair of genotypes there is skipped.
    const uint64_t usable =
        a.typed & b.typed & (allowed.open | (allowed.zero & a.zero & b.zero) | (allowed.one & a.two & b.two));
    const auto first_code = static_cast<uint32_t>(2 * kMarkersPerWord * word_idx);
    // The telling member: the second in the second_hom group, else the first.
    const uint64_t same_hom = usable & ((a.zero & b.zero) | (a.two & b.two));
    const uint64_t first_hom = usable & (a.zero | a.two) & b.one;
    const uint64_t second_hom = usable & a.one & (b.zero | b.two);
    const uint64_t opposite = usable & ((a.zero & b.two) | (a.two & b.zero));
    const uint64_t het = usable & a.one & b.one;
    hom_bits[kSameHom * word_ct_ + word_idx] = lane_code_bits(same_hom, same_hom & a.two);
    hom_bits[kFirstHom * word_ct_ + word_idx] = lane_code_bits(first_hom, first_hom & a.two);
    hom_bits[kSecondHom * word_ct_ + word_idx] = lane_code_bits(second_hom, second_hom & b.two);
    const uint64_t opposite_bits = lane_code_bits(opposite, opposite & a.two);
    codes[kOpposite] = append_lane_codes<6, kBitOps>(opposite_bits, opposite, first_code, codes[kOpposite]);
    codes[kHet] = append_lane_codes<kCodeBlock, kBitOps>(het, het, first_code, codes[kHet]);
  }

  // Each group starts where the one before ends: a group has at most one
  // entry per usable lane, so all fit in marker count + padding.
  std::size_t group_begin[kGroupCt + 1] = {};
  std::size_t informative_ct = 0;
  group_begin[kFirstHom] = fill_group_by_words<kSameHom>(group_begin[kSameHom], informative_ct);
  group_begin[kSecondHom] = fill_group_by_words<kFirstHom>(group_begin[kFirstHom], informative_ct);
  group_begin[kOpposite] = fill_group_by_words<kSecondHom>(group_begin[kSecondHom], informative_ct);
  for (const std::size_t group_idx : {kOpposite, kHet}) {
    const uint32_t* group_codes = lane_codes_.data() + (group_idx - kOpposite) * code_capacity_;
    const auto code_ct = static_cast<std::size_t>(codes[group_idx] - group_codes);
    informative_ct += code_ct;
    const std::span<const uint32_t> code_span(group_codes, code_ct);
    group_begin[group_idx + 1] = group_idx == kOpposite ? fill_group<kOpposite>(code_span, group_begin[group_idx])
                                                        : fill_group<kHet>(code_span, group_begin[group_idx]);
  }

  auto view = [&](GroupIdx group_idx) {
    Group group = group_view(group_x_, group_y_, group_w_, group_begin[group_idx], group_begin[group_idx + 1],
                             group_idx == kOpposite);
    group.x_floor = x_floor_;
    return group;
  };
  return PairSummary{PairGroups{view(kSameHom), view(kFirstHom), view(kSecondHom), view(kOpposite), view(kHet)},
                     static_cast<int32_t>(informative_ct)};  // at most the marker count
}

bool FastEm::has_informative_irregular(std::span<const uint64_t> first, std::span<const uint64_t> second) const {
  for (std::size_t word_idx = 0; word_idx < word_ct_; ++word_idx) {
    const uint64_t typed = code_lanes(first[word_idx]).typed & code_lanes(second[word_idx]).typed;
    if ((typed & lanes_[word_idx].irregular) != 0) return true;
  }
  return false;
}

// A frequency outside [0, 1] (or NaN) at a marker where both are typed takes
// the formulas where the grouped arithmetic has no meaning (signs, infinities,
// NaN payloads), so such a pair goes through em_estimate itself. The vectors
// are allocated at the first such pair: a marker untyped in every record has a
// NaN frequency but never needs them.
EmResult FastEm::estimate_reference(std::span<const uint64_t> first, std::span<const uint64_t> second) {
  const std::size_t marker_ct = freqs_.size();
  if (state_probs_.empty()) state_probs_.assign(kStateCt * marker_ct, 0.0);
  StateProbVectors vectors;
  for (std::size_t state_idx = 0; state_idx < kStateCt; ++state_idx) {
    vectors[state_idx] = std::span<const double>(state_probs_).subspan(state_idx * marker_ct, marker_ct);
  }
  for (std::size_t marker_idx = 0; marker_idx < marker_ct; ++marker_idx) {
    const uint32_t first_code = packed_get(first, marker_idx);
    const uint32_t second_code = packed_get(second, marker_idx);
    const int32_t first_genotype = first_code == kMissingCode ? -1 : static_cast<int32_t>(first_code);
    const int32_t second_genotype = second_code == kMissingCode ? -1 : static_cast<int32_t>(second_code);
    for (std::size_t state_idx = 0; state_idx < kStateCt; ++state_idx) {
      state_probs_[state_idx * marker_ct + marker_idx] =
          kStateProbFns[state_idx](first_genotype, second_genotype, freqs_[marker_idx]);
    }
  }
  const auto int_marker_ct = static_cast<int32_t>(marker_ct);
  if (mode_ == EmMode::kConverged) return em_estimate_converged(int_marker_ct, vectors);
  EmResult result = em_estimate(int_marker_ct, vectors);
  result.loglik = em_loglik(int_marker_ct, vectors, result.d);
  return result;
}

// Tried and slower (figures in docs/performance.md): a counting pass before
// the layout, codes for all groups or none, 2,048-marker chunks, prefetching,
// slots for one marker's values, keys in place of the weights.
//
// Adds one group's lanes, in marker order, as entries: the entries then come
// in the order in which their keys (the values above) first turn up, with the
// fill index in a register. Whether a key is new is as good as random once
// markers merge, so it is counted rather than branched on: every lane writes
// x (and y) at the fill index and clears the weight there, then adds one to
// the weight of its entry, new or old; the fill index moves on only for a new
// key. Likewise the slot is chosen without a branch (see FastEm::power_slots_).
template <std::size_t kGroup>
struct FastEm::EntryFill {
  const uint32_t* code_slots;
  const double* marker_qp;
  const double* marker_pq;
  uint64_t* slots;
  double* x;
  double* y;
  int32_t* w;
  uint64_t epoch_bits;  // the group's epoch, in the high half
  std::size_t entry_idx;

  [[gnu::always_inline]] void add(std::size_t code) {
    const std::size_t key = code_slots[code];
    const uint64_t slot = slots[key];
    const bool is_new = slot < epoch_bits;
    const std::size_t target_idx = is_new ? entry_idx : static_cast<uint32_t>(slot);
    x[entry_idx] = kGroup == kHet ? marker_pq[code / 2] : marker_qp[code];
    if (kGroup == kOpposite) y[entry_idx] = marker_qp[code ^ 1];
    w[entry_idx] = 0;
    ++w[target_idx];
    slots[key + (key == kReadSlot ? kWriteSlot - kReadSlot : 0)] = epoch_bits | target_idx;
    entry_idx += is_new ? 1 : 0;
  }

  // Pads the group that began at begin; returns its end.
  std::size_t finish(std::size_t begin) {
    const std::size_t padded_end = begin + padded_ct(entry_idx - begin);
    for (; entry_idx < padded_end; ++entry_idx) {
      x[entry_idx] = 1.0;
      if (kGroup == kOpposite) y[entry_idx] = 1.0;
      w[entry_idx] = 0;
    }
    return padded_end;
  }
};

template <std::size_t kGroup>
FastEm::EntryFill<kGroup> FastEm::entry_fill(std::size_t entry_idx) {
  // Slots of an earlier epoch are empty; when the epochs run out, every slot
  // is emptied once.
  if (++epoch_ > std::numeric_limits<uint32_t>::max()) {
    std::fill(slots_.begin(), slots_.end(), uint64_t{0});
    epoch_ = 1;
  }
  const std::vector<uint32_t>& code_slots =
      kGroup == kOpposite ? opposite_slots_ : kGroup == kHet ? het_slots_ : power_slots_;
  return EntryFill<kGroup>{code_slots.data(), marker_qp_.data(), marker_pq_.data(), slots_.data(), group_x_.data(),
                           group_y_.data(), group_w_.data(), epoch_ << 32, entry_idx};
}

// A dense group's lanes straight from their bits: a word holds many of them,
// so the loop's exit, mispredicted once a word, costs less than writing and
// reading their codes.
template <std::size_t kGroup>
std::size_t FastEm::fill_group_by_words(std::size_t entry_idx, std::size_t& lane_ct) {
  EntryFill<kGroup> fill = entry_fill<kGroup>(entry_idx);
  const uint64_t* words = hom_lane_bits_.data() + kGroup * word_ct_;
  for (std::size_t word_idx = 0; word_idx < word_ct_; ++word_idx) {
    const std::size_t first_code = 2 * kMarkersPerWord * word_idx;
    for (uint64_t bits = words[word_idx]; bits != 0; bits &= bits - 1) {
      fill.add(first_code + static_cast<std::size_t>(std::countr_zero(bits)));
      ++lane_ct;
    }
  }
  return fill.finish(entry_idx);
}

template <std::size_t kGroup>
std::size_t FastEm::fill_group(std::span<const uint32_t> codes, std::size_t entry_idx) {
  EntryFill<kGroup> fill = entry_fill<kGroup>(entry_idx);
#pragma GCC unroll 4
  for (const std::size_t code : codes) fill.add(code);
  return fill.finish(entry_idx);
}


// The EM loop of em_estimate with the marker pass replaced by the group sums:
// each dk·Pk/L summed over the markers is dk times the state sum.
EmResult FastEm::iterate(const PairGroups& groups, int32_t informative_ct) const {
  const double divisor = static_cast<double>(informative_ct);
  Coefficients d = kEmStart;
  double distance = 1.0;
  int32_t iteration_ct = 0;
  GroupTerms sums;
  while (distance > kEmTolerance) {
    group_sums_(groups, em_fast::group_coefs(d), sums);
    const Coefficients state_sums = em_fast::state_sums_of(sums);
    Coefficients acc;
    for (std::size_t k = 0; k < kStateCt; ++k) acc[k] = d[k] * state_sums[k];
    distance = em_update(acc, divisor, d);
    ++iteration_ct;
  }
  return EmResult{d, iteration_ct, informative_ct};
}

}  // namespace kin::kinstate
