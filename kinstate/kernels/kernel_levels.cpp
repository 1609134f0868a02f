// The table of kernel levels and the choice among them.
#include "kinstate/kernels/kernel_levels.hpp"

#include <cstdlib>

#include "common/isa.hpp"

namespace kin::kinstate {
namespace {

using em_fast::group_loglik;
using em_fast::group_loglik_avx2;

constexpr EmSumsKernel kAvx512Sums[] = {{EmKernel::kAvx512, "avx512", em_fast::group_sums_avx512}};
// The dividing AVX2 build comes before the reciprocal one: on AMD Zen 3 the
// divider runs beside the two FMA pipes that the refinement would fill.
constexpr EmSumsKernel kAvx2Sums[] = {{EmKernel::kAvx2, "avx2", em_fast::group_sums_avx2},
                                      {EmKernel::kAvx2Rcp, "avx2_rcp", em_fast::group_sums_avx2_rcp}};
constexpr EmSumsKernel kAvx2Standins[] = {
    {EmKernel::kAvx512Standin, "avx512_standin", em_fast::group_sums_avx512_standin}};
constexpr EmSumsKernel kBaselineSums[] = {{EmKernel::kBaseline, "baseline", em_fast::group_sums_baseline},
                                          {EmKernel::kScalar, "scalar", em_fast::group_sums_scalar}};

constexpr uint32_t kPopcntLevel = isa::kPopcnt | isa::kBmi1 | isa::kBmi2;
constexpr uint32_t kAvx2Level = kPopcntLevel | isa::kAvx2 | isa::kFma;

constexpr KernelLevel kLevels[] = {
    {.name = "avx512", .required = kAvx2Level | isa::kAvx512f, .em_sums = kAvx512Sums},
    {.name = "avx2",
     .required = kAvx2Level,
     .em_sums = kAvx2Sums,
     .em_loglik = group_loglik_avx2,
     .screen_count = screen_kernel::count_avx2,
     .reader_kernels = avx2_reader_kernels,
     .pair_sums = em_fast::pair_sums_avx2,
     .pair_loglik = em_fast::pair_loglik_avx2,
     .score_decode = score_kernel::decode_avx2,
     .score_chunk = score_kernel::chunk_avx2,
     .standins = kAvx2Standins},
    {.name = "popcnt",
     .required = kPopcntLevel,
     .summaries = SummaryBuild::kBitOps,
     .screen_count = screen_kernel::count_popcnt},
    {.name = "baseline",
     .em_sums = kBaselineSums,
     .em_loglik = group_loglik,
     .summaries = SummaryBuild::kPlain,
     .screen_count = screen_kernel::count_baseline,
     .reader_kernels = baseline_reader_kernels,
     .pair_sums = em_fast::pair_sums_baseline,
     .pair_loglik = em_fast::pair_loglik_baseline,
     .score_decode = score_kernel::decode_baseline,
     .score_chunk = score_kernel::chunk_baseline},
};

// The first level from level down that has the kernel.
template <typename Has>
const KernelLevel& provider(const KernelLevel& level, Has has) {
  for (std::size_t level_idx = static_cast<std::size_t>(&level - kLevels); level_idx < std::size(kLevels);
       ++level_idx) {
    if (has(kLevels[level_idx])) return kLevels[level_idx];
  }
  return kLevels[std::size(kLevels) - 1];  // not reached: the baseline has every kernel
}

}  // namespace

bool KernelLevel::runs_here() const { return (required & ~isa::cpu_features()) == 0; }

std::span<const KernelLevel> kernel_levels() { return kLevels; }

const KernelLevel& active_kernel_level() {
  static const KernelLevel& level =
      kLevels[isa::choose_level(kernel_levels(), std::getenv("KIN_ISA"), "KIN_ISA", isa::cpu_features())];
  return level;
}

const KernelLevel* level_of(EmKernel id) {
  if (id == EmKernel::kAuto) return &active_kernel_level();
  for (const KernelLevel& level : kLevels) {
    for (const std::span<const EmSumsKernel> builds : {level.em_sums, level.standins}) {
      for (const EmSumsKernel& build : builds) {
        if (build.id == id) return &level;
      }
    }
  }
  return nullptr;
}

LevelKernels kernels_of(const KernelLevel& level) {
  LevelKernels kernels;
  kernels.level = &level;
  kernels.em_sums = provider(level, [](const KernelLevel& l) { return !l.em_sums.empty(); }).em_sums.data();
  const KernelLevel& loglik = provider(level, [](const KernelLevel& l) { return l.em_loglik != nullptr; });
  const KernelLevel& summaries =
      provider(level, [](const KernelLevel& l) { return l.summaries != SummaryBuild::kNone; });
  const KernelLevel& screen = provider(level, [](const KernelLevel& l) { return l.screen_count != nullptr; });
  const KernelLevel& reader = provider(level, [](const KernelLevel& l) { return l.reader_kernels != nullptr; });
  kernels.em_loglik = loglik.em_loglik;
  kernels.summaries = summaries.summaries;
  kernels.screen_count = screen.screen_count;
  kernels.reader_kernels = reader.reader_kernels;
  const KernelLevel& pair = provider(level, [](const KernelLevel& l) { return l.pair_sums != nullptr; });
  kernels.pair_sums = pair.pair_sums;
  kernels.pair_loglik = pair.pair_loglik;
  kernels.pair_level = pair.name;
  const KernelLevel& score = provider(level, [](const KernelLevel& l) { return l.score_chunk != nullptr; });
  kernels.score_decode = score.score_decode;
  kernels.score_chunk = score.score_chunk;
  kernels.score_level = score.name;
  kernels.em_loglik_level = loglik.name;
  kernels.summaries_level = summaries.name;
  kernels.screen_level = screen.name;
  kernels.reader_level = reader.name;
  return kernels;
}

KernelNames kernel_names(EmKernel em) {
  const LevelKernels active = kernels_of(active_kernel_level());
  KernelNames names{active.level->name,     active.em_sums->name, active.em_loglik_level,
                    active.summaries_level, active.screen_level,  active.reader_level};
  const KernelLevel* em_level = level_of(em);
  if (em == EmKernel::kAuto || em_level == nullptr) return names;
  // A forced EM build brings its level's log-likelihood and summaries.
  const LevelKernels forced = kernels_of(*em_level);
  for (const std::span<const EmSumsKernel> builds : {em_level->em_sums, em_level->standins}) {
    for (const EmSumsKernel& build : builds) {
      if (build.id == em) names.em_sums = build.name;
    }
  }
  names.em_loglik = forced.em_loglik_level;
  names.summaries = forced.summaries_level;
  return names;
}

std::string describe(const KernelNames& names) {
  return std::string(names.level) + " (EM sums " + std::string(names.em_sums) + ", log-likelihood " +
         std::string(names.em_loglik) + ", summaries " + std::string(names.summaries) + ", screen " +
         std::string(names.screen) + ", reader " + std::string(names.reader) + ")";
}

}  // namespace kin::kinstate
