// Fast EM estimate of a pair's nine identity coefficients, straight from the
// two individuals' packed genotypes.
//
// FastEm::estimate gives what em_estimate gives for the state probability
// vectors that prob_p1 ... prob_p9 fill for the same genotypes: the same
// iteration count, the same skipped markers, and coefficients that differ
// only in the last bits (the sums are reassociated), far below the six
// decimals of a row. Per pair it sorts the informative markers into five
// groups of genotype classes and merges the markers of one class that have
// the same frequency into one weighted entry; an iteration then costs one
// division per entry (see em_fast_kernel.hpp).
//
// In EmMode::kConverged the same groups and kernel serve the converged
// estimate (em_converged.hpp) instead. Both modes fill loglik, unless it is
// not wanted (set_loglik_wanted).
//
// An instance owns all its working buffers, sized once by the marker count
// (and the number of values that markers share), and shares nothing mutable: use
// one instance per thread. Nothing is allocated per pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kinstate/em/em.hpp"
#include "kinstate/em/em_binned.hpp"
#include "kinstate/em/em_start.hpp"
#include "kinstate/em/em_fast_kernel.hpp"
#include "kinstate/em/em_groups.hpp"

namespace kin::kinstate {

// The kernel that KIN_EM_KERNEL names (kin::em_fast::kernel_table() lists the
// names), or kAuto when value is null or empty. Checks KIN_ISA first
// (active_kernel_level), so a run that calls it before any work stops there
// on either variable. Throws kin::Error when no kernel or level has that
// name, this CPU does not run it, or KIN_ISA chose a level below it.
EmKernel em_kernel_from_environment(const char* value);

// What every FastEm of one set of frequencies reads and none writes: the
// markers' lanes by what their frequency allows, their x values and the
// merge slots of shared values (see FastEm's members of the same names).
// Built once (about 12 ms at 20,000 markers) and shared by the engines of
// all threads.
class FastEmTables {
 public:
  // freqs: kept by reference, so the caller keeps them alive and unchanged.
  // Throws kin::Error when there are more markers than a signed 32-bit count
  // holds.
  explicit FastEmTables(std::span<const double> freqs);

  // Low bit of each two-bit lane of a packed word, by what the marker's
  // frequency allows: p strictly between 0 and 1 (every genotype pair
  // informative), p == 0 (only (0,0)), p == 1 (only (2,2)), and p outside
  // [0, 1] or NaN, where the formulas themselves decide. Lanes past the last
  // marker are in none.
  struct WordLanes {
    uint64_t open = 0;
    uint64_t zero = 0;
    uint64_t one = 0;
    uint64_t irregular = 0;
  };
  static constexpr std::size_t kReadSlot = 0;
  static constexpr std::size_t kWriteSlot = 1;

  std::span<const double> freqs;
  std::size_t word_ct = 0;
  bool has_irregular = false;
  std::vector<WordLanes> lanes;
  std::vector<double> marker_qp;
  std::vector<double> marker_pq;
  double x_floor = 1.0;
  std::vector<uint32_t> power_slots;
  std::vector<uint32_t> opposite_slots;
  std::vector<uint32_t> het_slots;
  std::size_t slot_ct = 0;  // the most slots any group's table names
};

class FastEm {
 public:
  // freqs: one allele frequency per marker, as the frequency pass gives them;
  // kept by reference, so the caller keeps them alive and unchanged. kAuto
  // takes the best kernel this CPU runs; mode chooses the classic stopping
  // rule or the maximum of the likelihood. Throws kin::Error when the CPU does
  // not run the kernel asked for, or when there are more markers than a
  // signed 32-bit count holds.
  explicit FastEm(std::span<const double> freqs, EmKernel kernel = EmKernel::kAuto,
                  EmMode mode = EmMode::kClassic);
  // The same on tables that other instances share.
  FastEm(std::shared_ptr<const FastEmTables> tables, EmKernel kernel, EmMode mode);

  // Both individuals' packed records (packed_genotypes.hpp, code 3 = missing),
  // each packed_word_ct(marker count) words; throws kin::Error otherwise.
  EmResult estimate(std::span<const uint64_t> first, std::span<const uint64_t> second);
  // The same; in the converged mode started from the screen's hint
  // (em_start.hpp) where it is known.
  EmResult estimate(std::span<const uint64_t> first, std::span<const uint64_t> second, const EmStartHint& hint);

  // A pair's informative markers in the five groups of em_fast_kernel.hpp
  // and their count: what estimate() iterates on. The groups lie in this
  // instance's buffers until the next call. Empty for a pair typed at a
  // marker of irregular frequency, which estimate() takes to em_estimate.
  // Throws kin::Error as estimate() does.
  struct PairSummary {
    em_fast::PairGroups groups;
    int32_t informative_ct = 0;
  };
  std::optional<PairSummary> summarize(std::span<const uint64_t> first, std::span<const uint64_t> second);

  // The kernel in use, kAuto resolved, and its group sums.
  EmKernel kernel() const { return kernel_; }
  em_fast::GroupSumsFn group_sums() const { return group_sums_; }
  EmMode mode() const { return mode_; }
  // Estimates leave loglik NaN when not wanted (PairEngine::set_loglik_wanted).
  void set_loglik_wanted(bool wanted) { loglik_wanted_ = wanted; }

 private:
  using WordLanes = FastEmTables::WordLanes;

  bool has_informative_irregular(std::span<const uint64_t> first, std::span<const uint64_t> second) const;
  EmResult estimate_reference(std::span<const uint64_t> first, std::span<const uint64_t> second);
  // The summary of a pair with no informative marker of irregular frequency;
  // kBitOps for a CPU with POPCNT, BMI1 and BMI2, built so by
  // group_lanes_bit_ops (and everything it calls is inlined into it).
  template <bool kBitOps>
  [[gnu::always_inline]] inline PairSummary group_lanes(std::span<const uint64_t> first,
                                                        std::span<const uint64_t> second);
  PairSummary group_lanes_plain(std::span<const uint64_t> first, std::span<const uint64_t> second);
  PairSummary group_lanes_bit_ops(std::span<const uint64_t> first, std::span<const uint64_t> second);
  // Filling one group from entry_idx on: its slots' epoch begun, its lanes
  // added one by one, then padded.
  template <std::size_t kGroup>
  struct EntryFill;
  template <std::size_t kGroup>
  [[gnu::always_inline]] inline EntryFill<kGroup> entry_fill(std::size_t entry_idx);
  // One group from the bits of its lanes in hom_lane_bits_ (adding them to
  // lane_ct), or from the codes of its lanes; returns the group's end.
  template <std::size_t kGroup>
  [[gnu::always_inline]] inline std::size_t fill_group_by_words(std::size_t entry_idx, std::size_t& lane_ct);
  template <std::size_t kGroup>
  [[gnu::always_inline]] inline std::size_t fill_group(std::span<const uint32_t> codes, std::size_t entry_idx);
  EmResult iterate(const em_fast::PairGroups& groups, int32_t informative_ct) const;

  // The tables, shared; the references below name their parts.
  std::shared_ptr<const FastEmTables> tables_;
  std::span<const double> freqs_;
  std::size_t word_ct_ = 0;
  EmKernel kernel_ = EmKernel::kAuto;
  EmMode mode_ = EmMode::kClassic;
  em_fast::GroupSumsFn group_sums_ = nullptr;
  em_fast::GroupLoglikFn group_loglik_ = em_fast::group_loglik;
  bool has_irregular_ = false;
  bool bit_ops_ = false;  // group_lanes_bit_ops: the level's summaries are SummaryBuild::kBitOps
  bool loglik_wanted_ = true;

  const std::vector<WordLanes>& lanes_;  // per packed word
  // q and p of every marker one after another, so that a lane code
  // 2·marker + (code 2 in the telling member) finds x; and p·q of every
  // marker (zeros at an irregular frequency).
  const std::vector<double>& marker_qp_;
  const std::vector<double>& marker_pq_;
  double x_floor_ = 1.0;  // the least of them between 0 and 1, and 1

  // Merging, one group at a time: the lane of code c (see marker_qp_) whose
  // value in its group (x; x and y in the opposite group; p·q in the het
  // group) some other lane code has too finds the entry of that value in
  // slot power_slots_[c], opposite_slots_[c] or het_slots_[c]. Any other lane
  // has kReadSlot there: it reads that slot (never written, so always empty)
  // and writes kWriteSlot. A slot holds its group's epoch in its high half
  // and the entry in the low half; a slot of another epoch is empty, so
  // nothing is cleared between groups or pairs.
  static constexpr std::size_t kReadSlot = FastEmTables::kReadSlot;
  static constexpr std::size_t kWriteSlot = FastEmTables::kWriteSlot;
  const std::vector<uint32_t>& power_slots_;
  const std::vector<uint32_t>& opposite_slots_;
  const std::vector<uint32_t>& het_slots_;
  std::vector<uint64_t> slots_;
  uint64_t epoch_ = 0;

  // Per pair: for same_hom, first_hom and second_hom one bit per lane by the
  // word (see lane_code_bits), word_ct_ words each; for opposite and het the
  // codes of their lanes, code_capacity_ apart (room for a block of
  // kCodeBlock codes past the last; no group takes more).
  static constexpr std::size_t kHomGroupCt = 3;
  static constexpr std::size_t kCodeBlock = 8;
  std::vector<uint64_t> hom_lane_bits_;
  std::size_t code_capacity_ = 0;
  std::vector<uint32_t> lane_codes_;

  // The five groups one after another, each padded to a multiple of
  // em_fast::kGroupPad; y only for the opposite group.
  std::vector<double> group_x_;
  std::vector<double> group_y_;
  std::vector<int32_t> group_w_;

  // The converged mode's state sums from binned moments; made at the first
  // pair.
  std::optional<em_fast::BinnedLikelihood> binned_;
  // unrelated_opposite_rate of the frequencies, for the start from a hint;
  // below 0 until the first hint.
  double unrelated_opposite_rate_ = -1.0;

  // For pairs typed at a marker with an irregular frequency: the nine state
  // probability vectors for em_estimate, state by state; empty until the
  // first such pair.
  std::vector<double> state_probs_;
};

}  // namespace kin::kinstate
