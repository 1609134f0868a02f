#include "kinstate/run_memory.hpp"

#include <unistd.h>

#include <algorithm>

namespace kin::kinstate {
namespace {

// A worker's engine: per marker its frequencies' lanes, q and p and p·q,
// three slot tables, the lane codes and the groups' x, y and w (about 80
// bytes); plus the walker's block of records and the screened unit's counts
// and candidates, a few megabytes whatever the size.
constexpr int64_t kWorkerBytesPerMarker = 80;
constexpr int64_t kWorkerFixedBytes = 3 << 20;
// With the screen, a worker's unit of up to 65,536 pairs also holds their
// counts, scores and marks (about 80 bytes a pair) and the score's tile:
// its first records decoded, 4 bytes a marker and a bit, for the unit's rows
// (about 2 · 65,536 / n of them), and the tile's estimates.
constexpr int64_t kScreenUnitPairs = 1 << 16;
constexpr int64_t kScreenWorkerFixedBytes = 7 << 20;
constexpr int64_t kPlaneBlockBytes = 64;  // 128 markers in four planes of two words
constexpr int64_t kMarkersPerBlock = 128;

std::string megabytes(int64_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MB"; }

}  // namespace

RunMemory estimate_run_memory(const RunShape& shape) {
  RunMemory memory;
  const int64_t code_bytes = shape.record_ct * ((shape.marker_ct + 3) / 4);
  if (shape.screen) {
    memory.screen = shape.record_ct * ((shape.marker_ct + kMarkersPerBlock - 1) / kMarkersPerBlock) * kPlaneBlockBytes;
  }
  (shape.mapped_bed ? memory.mapped : memory.input) = code_bytes;
  int64_t worker_bytes = kWorkerBytesPerMarker * shape.marker_ct + kWorkerFixedBytes;
  if (shape.screen) {
    const int64_t rows = std::min(shape.record_ct, 2 + 2 * kScreenUnitPairs / std::max<int64_t>(shape.record_ct, 1));
    worker_bytes += kScreenWorkerFixedBytes + rows * (shape.marker_ct * 4 + shape.marker_ct / 8);
  }
  memory.workers = shape.thread_ct * worker_bytes;
  memory.total = memory.screen + memory.input + memory.workers;
  return memory;
}

int64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<int64_t>(pages) * static_cast<int64_t>(page_size);
}

std::string describe_run_memory(const RunShape& shape, const RunMemory& memory, int64_t physical_bytes) {
  std::string text = "memory: about " + megabytes(memory.total) + " for " + std::to_string(shape.record_ct) +
                     " individuals x " + std::to_string(shape.marker_ct) + " markers (";
  if (memory.screen > 0) text += "screen " + megabytes(memory.screen) + ", ";
  if (memory.input > 0) text += "genotype codes " + megabytes(memory.input) + ", ";
  text += std::to_string(shape.thread_ct) + " workers " + megabytes(memory.workers) + ")";
  if (memory.mapped > 0) text += " and the mapped .bed's " + megabytes(memory.mapped);
  if (physical_bytes > 0) text += "; " + megabytes(physical_bytes) + " of physical memory";
  return text;
}

}  // namespace kin::kinstate
