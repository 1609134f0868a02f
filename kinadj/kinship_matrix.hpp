// The dense kinship matrix: N x N entries, row-major, as doubles or (for a
// GRM stored as float32, at half the memory) as floats; the sums over either
// are formed in double.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <memory>
#include <span>
#include <string>

namespace kin::kinadj {

// How the matrix memory is paged. kSmall: the system's ordinary pages. kHuge:
// 2 MiB aligned and advised as huge pages (MADV_HUGEPAGE), fewer faults and
// TLB misses, but where the kernel compacts memory on the fault to find huge
// pages (transparent_hugepage/defrag = madvise, the default) the system time
// of a run swings with the state of memory: at 5,000 individuals from 0.05 to
// 2.9 s between successive runs on one machine. bench/kinadj/pages.sh
// measures both over ten alternating runs.
enum class MatrixPages { kSmall, kHuge };

// A square matrix, row-major: entry (row_idx, col_idx) relates the row
// individual to the column individual. Entry is double or float.
template <typename EntryType>
class BasicKinshipMatrix {
 public:
  using Entry = EntryType;

  BasicKinshipMatrix() = default;
  // Entries are left unset. Throws std::bad_alloc when the memory is not there.
  explicit BasicKinshipMatrix(std::int32_t individual_ct, MatrixPages pages = MatrixPages::kSmall);

  std::int32_t individual_ct() const noexcept { return individual_ct_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const Entry> row(std::size_t row_idx) const { return {entries_.get() + row_idx * size_, size_}; }
  std::span<Entry> row(std::size_t row_idx) { return {entries_.get() + row_idx * size_, size_}; }
  double at(std::size_t row_idx, std::size_t col_idx) const { return entries_[row_idx * size_ + col_idx]; }
  std::span<Entry> entries() { return {entries_.get(), size_ * size_}; }

 private:
  std::int32_t individual_ct_ = 0;
  std::size_t size_ = 0;
  struct Release {
    void operator()(Entry* entries) const noexcept;
  };
  std::unique_ptr<Entry[], Release> entries_;
};

using KinshipMatrix = BasicKinshipMatrix<double>;
using KinshipMatrix32 = BasicKinshipMatrix<float>;

extern template class BasicKinshipMatrix<double>;
extern template class BasicKinshipMatrix<float>;

// A matrix of individual_ct individuals for the kinship of path, entries
// unset or, with zeroed, 0. Throws kin::Error naming path when the memory is
// not there.
template <typename Entry = double>
BasicKinshipMatrix<Entry> allocate_kinship_matrix(const std::string& path, std::size_t individual_ct, bool zeroed,
                                                  MatrixPages pages = MatrixPages::kSmall);

// Sets (row_idx, col_idx) and (col_idx, row_idx) to value.
template <typename Entry>
void put_symmetric(BasicKinshipMatrix<Entry>& matrix, std::size_t row_idx, std::size_t col_idx, double value) {
  matrix.row(row_idx)[col_idx] = static_cast<Entry>(value);
  matrix.row(col_idx)[row_idx] = static_cast<Entry>(value);
}

// Copies every entry below the diagonal to its mirror above it, in tiles, so
// that both sides are read and written a cache line at a time.
template <typename Entry>
void mirror_lower_triangle(BasicKinshipMatrix<Entry>& matrix) {
  constexpr std::size_t kTile = 64;
  const std::size_t size = matrix.size();
  for (std::size_t row_begin = 0; row_begin < size; row_begin += kTile) {
    const std::size_t row_end = std::min(size, row_begin + kTile);
    for (std::size_t col_begin = 0; col_begin <= row_begin; col_begin += kTile) {
      const std::size_t col_end = std::min(size, col_begin + kTile);
      for (std::size_t row_idx = row_begin; row_idx < row_end; ++row_idx) {
        const std::span<const Entry> row = std::as_const(matrix).row(row_idx);
        for (std::size_t col_idx = col_begin; col_idx < std::min(col_end, row_idx); ++col_idx) {
          matrix.row(col_idx)[row_idx] = row[col_idx];
        }
      }
    }
  }
}

}  // namespace kin::kinadj
