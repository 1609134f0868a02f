// The kernel levels: the choice of a level by CPU and KIN_ISA, every level's
// kernels resolved from itself or the levels below, the reader kernels of
// every level against the baseline's, and KIN_ISA in runs of the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/isa.hpp"
#include "kinstate/kernels/kernel_levels.hpp"
#include "kinstate/records/reader_kernels.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace ks = kin::kinstate;
using kin::test::read_file;
using kin::test::RunResult;
using kin::test::ScratchDir;

struct FakeLevel {
  std::string_view name;
  uint32_t required;
};

// Forced name, CPU features: the level chosen, or the message of the error.
TEST(IsaLevels, TheFirstLevelThatRunsOrTheOneNamed) {
  const FakeLevel levels[] = {{"wide", kin::isa::kAvx512f | kin::isa::kAvx2}, {"mid", kin::isa::kAvx2}, {"plain", 0}};
  struct Case {
    const char* forced;
    uint32_t features;
    std::size_t level_idx;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, kin::isa::kAvx512f | kin::isa::kAvx2 | kin::isa::kPopcnt, 0, ""},
      {"", kin::isa::kAvx2, 1, ""},
      {nullptr, kin::isa::kAvx512f, 2, ""},  // AVX-512F alone does not make the wide level
      {nullptr, 0, 2, ""},
      {"plain", kin::isa::kAvx512f | kin::isa::kAvx2, 2, ""},
      {"mid", kin::isa::kAvx2, 1, ""},
      {"wide", kin::isa::kAvx2, 0, "KIN_ISA: the wide level was asked for, but this CPU does not run it"},
      {"Mid", kin::isa::kAvx2, 0, "KIN_ISA: expected an instruction set level (wide, mid, plain), but found 'Mid'"},
      {"avx2 ", kin::isa::kAvx2, 0, "KIN_ISA: expected an instruction set level (wide, mid, plain), but found 'avx2 '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced == nullptr ? "(unset)" : c.forced);
    try {
      EXPECT_EQ(kin::isa::choose_level(std::span<const FakeLevel>(levels), c.forced, "KIN_ISA", c.features),
                c.level_idx);
      EXPECT_EQ(c.error, "");
    } catch (const kin::Error& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// Levels nest (each requires what the ones below require), the last one
// requires nothing and builds every kernel, and every level resolves every
// kernel from itself or a level below.
TEST(KernelLevels, EveryLevelHasEveryKernelFromItselfOrBelow) {
  const std::span<const ks::KernelLevel> levels = ks::kernel_levels();
  ASSERT_FALSE(levels.empty());
  const ks::KernelLevel& baseline = levels.back();
  EXPECT_EQ(baseline.required, 0u);
  EXPECT_TRUE(baseline.runs_here());
  auto at_or_below = [&](std::size_t level_idx, std::string_view name) {
    for (std::size_t idx = level_idx; idx < levels.size(); ++idx) {
      if (levels[idx].name == name) return true;
    }
    return false;
  };
  for (std::size_t level_idx = 0; level_idx < levels.size(); ++level_idx) {
    const ks::KernelLevel& level = levels[level_idx];
    SCOPED_TRACE(std::string(level.name));
    if (level_idx + 1 < levels.size()) {
      const uint32_t below = levels[level_idx + 1].required;
      EXPECT_EQ(level.required & below, below);
      EXPECT_NE(level.required, below);
    }
    const ks::LevelKernels kernels = ks::kernels_of(level);
    EXPECT_EQ(kernels.level, &level);
    ASSERT_NE(kernels.em_sums, nullptr);
    EXPECT_NE(kernels.em_sums->group_sums, nullptr);
    EXPECT_NE(kernels.em_loglik, nullptr);
    EXPECT_NE(kernels.summaries, ks::SummaryBuild::kNone);
    EXPECT_NE(kernels.screen_count, nullptr);
    EXPECT_NE(kernels.reader_kernels, nullptr);
    EXPECT_NE(kernels.pair_sums, nullptr);
    EXPECT_NE(kernels.pair_loglik, nullptr);
    for (const std::string_view from : {kernels.em_loglik_level, kernels.summaries_level, kernels.screen_level,
                                        kernels.reader_level, kernels.pair_level}) {
      EXPECT_TRUE(at_or_below(level_idx, from)) << from;
    }
    for (const ks::EmSumsKernel& build : level.em_sums) EXPECT_EQ(ks::level_of(build.id), &level);
    for (const ks::EmSumsKernel& build : level.standins) EXPECT_EQ(ks::level_of(build.id), &level);
  }
  const ks::LevelKernels own = ks::kernels_of(baseline);
  for (const std::string_view from :
       {own.em_loglik_level, own.summaries_level, own.screen_level, own.reader_level, own.pair_level}) {
    EXPECT_EQ(from, baseline.name);
  }
}

// Without KIN_ISA the level in use is the first this CPU runs; the run log's
// names are those of its kernels, and a forced EM build brings its level's
// log-likelihood and summaries.
TEST(KernelLevels, TheLevelInUseAndItsNames) {
  if (std::getenv("KIN_ISA") != nullptr) GTEST_SKIP() << "KIN_ISA is set";
  const ks::KernelLevel* first = nullptr;
  for (const ks::KernelLevel& level : ks::kernel_levels()) {
    if (level.runs_here()) {
      first = &level;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(&ks::active_kernel_level(), first);
  const ks::KernelNames names = ks::kernel_names();
  const ks::LevelKernels kernels = ks::kernels_of(*first);
  EXPECT_EQ(names.level, first->name);
  EXPECT_EQ(names.em_sums, kernels.em_sums->name);
  EXPECT_EQ(names.screen, kernels.screen_level);
  const ks::KernelNames scalar = ks::kernel_names(ks::EmKernel::kScalar);
  EXPECT_EQ(scalar.level, first->name);
  EXPECT_EQ(scalar.em_sums, "scalar");
  EXPECT_EQ(scalar.em_loglik, "baseline");
  EXPECT_EQ(scalar.summaries, "baseline");
  EXPECT_EQ(ks::describe({"avx2", "avx2_rcp", "avx2", "popcnt", "avx2", "baseline"}),
            "avx2 (EM sums avx2_rcp, log-likelihood avx2, summaries popcnt, screen avx2, reader baseline)");
}

// Every level's reader kernels, on random words and .bed rows, give what the
// baseline's give; the word counts are no multiple of the vector width.
TEST(KernelLevels, ReaderKernelsOfEveryLevelMatchTheBaseline) {
  const ks::ReaderKernels plain = ks::baseline_reader_kernels();
  std::mt19937_64 rng(31);
  for (const ks::KernelLevel& level : ks::kernel_levels()) {
    if (!level.runs_here()) continue;
    SCOPED_TRACE(std::string(level.name));
    const ks::ReaderKernels kernels = ks::kernels_of(level).reader_kernels();
    for (const std::size_t word_ct : {std::size_t{1}, std::size_t{7}, std::size_t{33}}) {
      std::vector<uint64_t> nibbles[2], code_lanes[2], missing_lanes[2];
      for (auto* counters : {nibbles, code_lanes, missing_lanes}) {
        for (int k = 0; k < 2; ++k) counters[k].assign(4 * word_ct, 0);
      }
      for (int record = 0; record < 5; ++record) {
        std::vector<uint64_t> words(word_ct);
        for (uint64_t& word : words) word = rng();
        plain.add_to_nibbles(words.data(), word_ct, nibbles[0].data());
        kernels.add_to_nibbles(words.data(), word_ct, nibbles[1].data());
      }
      ASSERT_EQ(nibbles[0], nibbles[1]);
      plain.nibbles_to_lanes(nibbles[0].data(), word_ct, code_lanes[0].data(), missing_lanes[0].data());
      kernels.nibbles_to_lanes(nibbles[1].data(), word_ct, code_lanes[1].data(), missing_lanes[1].data());
      EXPECT_EQ(nibbles[1], std::vector<uint64_t>(4 * word_ct, 0));
      EXPECT_EQ(code_lanes[0], code_lanes[1]);
      EXPECT_EQ(missing_lanes[0], missing_lanes[1]);
    }
    for (const std::size_t sample_ct : {std::size_t{1}, std::size_t{77}, ks::kQuadSamples}) {
      constexpr std::size_t kRowStride = 40;  // rows at odd offsets too
      std::vector<uint8_t> rows(ks::kTile * kRowStride + 1);
      for (uint8_t& byte : rows) byte = static_cast<uint8_t>(rng());
      std::vector<uint64_t> expected(3 * sample_ct, 7), got(3 * sample_ct, 7);
      plain.recode_and_transpose(rows.data() + 1, kRowStride, sample_ct, expected.data(), 3);
      kernels.recode_and_transpose(rows.data() + 1, kRowStride, sample_ct, got.data(), 3);
      EXPECT_EQ(got, expected) << sample_ct << " samples";
    }
  }
}

std::string program() { return kin::test::built_program("kinstate/kinstate"); }

// KIN_ISA in runs of the program: every level this CPU runs writes
// the same bytes; an unknown name, a level this CPU lacks, or an EM kernel
// above the level stop the run before it reads or writes anything.
TEST(KernelLevels, KinIsaChoosesTheLevelOfARun) {
  ScratchDir dir;
  const std::string genotypes = "examples/kinstate/genotypes.txt";
  const RunResult automatic = kin::test::run(program(), {genotypes, dir.file("auto.txt"), "30", "2000"});
  ASSERT_EQ(automatic.exit_status, 0) << automatic.err;
  const std::string expected = read_file(dir.file("auto.txt"));
  const std::string old = dir.write("old.txt", "prior result\n");
  auto run_with = [&](const std::vector<std::string>& settings, const std::string& out) {
    std::vector<std::string> args = settings;
    for (const std::string& arg : {program(), genotypes, out, std::string("30"), std::string("2000")})
      args.push_back(arg);
    return kin::test::run("/usr/bin/env", args);
  };
  auto expect_refused = [&](const RunResult& refused, const std::string& message) {
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "kinstate: " + message + "\n");
    EXPECT_EQ(read_file(old), "prior result\n");
  };
  for (const ks::KernelLevel& level : ks::kernel_levels()) {
    const std::string name(level.name);
    if (!level.runs_here()) {
      expect_refused(run_with({"KIN_ISA=" + name}, old),
                     "KIN_ISA: the " + name + " level was asked for, but this CPU does not run it");
      continue;
    }
    const RunResult forced = run_with({"KIN_ISA=" + name}, dir.file(name + ".txt"));
    ASSERT_EQ(forced.exit_status, 0) << name << ": " << forced.err;
    EXPECT_EQ(forced.out, automatic.out) << name;
    EXPECT_EQ(read_file(dir.file(name + ".txt")), expected) << name;
  }
  expect_refused(run_with({"KIN_ISA=sse9"}, old),
                 "KIN_ISA: expected an instruction set level (avx512, avx2, popcnt, baseline), but found 'sse9'");
  expect_refused(run_with({"KIN_ISA=sse9", "KIN_EM_KERNEL=scalar"}, old),
                 "KIN_ISA: expected an instruction set level (avx512, avx2, popcnt, baseline), but found 'sse9'");
  // The option form checks it before the input, which does not exist here.
  const RunResult option_form = kin::test::run(
      "/usr/bin/env", {"KIN_ISA=sse9", program(), "--bfile", dir.file("none"), "--out", old, "--threads", "2"});
  expect_refused(option_form,
                 "KIN_ISA: expected an instruction set level (avx512, avx2, popcnt, baseline), but found 'sse9'");
  if (ks::level_of(ks::EmKernel::kAvx2)->runs_here()) {
    expect_refused(run_with({"KIN_ISA=baseline", "KIN_EM_KERNEL=avx2"}, old),
                   "KIN_EM_KERNEL: the avx2 EM kernel was asked for, but KIN_ISA chose the baseline level below it");
    const RunResult lower = run_with({"KIN_ISA=avx2", "KIN_EM_KERNEL=scalar"}, dir.file("lower.txt"));
    EXPECT_EQ(lower.exit_status, 0) << lower.err;
    EXPECT_EQ(read_file(dir.file("lower.txt")), expected);
  }
}

}  // namespace
