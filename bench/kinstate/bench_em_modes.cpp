// The two EM modes on the same simulated families: time per pair and median
// EM iterations of the classic stopping rule and of the converged estimate.
//
// Data: the simulator's family cycle, n = 200, M = 20,000, 1% missing (with
// KIN_BENCH_QUICK=1: n = 30, M = 1,000); every pair estimated on one thread
// by the fast engine as kinstate_science does (text file, frequency pass,
// store), with the frequencies counted over every individual; and the
// converged estimate with the founders' counted frequencies, whose pairs'
// lineages are drawn without replacement from the counted alleles by the
// engine of tabulated probabilities, as kinstate's default on a .fam with
// parents. Each is one timed run over all pairs; counters:
//   us_per_pair   CPU time over the pairs (robust to other work on the
//                 machine, unlike the wall time beside it)
//   median_iter   median EM iterations (passes over a pair's markers)
// Run it pinned to one CPU: taskset -c 0 bench_em_modes
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "kinstate/em/em_converged.hpp"
#include "tools/science.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;

using kin::bench::quick;

const kin::sim::SimData& families() {
  static const kin::sim::SimData data = [] {
    kin::sim::SimConfig config;
    config.seed = 1;
    config.individual_ct = quick() ? 30 : 200;
    config.marker_ct = quick() ? 1000 : 20000;
    config.missing_rate = 0.01;
    config.track_states = false;
    return kin::sim::simulate(config);
  }();
  return data;
}

double median_iterations(const std::vector<ks::EmResult>& results) {
  std::vector<int32_t> counts;
  for (const ks::EmResult& result : results) counts.push_back(result.iteration_ct);
  std::sort(counts.begin(), counts.end());
  return counts.empty() ? 0.0 : counts[counts.size() / 2];
}

void BM_EmMode(benchmark::State& state, ks::EmMode mode, kin::science::FreqSource source) {
  const kin::sim::SimData& data = families();
  std::string dir = (std::filesystem::temp_directory_path() / "kin-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot create " + dir);
  std::vector<ks::EmResult> results;
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    results = kin::science::estimate_all_pair_results(data, dir, 1, mode, source);
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  std::filesystem::remove_all(dir);
  state.counters["us_per_pair"] =
      1e6 * cpu_seconds / (static_cast<double>(results.size()) * static_cast<double>(state.iterations()));
  state.counters["median_iter"] = median_iterations(results);
  state.SetLabel("n = " + std::to_string(data.individual_ct) + ", M = " + std::to_string(data.marker_ct));
}

BENCHMARK_CAPTURE(BM_EmMode, classic, ks::EmMode::kClassic, kin::science::FreqSource::kSample)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_EmMode, converged, ks::EmMode::kConverged, kin::science::FreqSource::kSample)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_EmMode, converged_draws_from_founders, ks::EmMode::kConverged,
                  kin::science::FreqSource::kFounderCount)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
