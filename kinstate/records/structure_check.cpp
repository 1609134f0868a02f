#include "kinstate/records/structure_check.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/huge_pages.hpp"

namespace kin::kinstate {
namespace {

// A spike above kStructureEdgeFactor times the edge has a gap to the rest of
// at least that factor, so the error of the iteration falls by 1.5^2 or more a
// step and is below 1e-8 after 24; without one, the estimate (a lower bound)
// stays below the cut-off however many steps it takes. Each step streams X
// from memory, which made 60 steps a tenth of a run at 2,000 individuals.
constexpr int kPowerIterations = 24;
constexpr double kPowerTolerance = 1e-7;
// Blocks of columns of X; a fixed number, so that the sums come out the same
// on any number of threads.
constexpr std::size_t kColumnBlockCt = 64;

#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define KIN_POWER_CLONES
#else
#define KIN_POWER_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

// Every take-th of count items, from the first, at most max_ct of them.
std::vector<int64_t> evenly_spaced(const std::vector<int64_t>& items, int64_t max_ct) {
  const auto count = static_cast<int64_t>(items.size());
  if (count <= max_ct) return items;
  std::vector<int64_t> taken;
  taken.reserve(static_cast<std::size_t>(max_ct));
  for (int64_t k = 0; k < max_ct; ++k) taken.push_back(items[static_cast<std::size_t>(k * count / max_ct)]);
  return taken;
}

// Columns [first, end) of X (column j holds marker j's n entries): .bed
// codes 00 two copies, 01 missing, 10 one, 11 none, standardized as
// (copies - 2p) / sqrt(2p(1 - p)), 0 where missing.
void fill_columns(const VariantMajorCodes& codes, std::span<const double> freqs, std::span<const int64_t> individuals,
                  std::span<const int64_t> markers, std::size_t first, std::size_t end, std::span<float> x) {
  const std::size_t n = individuals.size();
  for (std::size_t j = first; j < end; ++j) {
    const std::span<const uint8_t> bytes = codes.variant(markers[j]);
    const double p = freqs[static_cast<std::size_t>(markers[j])];
    const double scale = 1.0 / std::sqrt(2.0 * p * (1.0 - p));
    for (std::size_t r = 0; r < n; ++r) {
      const auto sample = static_cast<std::size_t>(individuals[r]);
      const unsigned code = bed_code_at(bytes, sample);
      const double copies = code == 0 ? 2.0 : code == 2 ? 1.0 : 0.0;
      x[j * n + r] = code == 1 ? 0.0f : static_cast<float>((copies - 2.0 * p) * scale);
    }
  }
}

// Kernel: part = X_b (X_b' v) for the columns [first, end) of X, part and v
// of n doubles. Four entries at a time in vectors (two SSE2 halves in the
// baseline build), and four columns at a time, so that four dot products are
// in flight and part is read and written once for the four (one column at a
// time, each dot product waited on its own additions: 1.9 ms an iteration on
// one Zen 3 thread at 933 x 2,143, against 0.9 now). Built for any x86-64 and
// for AVX2 with FMA, picked by the loader. (Tried: X as a byte of codes per
// entry, a quarter of the memory, with the entries from masks or conversions
// of the codes: the extra instructions cost more than the memory saved.)
using Float4 = float __attribute__((vector_size(16)));
using Vec4 = double __attribute__((vector_size(32)));

// Four entries of a column, and four values, as doubles. (By reference: a
// vector returned by value would change the baseline build's calls.)
inline void entries_at(Vec4& out, const float* column, std::size_t r) {
  Float4 entries;
  std::memcpy(&entries, column + r, sizeof entries);
  out = __builtin_convertvector(entries, Vec4);
}
inline void values_at(Vec4& out, const double* values, std::size_t r) { std::memcpy(&out, values + r, sizeof out); }
inline void four_entries_at(Vec4 (&out)[4], const float* const (&columns)[4], std::size_t r) {
  for (std::size_t k = 0; k < 4; ++k) entries_at(out[k], columns[k], r);
}

KIN_POWER_CLONES void add_block_product(std::span<const float> x, std::size_t first, std::size_t end,
                                        std::span<const double> v, std::span<double> part) {
  const std::size_t n = v.size();
  const std::size_t whole_ct = n / 4 * 4;
  std::fill(part.begin(), part.end(), 0.0);
  std::size_t j = first;
  // Four columns at a time: four dot products in flight, then one pass over
  // part for the four.
  for (; j + 4 <= end; j += 4) {
    const float* const columns[4] = {x.data() + j * n, x.data() + (j + 1) * n, x.data() + (j + 2) * n,
                                     x.data() + (j + 3) * n};
    const float* c0 = columns[0];
    const float* c1 = columns[1];
    const float* c2 = columns[2];
    const float* c3 = columns[3];
    Vec4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t r = 0; r < whole_ct; r += 4) {
      Vec4 values, e[4];
      values_at(values, v.data(), r);
      four_entries_at(e, columns, r);
      s0 += e[0] * values;
      s1 += e[1] * values;
      s2 += e[2] * values;
      s3 += e[3] * values;
    }
    double d0 = (s0[0] + s0[1]) + (s0[2] + s0[3]);
    double d1 = (s1[0] + s1[1]) + (s1[2] + s1[3]);
    double d2 = (s2[0] + s2[1]) + (s2[2] + s2[3]);
    double d3 = (s3[0] + s3[1]) + (s3[2] + s3[3]);
    for (std::size_t r = whole_ct; r < n; ++r) {
      d0 += static_cast<double>(c0[r]) * v[r];
      d1 += static_cast<double>(c1[r]) * v[r];
      d2 += static_cast<double>(c2[r]) * v[r];
      d3 += static_cast<double>(c3[r]) * v[r];
    }
    for (std::size_t r = 0; r < whole_ct; r += 4) {
      Vec4 sum, e[4];
      values_at(sum, part.data(), r);
      four_entries_at(e, columns, r);
      sum += e[0] * d0 + e[1] * d1 + e[2] * d2 + e[3] * d3;
      std::memcpy(part.data() + r, &sum, sizeof sum);
    }
    for (std::size_t r = whole_ct; r < n; ++r) {
      part[r] += static_cast<double>(c0[r]) * d0 + static_cast<double>(c1[r]) * d1 +
                 static_cast<double>(c2[r]) * d2 + static_cast<double>(c3[r]) * d3;
    }
  }
  for (; j < end; ++j) {
    const float* column = x.data() + j * n;
    Vec4 sums = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t r = 0; r < whole_ct; r += 4) {
      Vec4 entries, values;
      entries_at(entries, column, r);
      values_at(values, v.data(), r);
      sums += entries * values;
    }
    double dot = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    for (std::size_t r = whole_ct; r < n; ++r) dot += static_cast<double>(column[r]) * v[r];
    for (std::size_t r = 0; r < whole_ct; r += 4) {
      Vec4 sum, entries;
      values_at(sum, part.data(), r);
      entries_at(entries, column, r);
      sum += entries * dot;
      std::memcpy(part.data() + r, &sum, sizeof sum);
    }
    for (std::size_t r = whole_ct; r < n; ++r) part[r] += static_cast<double>(column[r]) * dot;
  }
}

// A barrier for the few threads of the iteration: the last to arrive runs
// the step, then releases the others, who spin a while before they sleep
// (std::barrier of GCC 12's library slept at once, and the wake-ups took
// most of the time: 0.5 s for 60 iterations on 15 threads).
class StepBarrier {
 public:
  explicit StepBarrier(int thread_ct) : thread_ct_(thread_ct) {}
  template <typename Step>
  void arrive_and_wait(Step& step) {
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == thread_ct_) {
      step();
      arrived_.store(0, std::memory_order_relaxed);
      generation_.store(generation + 1, std::memory_order_release);
      generation_.notify_all();
      return;
    }
    for (int spin = 0; spin < kSpinCt; ++spin) {
      if (generation_.load(std::memory_order_acquire) != generation) return;
      std::this_thread::yield();
    }
    while (generation_.load(std::memory_order_acquire) == generation) generation_.wait(generation);
  }

 private:
  static constexpr int kSpinCt = 2000;
  const int thread_ct_;
  std::atomic<int> arrived_{0};
  std::atomic<uint32_t> generation_{0};
};

// The power iteration's state; PowerStep, run by the last thread to reach the barrier once every
// block has added its part, sums the parts into A v, normalizes v and
// decides whether to go on.
struct PowerState {
  std::size_t n;
  std::size_t m;
  std::span<const double> parts;
  std::span<double> v;
  std::vector<double> next = std::vector<double>(n);
  double eigenvalue = 0.0;
  int iteration_ct = 0;
  bool done = false;
};

struct PowerStep {
  PowerState* state;
  void operator()() noexcept {
    PowerState& s = *state;
    std::fill(s.next.begin(), s.next.end(), 0.0);
    for (std::size_t block_idx = 0; block_idx < kColumnBlockCt; ++block_idx) {
      const double* part = s.parts.data() + block_idx * s.n;
      for (std::size_t r = 0; r < s.n; ++r) s.next[r] += part[r];
    }
    double norm = 0.0;
    for (double value : s.next) norm += value * value;
    norm = std::sqrt(norm);
    const double estimate = norm / static_cast<double>(s.m);
    for (std::size_t r = 0; r < s.n; ++r) s.v[r] = s.next[r] / norm;
    const bool settled = std::abs(estimate - s.eigenvalue) <= kPowerTolerance * estimate;
    s.eigenvalue = estimate;
    s.done = settled || ++s.iteration_ct == kPowerIterations;
  }
};

}  // namespace

StructureCheck check_structure(const VariantMajorCodes& codes, std::span<const double> freqs,
                               std::span<const uint8_t> use, int32_t thread_ct) {
  std::vector<int64_t> individuals;
  for (int64_t i = 0; i < codes.sample_ct; ++i)
    if (use.empty() || use[static_cast<std::size_t>(i)] != 0) individuals.push_back(i);
  std::vector<int64_t> markers;
  for (int64_t m = 0; m < codes.variant_ct; ++m) {
    const double p = freqs[static_cast<std::size_t>(m)];
    if (p >= 0.05 && p <= 0.95) markers.push_back(m);
  }
  StructureCheck check;
  if (static_cast<int64_t>(individuals.size()) < kStructureMinIndividuals ||
      static_cast<int64_t>(markers.size()) < kStructureMinMarkers) {
    return check;
  }
  individuals = evenly_spaced(individuals, kStructureMaxIndividuals);
  const auto individual_ct = static_cast<int64_t>(individuals.size());
  markers = evenly_spaced(
      markers, std::clamp(kStructureMaxGenotypes / individual_ct, kStructureMinMarkers, kStructureMaxMarkers));
  const std::size_t n = individuals.size();
  const std::size_t m = markers.size();

  // X by marker (column j holds marker j's standardized genotypes), in
  // kColumnBlockCt blocks of columns; each block adds its part of X X' v
  // into a vector of its own, and the parts are summed in block order, so
  // the estimate does not depend on the thread count.
  std::vector<float, HugePageAllocator<float>> x(n * m);
  std::vector<double> parts(kColumnBlockCt * n);
  std::vector<double> v(n, 1.0 / std::sqrt(static_cast<double>(n)));
  PowerState state{n, m, parts, v};
  const auto worker_ct = static_cast<std::size_t>(std::clamp<int32_t>(thread_ct, 1, kStructureMaxThreads));
  StepBarrier sync(static_cast<int>(worker_ct));
  PowerStep step{&state};
  auto work = [&](std::size_t worker_idx) {
    for (std::size_t block_idx = worker_idx; block_idx < kColumnBlockCt; block_idx += worker_ct) {
      fill_columns(codes, freqs, individuals, markers, block_idx * m / kColumnBlockCt,
                   (block_idx + 1) * m / kColumnBlockCt, x);
    }
    while (!state.done) {
      for (std::size_t block_idx = worker_idx; block_idx < kColumnBlockCt; block_idx += worker_ct) {
        const std::size_t first = block_idx * m / kColumnBlockCt;
        const std::size_t end = (block_idx + 1) * m / kColumnBlockCt;
        add_block_product(x, first, end, v, std::span<double>(parts).subspan(block_idx * n, n));
      }
      sync.arrive_and_wait(step);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t worker_idx = 1; worker_idx < worker_ct; ++worker_idx) workers.emplace_back(work, worker_idx);
    work(0);
  }
  check.individual_ct = static_cast<int64_t>(n);
  check.marker_ct = static_cast<int64_t>(m);
  check.top_eigenvalue = state.eigenvalue;
  const double ratio = std::sqrt(static_cast<double>(n) / static_cast<double>(m));
  check.null_edge = (1.0 + ratio) * (1.0 + ratio);
  check.structured = state.eigenvalue > kStructureEdgeFactor * check.null_edge;
  return check;
}

}  // namespace kin::kinstate
