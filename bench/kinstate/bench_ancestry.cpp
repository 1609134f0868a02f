// The ancestry model's fit (kinstate/ancestry/ancestry_pcs.hpp): components of
// the unrelated individuals, every individual's scores and each marker's
// regression, from .bed codes held in memory.
//
// Data: three populations at F_ST 0.05 (Balding-Nichols around frequencies
// uniform on [0.05, 0.95]), a fifth of the individuals admixed (Dirichlet(1,
// 1, 1) proportions, each gene's population drawn from them), all unrelated,
// 1% missing; drawn straight into .bed codes on every CPU.
// - Fit/n/M/K/threads: fit_ancestry with K = 10 components (two carry the
//   structure, the rest lie in the noise, where the iteration runs to its
//   cap: the dearest case) on every individual: n = 5,000 x M = 20,000 and
//   n = 50,000 x M = 50,000 (the fit set thinned to 20,000), on 15 threads
//   and on 1. Counters: passes over the genotypes, and fit_mb, the peak
//   resident memory of the fit above what the process held before it (the
//   codes are n M / 4 bytes besides, codes_mb).
// - OwnInbreeding/n/M/threads: each individual's inbreeding with its own
//   frequencies, n = 5,000 x M = 20,000.
// With KIN_BENCH_QUICK=1: n = 500 x M = 2,000 alone.
//
// Measured (EPYC Zen 3, 15 vCPUs shared, load 7-20 from other builds; Eigen
// built for baseline x86-64, SSE2): 5,000 x 20,000 in 1.4 s on 15 threads
// and 10.1 s on 1 (26 and 11 MB); 50,000 x 50,000 in 22 s and 109 s (300 and
// 240 MB above the 596 MB of codes, 250 MB of it the fit set's codes packed).
// The products in double and the fit set gathered sample by sample took
// 35 s and 150 s there (87 MB); the single-precision GEMM is about half of
// the time, decoding a fifth.
// Own inbreeding at 5,000 x 20,000: 0.13 s on 15 threads, 1.1 s on 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/plink_fileset.hpp"
#include "kinstate/ancestry/ancestry_inbreeding.hpp"
#include "kinstate/ancestry/ancestry_pcs.hpp"

namespace {

namespace ks = kin::kinstate;
using kin::bench::quick;

constexpr int kPopulationCt = 3;
constexpr double kFst = 0.05;

// splitmix64: a stream per marker, so that the codes do not depend on the
// threads that draw them.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Marsaglia and Tsang's gamma draw, shape >= 1 (shape < 1 by the boost
  // u^(1/shape)).
  double gamma(double shape) {
    if (shape < 1.0) return gamma(shape + 1.0) * std::pow(unit(), 1.0 / shape);
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x = 0.0;
      double v = 0.0;
      do {
        // Box-Muller
        x = std::sqrt(-2.0 * std::log(1.0 - unit())) * std::cos(6.283185307179586 * unit());
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = unit();
      if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
    }
  }
};

struct Sample {
  std::vector<uint8_t> bytes;
  kin::VariantMajorCodes codes;
};

Sample draw_sample(int64_t n, int64_t m_ct) {
  // Each individual's cumulative ancestry proportions.
  std::vector<std::array<double, kPopulationCt>> cumulative(static_cast<std::size_t>(n));
  Random person{12345};
  for (int64_t i = 0; i < n; ++i) {
    std::array<double, kPopulationCt> q{};
    if (i % 5 == 4) {
      double sum = 0.0;
      for (double& value : q) sum += (value = person.gamma(1.0));
      for (double& value : q) value /= sum;
    } else {
      q[static_cast<std::size_t>(i % 5 % kPopulationCt)] = 1.0;
    }
    double running = 0.0;
    for (std::size_t k = 0; k < q.size(); ++k) cumulative[static_cast<std::size_t>(i)][k] = (running += q[k]);
  }
  Sample sample;
  const auto variant_bytes = static_cast<std::size_t>((n + 3) / 4);
  sample.bytes.assign(variant_bytes * static_cast<std::size_t>(m_ct), 0);
  const auto thread_ct = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (int64_t t = 0; t < thread_ct; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t m = t; m < m_ct; m += thread_ct) {
        Random random{0x5eed0000ULL + static_cast<uint64_t>(m) * 0x100000001b3ULL};
        const double ancestral = 0.05 + 0.9 * random.unit();
        std::array<double, kPopulationCt> p{};
        const double scale = (1.0 - kFst) / kFst;
        for (double& value : p) {
          const double a = random.gamma(ancestral * scale);
          value = a / (a + random.gamma((1.0 - ancestral) * scale));
        }
        uint8_t* out = sample.bytes.data() + static_cast<std::size_t>(m) * variant_bytes;
        for (int64_t i = 0; i < n; ++i) {
          const std::array<double, kPopulationCt>& c = cumulative[static_cast<std::size_t>(i)];
          int copies = 0;
          for (int gene = 0; gene < 2; ++gene) {
            const double u = random.unit();
            const std::size_t k = u < c[0] ? 0 : u < c[1] ? 1 : 2;
            copies += random.unit() < p[k] ? 1 : 0;
          }
          const uint8_t code = random.unit() < 0.01 ? kin::kBedMissing : kin::bed_code_of_copies(copies);
          out[i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  sample.codes = {sample.bytes.data(), n, m_ct};
  return sample;
}

// One sample per size, drawn once.
const Sample& sample_of(int64_t n, int64_t m_ct) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Sample>> samples;
  const std::pair<int64_t, int64_t> key{n, m_ct};
  if (samples.count(key) == 0) {
    samples.clear();  // one at a time: the largest is 625 MB
    samples.emplace(key, std::make_unique<Sample>(draw_sample(n, m_ct)));
  }
  return *samples.at(key);
}

// From /proc/self/status, in MB: VmRSS now, or VmHWM, the peak since the
// last reset_peak_rss().
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0.0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Fit(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t m_ct = state.range(1);
  const auto pc_ct = static_cast<int32_t>(state.range(2));
  const auto thread_ct = static_cast<int32_t>(state.range(3));
  const Sample& sample = sample_of(n, m_ct);
  int32_t pass_ct = 0;
  double fit_mb = 0.0;
  for (auto _ : state) {
    reset_peak_rss();
    const double before = status_mb("VmRSS");
    const ks::AncestryModel model = ks::fit_ancestry(sample.codes, {}, pc_ct, thread_ct);
    fit_mb = std::max(fit_mb, status_mb("VmHWM") - before);
    pass_ct = model.iteration_ct();
    benchmark::DoNotOptimize(model.eigenvalues().data());
  }
  state.counters["passes"] = pass_ct;
  state.counters["fit_mb"] = fit_mb;
  state.counters["codes_mb"] = static_cast<double>(sample.bytes.size()) / (1024.0 * 1024.0);
}

void BM_OwnInbreeding(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t m_ct = state.range(1);
  const auto thread_ct = static_cast<int32_t>(state.range(2));
  const Sample& sample = sample_of(n, m_ct);
  const ks::AncestryModel model = ks::fit_ancestry(sample.codes, {}, 2, 15);
  for (auto _ : state) {
    const std::vector<ks::IndividualInbreeding> estimates = ks::individual_inbreeding(sample.codes, model, thread_ct);
    benchmark::DoNotOptimize(estimates.data());
  }
}

void fit_sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"n", "M", "K", "threads"});
  if (quick()) {
    bench->Args({500, 2000, 10, 15})->Args({500, 2000, 10, 1});
    return;
  }
  for (const std::array<int64_t, 2> size : {std::array<int64_t, 2>{5000, 20000}, std::array<int64_t, 2>{50000, 50000}})
    for (const int64_t threads : {15, 1}) bench->Args({size[0], size[1], 10, threads});
}

void inbreeding_sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"n", "M", "threads"});
  const int64_t n = quick() ? 500 : 5000;
  const int64_t m_ct = quick() ? 2000 : 20000;
  bench->Args({n, m_ct, 15})->Args({n, m_ct, 1});
}

BENCHMARK(BM_Fit)->Apply(fit_sizes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OwnInbreeding)->Apply(inbreeding_sizes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
