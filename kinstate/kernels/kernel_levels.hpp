// Every CPU kernel of kinstate, by instruction-set level: one object per
// level holds the kernels built for it, with the CPU features that it
// requires. The levels, best first:
//
//   avx512    AVX-512F with the avx2 level's features
//   avx2      AVX2 and FMA with the popcnt level's features
//   popcnt    POPCNT, BMI1 and BMI2
//   baseline  any x86-64
//
// A level that has no build of its own of a kernel runs the one of the
// first level below it that has (the baseline level has every kernel).
// The level in use is the first that this CPU runs, or the one KIN_ISA
// names; KIN_EM_KERNEL names one EM group-sums build of any level instead
// (for tests and measurements), which brings that level's log-likelihood
// and summaries with it.
//
// The kernels' data layouts are in their stages' headers
// (em/em_fast_kernel.hpp, em/individual_freq_kernel.hpp,
// screen/screen_kernel.hpp, screen/score_kernel.hpp,
// records/reader_kernels.hpp); here they are declared by level, and the
// table (kernel_levels.cpp) lists them. A new kernel is its file, its
// declaration below, its row in the table and its line in CMakeLists.txt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kin::kinstate {

struct ScreenCounts;
struct ReaderKernels;
namespace screen_kernel {
struct PlaneBlock;
}
namespace em_fast {
struct PairGroups;
struct GroupTerms;
}  // namespace em_fast
namespace individual_freq {
struct PairTerms;
}

// The EM group-sums builds, by the name KIN_EM_KERNEL knows them by.
enum class EmKernel {
  kAuto,           // the first build of the level in use
  kScalar,         // the plain one-entry-at-a-time loop
  kBaseline,       // vector code for any x86-64 CPU
  kAvx2,           // vector code for AVX2 with FMA
  kAvx2Rcp,        // the same without division: a refined reciprocal estimate
  kAvx512,         // vector code for AVX-512F without division
  kAvx512Standin,  // the AVX-512 body on AVX2, with a stand-in for vrcp14pd (tests only)
};

namespace em_fast {
using GroupSumsFn = void (*)(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums);
// d is the nine coefficients d1..d9 (Coefficients of em.hpp).
using GroupLoglikFn = double (*)(const PairGroups& groups, const std::array<double, 9>& d);
// The state sums and log-likelihood of a pair under individual frequencies
// (em/individual_freq_kernel.hpp): d and sums are the nine coefficients and
// their state sums.
using PairSumsFn = void (*)(const individual_freq::PairTerms& terms, const std::array<double, 9>& d,
                            std::array<double, 9>& sums);
using PairLoglikFn = double (*)(const individual_freq::PairTerms& terms, const std::array<double, 9>& d);
}  // namespace em_fast
using ScreenCountFn = ScreenCounts (*)(std::span<const screen_kernel::PlaneBlock> first,
                                       std::span<const screen_kernel::PlaneBlock> second);
using ReaderKernelsFn = ReaderKernels (*)();
struct ScoreWordBits;
namespace score_kernel {
struct TileChunk;
struct ChunkTotals;
}  // namespace score_kernel
// The score's decode and its sums over a chunk of a tile of pairs
// (screen/score_kernel.hpp).
using ScoreDecodeFn = void (*)(std::span<const ScoreWordBits> words, const float* table, std::size_t stride,
                               float* z);
using ScoreChunkFn = void (*)(const score_kernel::TileChunk& chunk, const score_kernel::ChunkTotals& totals);

// The summaries' two builds of FastEm::group_lanes (em_fast.cpp): counting
// lanes by halving sums, or with POPCNT, BMI1 and BMI2.
enum class SummaryBuild { kNone, kPlain, kBitOps };

struct EmSumsKernel {
  EmKernel id;
  std::string_view name;
  em_fast::GroupSumsFn group_sums;
};

// One level: null (or empty, kNone) where it has no build of a kernel.
struct KernelLevel {
  std::string_view name;                       // as KIN_ISA names it
  uint32_t required = 0;                       // kin::isa::Feature bits
  std::span<const EmSumsKernel> em_sums = {};  // best first
  em_fast::GroupLoglikFn em_loglik = nullptr;
  SummaryBuild summaries = SummaryBuild::kNone;
  ScreenCountFn screen_count = nullptr;
  ReaderKernelsFn reader_kernels = nullptr;
  em_fast::PairSumsFn pair_sums = nullptr;
  em_fast::PairLoglikFn pair_loglik = nullptr;
  ScoreDecodeFn score_decode = nullptr;  // with score_chunk
  ScoreChunkFn score_chunk = nullptr;
  // Builds for the tests only, never chosen: another level's body on this
  // level's instructions with a stand-in for an instruction that this one
  // lacks.
  std::span<const EmSumsKernel> standins = {};

  bool runs_here() const;
};

// The levels, best first; the last is the baseline.
std::span<const KernelLevel> kernel_levels();

// The level in use: the one KIN_ISA names, or the first this CPU runs. Read
// once; throws kin::Error (file KIN_ISA) when no level has that name or this
// CPU does not run it, at every call until the variable is right.
const KernelLevel& active_kernel_level();

// The level whose em_sums or standins hold the build of that id (kAuto: the
// level in use); null for none.
const KernelLevel* level_of(EmKernel id);

// Every kernel a level runs, its own or from the levels below, and where
// each comes from. em_sums is the first build of the level's or below.
struct LevelKernels {
  const KernelLevel* level = nullptr;
  const EmSumsKernel* em_sums = nullptr;
  em_fast::GroupLoglikFn em_loglik = nullptr;
  SummaryBuild summaries = SummaryBuild::kNone;
  ScreenCountFn screen_count = nullptr;
  ReaderKernelsFn reader_kernels = nullptr;
  em_fast::PairSumsFn pair_sums = nullptr;  // with its log-likelihood, of the same level
  em_fast::PairLoglikFn pair_loglik = nullptr;
  ScoreDecodeFn score_decode = nullptr;  // with its chunk sums, of the same level
  ScoreChunkFn score_chunk = nullptr;
  std::string_view pair_level, score_level;
  std::string_view em_loglik_level, summaries_level, screen_level, reader_level;
};
LevelKernels kernels_of(const KernelLevel& level);

// For the run log: the level and the kernels a run takes with the EM build
// em (kAuto: the level's own), each by its name or its level's name.
struct KernelNames {
  std::string_view level;
  std::string_view em_sums;
  std::string_view em_loglik;
  std::string_view summaries;
  std::string_view screen;
  std::string_view reader;
};
KernelNames kernel_names(EmKernel em = EmKernel::kAuto);
// "avx2 (EM sums avx2, log-likelihood avx2, summaries popcnt, screen avx2,
// reader avx2)".
std::string describe(const KernelNames& names);

// The kernels, declared by level. Each is built in a file of its own with
// that level's instructions (CMakeLists.txt); the baseline builds run
// anywhere.
namespace em_fast {
void group_sums_avx512(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums);
void group_sums_avx2(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums);
void group_sums_avx2_rcp(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums);
void group_sums_avx512_standin(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums);
void group_sums_baseline(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums);
void group_sums_scalar(const PairGroups& groups, const GroupTerms& coefs, GroupTerms& sums);
double group_loglik_avx2(const PairGroups& groups, const std::array<double, 9>& d);
double group_loglik(const PairGroups& groups, const std::array<double, 9>& d);
void pair_sums_avx2(const individual_freq::PairTerms& terms, const std::array<double, 9>& d,
                    std::array<double, 9>& sums);
void pair_sums_baseline(const individual_freq::PairTerms& terms, const std::array<double, 9>& d,
                        std::array<double, 9>& sums);
double pair_loglik_avx2(const individual_freq::PairTerms& terms, const std::array<double, 9>& d);
double pair_loglik_baseline(const individual_freq::PairTerms& terms, const std::array<double, 9>& d);
}  // namespace em_fast
namespace screen_kernel {
ScreenCounts count_avx2(std::span<const PlaneBlock> first, std::span<const PlaneBlock> second);
ScreenCounts count_popcnt(std::span<const PlaneBlock> first, std::span<const PlaneBlock> second);
ScreenCounts count_baseline(std::span<const PlaneBlock> first, std::span<const PlaneBlock> second);
}  // namespace screen_kernel
ReaderKernels avx2_reader_kernels();
ReaderKernels baseline_reader_kernels();
namespace score_kernel {
void decode_avx2(std::span<const ScoreWordBits> words, const float* table, std::size_t stride, float* z);
void decode_baseline(std::span<const ScoreWordBits> words, const float* table, std::size_t stride, float* z);
void chunk_avx2(const TileChunk& chunk, const ChunkTotals& totals);
void chunk_baseline(const TileChunk& chunk, const ChunkTotals& totals);
}  // namespace score_kernel

}  // namespace kin::kinstate
