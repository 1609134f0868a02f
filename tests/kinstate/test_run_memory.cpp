// The memory estimate of a run, part by part, against the sizes of what the
// run allocates: the screen's planes, the genotype codes or a mapped .bed, and each
// worker's buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kinstate/run_memory.hpp"

namespace {

namespace ks = kin::kinstate;

TEST(RunMemory, PartsFollowTheCounts) {
  struct Case {
    ks::RunShape shape;
    int64_t screen;
    int64_t input;
    int64_t mapped;
  };
  const Case cases[] = {
      // 391 blocks of 128 markers, 64 bytes each, per record; 12,500 bytes of codes.
      {{20000, 50000, 8, true, true}, 20000LL * 391 * 64, 0, 20000LL * 12500},
      {{20000, 50000, 8, false, false}, 0, 20000LL * 12500, 0},
      // Biobank size: the planes alone are 2.5 GB.
      {{100000, 50000, 1, true, true}, 100000LL * 391 * 64, 0, 100000LL * 12500},
      {{3, 1, 1, true, false}, 3 * 64, 3, 0},
  };
  for (const Case& c : cases) {
    const ks::RunMemory memory = ks::estimate_run_memory(c.shape);
    EXPECT_EQ(memory.screen, c.screen) << c.shape.record_ct;
    EXPECT_EQ(memory.input, c.input) << c.shape.record_ct;
    EXPECT_EQ(memory.mapped, c.mapped) << c.shape.record_ct;
    EXPECT_GT(memory.workers, 0);
    EXPECT_EQ(memory.total, memory.screen + memory.input + memory.workers);
  }
  // Workers grow with the threads and the markers.
  const ks::RunMemory one = ks::estimate_run_memory({1000, 20000, 1, true, true});
  const ks::RunMemory eight = ks::estimate_run_memory({1000, 20000, 8, true, true});
  EXPECT_EQ(eight.workers, 8 * one.workers);
  EXPECT_GT(ks::estimate_run_memory({1000, 40000, 1, true, true}).workers, one.workers);
}

TEST(RunMemory, OneLineWithEveryPart) {
  const ks::RunShape shape{20000, 50000, 8, true, true};
  const std::string line = ks::describe_run_memory(shape, ks::estimate_run_memory(shape), int64_t{24} << 30);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  for (const char* part : {"memory: about ", "20000 individuals x 50000 markers", "screen 477 MB", "8 workers",
                           "mapped .bed's 238 MB", "24576 MB of physical memory"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  EXPECT_GT(ks::physical_memory_bytes(), 0);
}

}  // namespace
