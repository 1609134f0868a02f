#include "kinadj/kinship_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "kinadj/codes.hpp"

namespace kin::kinadj {
namespace {

// Adding -0.0 leaves every double as it is (+0.0 and -0.0 included), so a
// select of e or -0.0 adds exactly what a branch around the addition would,
// without the branch.
constexpr double kNothing = -0.0;

// The margins shortcut takes the entries of untyped individuals away from
// sums that hold them; an entry far beyond kinship's range would take the
// other entries' digits with it, so such a matrix is summed over the
// individuals that take part instead.
constexpr double kLargestMarginEntry = 1024.0;

// In TypedPairSums::slot_of_: the set member is a control.
constexpr std::uint32_t kControlSlot = std::uint32_t{1} << 31;

// Sum of row[idx] over the indices, each entry taken as a double; four chains
// so that the scattered loads overlap.
template <typename Entry>
double gather_sum(std::span<const Entry> row, std::span<const std::uint32_t> indices) {
  double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
  std::size_t pos = 0;
  for (; pos + 4 <= indices.size(); pos += 4) {
    sum0 += static_cast<double>(row[indices[pos]]);
    sum1 += static_cast<double>(row[indices[pos + 1]]);
    sum2 += static_cast<double>(row[indices[pos + 2]]);
    sum3 += static_cast<double>(row[indices[pos + 3]]);
  }
  for (; pos < indices.size(); ++pos) sum0 += static_cast<double>(row[indices[pos]]);
  return (sum0 + sum1) + (sum2 + sum3);
}

}  // namespace

KinshipSums remove_left_out(const KinshipSums& valid, const LeftOutShares& shares) {
  KinshipSums sums;
  sums.K_sum_all = valid.K_sum_all - ((shares.row_all + shares.col_all) - shares.overlap.K_sum_all);
  sums.K_sum_case =
      valid.K_sum_case - ((shares.row_case + shares.case_col_all) - shares.overlap.K_sum_case);
  sums.K_sum_case_case = valid.K_sum_case_case - ((shares.case_row_case + shares.case_col_case) -
                                                  shares.overlap.K_sum_case_case);
  return sums;
}

KinshipSums form_kinship_sums(std::span<const std::int32_t> statuses, const KinshipMatrix& matrix) {
  KinshipSums sums;
  for (std::size_t row_idx = 0; row_idx < matrix.size(); ++row_idx) {
    std::span<const double> row = matrix.row(row_idx);
    bool row_case = is_case(statuses[row_idx]);
    for (std::size_t col_idx = 0; col_idx < row.size(); ++col_idx) {
      double entry = row[col_idx];
      bool col_case = is_case(statuses[col_idx]);
      sums.K_sum_all += entry;
      sums.K_sum_case += col_case ? entry : kNothing;
      sums.K_sum_case_case += col_case && row_case ? entry : kNothing;
    }
  }
  return sums;
}

KinshipSums reduce_by_pair_visits(KinshipSums sums, std::span<const std::int32_t> statuses,
                                  const KinshipMatrix& matrix,
                                  std::span<const std::uint8_t> genotypes) {
  for (std::size_t row_idx = 0; row_idx < matrix.size(); ++row_idx) {
    std::span<const double> row = matrix.row(row_idx);
    bool row_out = !takes_part(statuses[row_idx], genotypes[row_idx]);
    bool row_case = is_case(statuses[row_idx]);
    for (std::size_t col_idx = 0; col_idx < row.size(); ++col_idx) {
      if (!row_out && takes_part(statuses[col_idx], genotypes[col_idx])) continue;
      double entry = row[col_idx];
      sums.K_sum_all -= entry;
      if (is_case(statuses[col_idx])) {
        sums.K_sum_case -= entry;
        if (row_case) sums.K_sum_case_case -= entry;
      }
    }
  }
  return sums;
}

namespace {

// Calls work(begin, end, part_idx) for part_ct consecutive parts of [0, size),
// each on a thread of its own (the first on the calling thread).
template <typename Work>
void in_parts(std::size_t size, std::size_t part_ct, Work work) {
  auto bound = [&](std::size_t part_idx) { return size * part_idx / part_ct; };
  std::vector<std::jthread> threads;
  for (std::size_t part_idx = 1; part_idx < part_ct; ++part_idx) {
    threads.emplace_back([&, part_idx] { work(bound(part_idx), bound(part_idx + 1), part_idx); });
  }
  work(bound(0), bound(1), 0);
}

}  // namespace

template <typename Entry>
BasicTypedPairSums<Entry>::BasicTypedPairSums(std::span<const std::int32_t> statuses,
                                              const BasicKinshipMatrix<Entry>& matrix, SparseRows sparse_rows,
                                              std::int32_t thread_ct)
    : statuses_(statuses), matrix_(&matrix) {
  std::size_t size = matrix.size();
  classes_ = status_classes_of(statuses.first(size), valid_ct_);
  row_all_.assign(size, 0.0);
  row_case_.assign(size, 0.0);
  col_all_.assign(size, 0.0);
  col_case_.assign(size, 0.0);
  // Over the individuals of valid status only, since the others' entries
  // must never enter arithmetic: entry * 0.0 is 0.0 for every finite entry
  // and NaN otherwise, and the largest magnitude bounds what the margins
  // shortcut can lose when it takes entries away again.
  // Each row's sums run in column order and each column's in row order, as
  // in one pass over the matrix, so they are the same bit for bit on any
  // number of threads: the threads take rows for the first, columns for the
  // second.
  const std::size_t part_ct = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(thread_ct), size));
  std::vector<double> finite_probes(part_ct, 0.0);
  std::vector<double> largests(part_ct, 0.0);
  in_parts(size, part_ct, [&](std::size_t begin, std::size_t end, std::size_t part_idx) {
    double finite_probe = 0.0;
    double largest = 0.0;
    for (std::size_t row_idx = begin; row_idx < end; ++row_idx) {
      if (classes_[row_idx] == kInvalidClass) continue;
      std::span<const Entry> row = matrix.row(row_idx);
      double sum_all = 0.0, sum_case = 0.0;
      for (std::size_t col_idx = 0; col_idx < size; ++col_idx) {
        if (classes_[col_idx] == kInvalidClass) continue;
        const auto entry = static_cast<double>(row[col_idx]);
        finite_probe += entry * 0.0;
        largest = std::max(largest, std::fabs(entry));
        sum_all += entry;
        sum_case += classes_[col_idx] == kCaseClass ? entry : kNothing;
      }
      row_all_[row_idx] = sum_all;
      row_case_[row_idx] = sum_case;
    }
    finite_probes[part_idx] = finite_probe;
    largests[part_idx] = largest;
  });
  in_parts(size, part_ct, [&](std::size_t begin, std::size_t end, std::size_t /*part_idx*/) {
    for (std::size_t row_idx = 0; row_idx < size; ++row_idx) {
      if (classes_[row_idx] == kInvalidClass) continue;
      std::span<const Entry> row = matrix.row(row_idx);
      const bool case_row = classes_[row_idx] == kCaseClass;
      for (std::size_t col_idx = begin; col_idx < end; ++col_idx) {
        if (classes_[col_idx] == kInvalidClass) continue;
        const auto entry = static_cast<double>(row[col_idx]);
        col_all_[col_idx] += entry;
        if (case_row) col_case_[col_idx] += entry;
      }
    }
  });
  double finite_probe = 0.0;
  for (const double probe : finite_probes) finite_probe += probe;
  const double largest = *std::max_element(largests.begin(), largests.end());
  // The totals gather N² entries' worth of rounding; the wider type keeps it
  // below that of the straightforward running sums.
  long double total_all = 0.0L, total_case = 0.0L, total_case_case = 0.0L;
  for (std::size_t idx = 0; idx < size; ++idx) {
    total_all += row_all_[idx];
    total_case += row_case_[idx];
    if (classes_[idx] == kCaseClass) total_case_case += row_case_[idx];
  }
  valid_sums_ = {static_cast<double>(total_all), static_cast<double>(total_case),
                 static_cast<double>(total_case_case)};
  margins_usable_ = std::isfinite(finite_probe) && largest <= kLargestMarginEntry &&
                   std::isfinite(valid_sums_.K_sum_all) && std::isfinite(valid_sums_.K_sum_case) &&
                   std::isfinite(valid_sums_.K_sum_case_case);
  for (std::size_t idx = 0; idx < size && margins_usable_; ++idx)
    margins_usable_ = std::isfinite(row_all_[idx]) && std::isfinite(row_case_[idx]) &&
                      std::isfinite(col_all_[idx]) && std::isfinite(col_case_[idx]);
  hold_sparse_rows(sparse_rows);
}

template <typename Entry>
void BasicTypedPairSums<Entry>::hold_sparse_rows(SparseRows sparse_rows) {
  // A row is held when at most one valid column in kHeldShare carries a
  // non-zero entry, so the held entries take at most 12 / (8 * kHeldShare)
  // of the matrix's memory.
  constexpr std::size_t kHeldShare = 32;
  const std::size_t size = matrix_->size();
  const std::size_t held_most = size / kHeldShare;
  held_.assign(size, false);
  held_begin_.assign(size + 1, 0);
  slot_of_.assign(size, 0);
  if (sparse_rows == SparseRows::kGathered) return;
  for (std::size_t row_idx = 0; row_idx < size; ++row_idx) {
    held_begin_[row_idx] = held_cols_.size();
    if (classes_[row_idx] == kInvalidClass) continue;
    std::span<const Entry> row = matrix_->row(row_idx);
    std::size_t nonzero_ct = 0;
    for (std::size_t col_idx = 0; col_idx < size; ++col_idx)
      nonzero_ct += classes_[col_idx] != kInvalidClass && row[col_idx] != Entry{0};
    if (nonzero_ct > held_most) continue;
    held_[row_idx] = true;
    for (std::size_t col_idx = 0; col_idx < size; ++col_idx) {
      if (classes_[col_idx] == kInvalidClass || row[col_idx] == Entry{0}) continue;
      held_cols_.push_back(static_cast<std::uint32_t>(col_idx));
      held_entries_.push_back(static_cast<double>(row[col_idx]));
    }
  }
  held_begin_[size] = held_cols_.size();
}

template <typename Entry>
void BasicTypedPairSums<Entry>::sum_held_row(std::size_t row_idx, const Split& set,
                                             std::span<const std::uint32_t> slots, double& case_part,
                                             double& control_part) const {
  // gather_sum gives position pos of its list to chain pos % 4, the
  // positions past the last whole four to chain 0, and adds each chain in
  // list order, which is column order. The skipped entries are +0.0 or
  // -0.0, and adding either to a chain that starts at +0.0 changes nothing,
  // so the chains and their sum come out bit for bit the same.
  const std::size_t case_whole = set.cases.size() / 4 * 4;
  const std::size_t control_whole = set.controls.size() / 4 * 4;
  double cases[4] = {0.0, 0.0, 0.0, 0.0};
  double controls[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t pos = held_begin_[row_idx]; pos < held_begin_[row_idx + 1]; ++pos) {
    const std::uint32_t slot = slots[held_cols_[pos]];
    if (slot == 0) continue;
    const std::size_t place = (slot & ~kControlSlot) - 1;
    if (slot & kControlSlot)
      controls[place < control_whole ? place % 4 : 0] += held_entries_[pos];
    else
      cases[place < case_whole ? place % 4 : 0] += held_entries_[pos];
  }
  case_part = (cases[0] + cases[1]) + (cases[2] + cases[3]);
  control_part = (controls[0] + controls[1]) + (controls[2] + controls[3]);
}

template <typename Entry>
typename BasicTypedPairSums<Entry>::Split BasicTypedPairSums<Entry>::collect(std::span<const std::uint8_t> genotypes, bool typed,
                                            std::span<std::uint32_t> idx_scratch) const {
  // Cases fill idx_scratch from the front, controls from the back.
  std::size_t case_end = 0;
  std::size_t control_begin = idx_scratch.size();
  auto take = [&](std::size_t idx) {
    if (classes_[idx] == kCaseClass)
      idx_scratch[case_end++] = static_cast<std::uint32_t>(idx);
    else if (classes_[idx] == kControlClass)
      idx_scratch[--control_begin] = static_cast<std::uint32_t>(idx);
  };
  if (typed) {
    for (std::size_t idx = 0; idx < genotypes.size(); ++idx)
      if (genotypes[idx] != kMissingGenotype) take(idx);
  } else {
    for_each_missing(genotypes, take);
  }
  // The controls were filled backwards; individual order keeps the loads of
  // each row moving forward through memory.
  std::span<std::uint32_t> controls = idx_scratch.subspan(control_begin);
  std::reverse(controls.begin(), controls.end());
  return {idx_scratch.first(case_end), controls};
}

// Software prefetch of the set's columns of a gathered row, for all rows
// first or two rows ahead, ran no faster on Zen 3 (5,000 individuals, 50 left
// out, no zeros: 26-27 against 24.5-26 us a SNP).
template <typename Entry>
KinshipSums BasicTypedPairSums<Entry>::sum_block(const Split& set, std::span<std::uint32_t> slots) const {
  for (std::size_t pos = 0; pos < set.cases.size(); ++pos)
    slots[set.cases[pos]] = static_cast<std::uint32_t>(pos + 1);
  for (std::size_t pos = 0; pos < set.controls.size(); ++pos)
    slots[set.controls[pos]] = static_cast<std::uint32_t>(pos + 1) | kControlSlot;
  KinshipSums sums;
  auto add_rows = [&](std::span<const std::uint32_t> rows, bool rows_are_cases) {
    for (std::uint32_t row_idx : rows) {
      double case_part, control_part;
      if (held_[row_idx]) {
        sum_held_row(row_idx, set, slots, case_part, control_part);
      } else {
        std::span<const Entry> row = matrix_->row(row_idx);
        case_part = gather_sum(row, set.cases);
        control_part = gather_sum(row, set.controls);
      }
      sums.K_sum_all += case_part + control_part;
      sums.K_sum_case += case_part;
      if (rows_are_cases) sums.K_sum_case_case += case_part;
    }
  };
  add_rows(set.cases, true);
  add_rows(set.controls, false);
  for (std::uint32_t idx : set.cases) slots[idx] = 0;
  for (std::uint32_t idx : set.controls) slots[idx] = 0;
  return sums;
}

template <typename Entry>
KinshipSums BasicTypedPairSums<Entry>::reduce(std::span<const std::uint8_t> genotypes,
                                  std::span<std::uint32_t> idx_scratch) const {
  // Entries of individuals that take no part are never read on the typed
  // block's path.
  return reduce_with([&](bool typed) { return collect(genotypes, typed, idx_scratch); });
}

template <typename Entry>
KinshipSums BasicTypedPairSums<Entry>::remove_untyped(const Split& untyped,
                                                      std::span<std::uint32_t> slots) const {
  // Over the typed rows and columns: the valid totals, less the untyped rows
  // and the untyped columns, plus the untyped-by-untyped block taken away
  // twice.
  KinshipSums overlap = sum_block(untyped, slots);
  const std::span<const double> row_all_span(row_all_), col_all_span(col_all_), row_case_span(row_case_),
      col_case_span(col_case_);
  double row_all = gather_sum(row_all_span, untyped.cases) + gather_sum(row_all_span, untyped.controls);
  double col_all = gather_sum(col_all_span, untyped.cases) + gather_sum(col_all_span, untyped.controls);
  double case_row_case = gather_sum(row_case_span, untyped.cases);
  double row_case = case_row_case + gather_sum(row_case_span, untyped.controls);
  double case_col_all = gather_sum(col_all_span, untyped.cases);
  double case_col_case = gather_sum(col_case_span, untyped.cases);
  return remove_left_out(valid_sums_, {row_all, col_all, row_case, case_col_all, case_row_case,
                                       case_col_case, overlap});
}

template class BasicTypedPairSums<double>;
template class BasicTypedPairSums<float>;

}  // namespace kin::kinadj
