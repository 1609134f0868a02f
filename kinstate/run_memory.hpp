// The memory a run will take, known from the counts before any genotype is
// read, so that a run too large for the machine stops at once with the
// figure instead of after hours, or in the out-of-memory killer.
#pragma once

#include <cstdint>
#include <string>

namespace kin::kinstate {

// Bytes by part; total is what the run allocates (mapped input aside).
struct RunMemory {
  int64_t screen = 0;   // the screen's bit planes: n · ceil(M / 128) · 64 (about n · M / 2)
  int64_t input = 0;    // the genotype codes held in memory: n · M / 4; 0 for a mapped .bed
  int64_t mapped = 0;   // the mapped .bed: n · M / 4 of page cache, given back under pressure
  int64_t workers = 0;  // each thread's engine and buffers
  int64_t total = 0;    // screen + input + workers
};

struct RunShape {
  int64_t record_ct = 0;
  int64_t marker_ct = 0;
  int32_t thread_ct = 1;
  bool screen = false;      // --min-kinship with the screen, or --screen-out
  bool mapped_bed = false;  // --bfile (mapped) rather than --vcf (read into memory)
};

RunMemory estimate_run_memory(const RunShape& shape);

// The machine's physical memory in bytes; 0 when the system does not say.
int64_t physical_memory_bytes();

// "memory: about 812 MB for 20000 individuals x 50000 markers (screen 500 MB,
// 8 workers 56 MB) and the mapped .bed's 250 MB; 24 GB of physical memory".
std::string describe_run_memory(const RunShape& shape, const RunMemory& memory, int64_t physical_bytes);

}  // namespace kin::kinstate
