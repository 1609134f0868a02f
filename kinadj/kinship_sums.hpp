// The three kinship sums and their reduction, per SNP, to the individuals
// that take part there (typed, with status 0 or 1).
//
// Visiting every ordered pair of individuals per SNP costs N². TypedPairSums
// forms, once per run, the sums over the individuals of valid status and each
// row's and column's share of them; a SNP that leaves out k of those
// individuals then costs one pass over the N individuals and k² matrix
// entries, or the square of the typed count when that is smaller. Rows with
// few non-zero entries (a pedigree's kinship between families is 0) are kept
// apart as those entries, so their part costs a visit of them instead of k
// loads each from its own cache line.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kinadj/kinship_matrix.hpp"

namespace kin::kinadj {

struct KinshipSums {
  double K_sum_all = 0.0;        // every entry
  double K_sum_case = 0.0;       // entries whose column individual is a case
  double K_sum_case_case = 0.0;  // entries whose row and column individuals are cases
};

// What the individuals left out at a SNP (untyped there, of valid status)
// take from the sums over every individual of valid status: their rows and
// columns, over all and over cases, and their block with each other (counted
// in both, so given back once).
struct LeftOutShares {
  double row_all = 0.0;        // their rows, every valid column
  double col_all = 0.0;        // their columns, every valid row
  double row_case = 0.0;       // their rows, case columns
  double case_col_all = 0.0;   // the columns of the cases among them, every valid row
  double case_row_case = 0.0;  // the rows of the cases among them, case columns
  double case_col_case = 0.0;  // the columns of the cases among them, case rows
  KinshipSums overlap;         // their rows and their columns
};

// The sums over the individuals that take part: valid less the shares.
KinshipSums remove_left_out(const KinshipSums& valid, const LeftOutShares& shares);

// The sums over the whole matrix: one addition per qualifying entry, in
// row-major order. Only status 1 makes a case.
KinshipSums form_kinship_sums(std::span<const std::int32_t> statuses, const KinshipMatrix& matrix);

// The straightforward reduction: visits every ordered pair (k, l), row k in
// the outer loop, and takes the entry away from the sums it is in whenever k
// or l does not take part. sums are those of form_kinship_sums.
KinshipSums reduce_by_pair_visits(KinshipSums sums, std::span<const std::int32_t> statuses,
                                  const KinshipMatrix& matrix,
                                  std::span<const std::uint8_t> genotypes);

// Whether TypedPairSums holds the non-zero entries of its sparse rows apart
// (the sums are bit for bit the same either way; kGathered for the tests
// that show it).
enum class SparseRows { kHeld, kGathered };

// Entry is the matrix's entry type, double or float; every sum is formed in
// double, so a float matrix gives bit for bit the sums of a double matrix
// that holds the same values.
template <typename Entry>
class BasicTypedPairSums {
 public:
  // Keeps references to statuses and matrix, which must outlive this object.
  // Costs three passes over the matrix, the first two on thread_ct threads
  // (the sums are the same on any number).
  BasicTypedPairSums(std::span<const std::int32_t> statuses, const BasicKinshipMatrix<Entry>& matrix,
                     SparseRows sparse_rows = SparseRows::kHeld, std::int32_t thread_ct = 1);

  // The sums over the pairs of individuals that take part at a SNP with these
  // genotypes (one per individual). idx_scratch holds at least N indices.
  //
  // Matches reduce_by_pair_visits up to rounding, except that the entries of
  // individuals who take no part never enter arithmetic: a NaN or an
  // infinity there changes nothing. A matrix whose entries among the
  // individuals of valid status hold a NaN, an infinity, a magnitude beyond
  // 1024 or sums that overflow is summed over the typed individuals alone,
  // since a shortcut through the margins would take those entries away
  // again and turn inf - inf into NaN or cancel the other entries' digits.
  KinshipSums reduce(std::span<const std::uint8_t> genotypes,
                     std::span<std::uint32_t> idx_scratch) const;

  // A set of individuals, its cases and its controls listed apart, each in
  // individual order.
  struct Split {
    std::span<const std::uint32_t> cases;
    std::span<const std::uint32_t> controls;
    std::size_t size() const { return cases.size() + controls.size(); }
  };

  // The same sums from a SNP given as lists: collect(typed) gives the
  // individuals of valid status typed there (typed true) or untyped, in
  // scratch of its own that the next call may overwrite.
  template <typename Collect>
  KinshipSums reduce_with(Collect collect) const {
    return reduce_with(collect, slot_of_);
  }
  // The same with the caller's slots: individual_ct() zeros, left zeros.
  // With slots of its own, each thread may reduce at the same time as
  // others.
  template <typename Collect>
  KinshipSums reduce_with(Collect collect, std::span<std::uint32_t> slots) const {
    if (!margins_usable_) return sum_block(collect(true), slots);
    Split untyped = collect(false);
    if (untyped.size() * 2 > valid_ct_) return sum_block(collect(true), slots);
    return remove_untyped(untyped, slots);
  }

  // status_class() of each individual.
  std::span<const std::uint8_t> status_classes() const { return classes_; }

 private:
  KinshipSums remove_untyped(const Split& untyped, std::span<std::uint32_t> slots) const;
  Split collect(std::span<const std::uint8_t> genotypes, bool typed,
                std::span<std::uint32_t> idx_scratch) const;
  // slots: as reduce_with's; each set member's place while the block is
  // summed.
  KinshipSums sum_block(const Split& set, std::span<std::uint32_t> slots) const;
  void hold_sparse_rows(SparseRows sparse_rows);
  // The row's sums over the set's cases and over its controls, each exactly
  // as gather_sum forms it, from the row's held non-zero entries.
  void sum_held_row(std::size_t row_idx, const Split& set, std::span<const std::uint32_t> slots, double& case_part,
                    double& control_part) const;

  std::span<const std::int32_t> statuses_;
  const BasicKinshipMatrix<Entry>* matrix_;
  std::vector<std::uint8_t> classes_;
  std::size_t valid_ct_ = 0;
  // Over the individuals of valid status only: each row's sum over all and
  // over case columns, each column's sum over all and over case rows, and the
  // three totals.
  std::vector<double> row_all_, row_case_, col_all_, col_case_;
  KinshipSums valid_sums_;
  bool margins_usable_ = true;
  // The rows of valid status with few non-zero entries among the valid
  // columns hold them apart, columns ascending: held_begin_[row] to
  // held_begin_[row + 1] (equal for a row not held, held_[row] false).
  // sum_block walks them in place of gathering the set's columns, most of
  // which would be zeros each in its own cache line of a matrix far larger
  // than the caches.
  std::vector<bool> held_;
  std::vector<std::size_t> held_begin_;
  std::vector<std::uint32_t> held_cols_;
  std::vector<double> held_entries_;
  // Per column, its place in the set being summed (0: not in it); all 0
  // between calls. Makes reduce() and reduce_with() without slots of the
  // caller's unsafe to call from two threads at once.
  mutable std::vector<std::uint32_t> slot_of_;
};

using TypedPairSums = BasicTypedPairSums<double>;

extern template class BasicTypedPairSums<double>;
extern template class BasicTypedPairSums<float>;

}  // namespace kin::kinadj
