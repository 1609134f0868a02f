// The screen's inner loop: a pair's counts from two records' bit planes. One
// scalar body (screen_kernel_internal.hpp) built twice: for any x86-64 CPU,
// where a popcount is a short sequence of shifts and adds, and with the
// POPCNT instruction; and an AVX2 kernel (screen_kernel_avx2.cpp) whose block
// layout is chosen for it. They are the screen kernels of the baseline,
// popcnt and avx2 levels (kernels/kernel_levels.hpp, where they are
// declared); PairScreen takes the one of the level in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kinstate/kernels/kernel_levels.hpp"

namespace kin::kinstate {

// Counts of one pair over the markers typed in both.
struct ScreenCounts {
  int32_t nsnp = 0;          // typed in both
  int32_t het_het = 0;       // both heterozygous
  int32_t opposite_hom = 0;  // one 0, the other 2
  int32_t het_sum = 0;       // the first's heterozygous plus the second's (H1 + H2)
  friend bool operator==(const ScreenCounts&, const ScreenCounts&) = default;
  // The counts of two disjoint sets of markers together.
  ScreenCounts& operator+=(const ScreenCounts& other) {
    nsnp += other.nsnp;
    het_het += other.het_het;
    opposite_hom += other.opposite_hom;
    het_sum += other.het_sum;
    return *this;
  }
};

namespace screen_kernel {

// 128 markers of one record as two halves of 64, bit k of half h for marker
// 128·block + 64·h + k, in four planes: code 0, heterozygous, code 2, typed
// (any of the three). A missing marker, and a lane past the last marker, is
// in no plane. The order puts each half's het and typed side by side, and
// its zero and two, so that one 256-bit AND of a record's het_typed with the
// other's (halves' words swapped or not) yields four wanted counts' bits.
struct alignas(64) PlaneBlock {
  uint64_t het_typed[4];  // het, typed of half 0; het, typed of half 1
  uint64_t zero_two[4];   // zero, two of half 0; zero, two of half 1
};
inline constexpr std::size_t kBlockMarkers = 128;

// The kernels (count_baseline, count_popcnt, count_avx2) take two records of
// the same number of blocks.

}  // namespace screen_kernel
}  // namespace kin::kinstate
