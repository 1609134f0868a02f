// The pair estimate under individual frequencies: time per pair of the
// converged and classic modes, and of the converged mode on the plain twins.
//
// Data: the simulator's family cycle in two populations at F_ST 0.08 with a
// third of the founders admixed, n = 30, M = 20,000, 1% missing (with
// KIN_BENCH_QUICK=1: n = 20, M = 1,000); each individual's true frequencies
// (its ancestry over the populations' frequencies) from a table, so that a
// fill is a copy. Every pair of the sample, in the walker's order, on one
// thread; counters:
//   us_per_pair   CPU time over the pairs
//   median_iter   median EM iterations (passes over a pair's markers)
// Run it pinned to one CPU: taskset -c 0 bench_individual_freq_em
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "kinstate/em/individual_freq_engine.hpp"
#include "kinstate/records/individual_freqs.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/screen/screen.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;

using kin::bench::quick;

class TableFreqs final : public ks::IndividualFreqs {
 public:
  TableFreqs(std::vector<double> values, std::size_t marker_ct) : values_(std::move(values)), marker_ct_(marker_ct) {}
  std::size_t marker_ct() const noexcept override { return marker_ct_; }
  int64_t individual_ct() const noexcept override { return static_cast<int64_t>(values_.size() / marker_ct_); }
  void fill(int64_t record_idx, std::span<double> out) const override {
    const auto begin = values_.begin() + record_idx * static_cast<int64_t>(marker_ct_);
    std::copy(begin, begin + static_cast<int64_t>(marker_ct_), out.begin());
  }

 private:
  std::vector<double> values_;
  std::size_t marker_ct_;
};

struct Sample {
  kin::sim::SimData data;
  std::vector<std::vector<uint64_t>> records;
  std::shared_ptr<const TableFreqs> freqs;
};

const Sample& sample() {
  static const Sample sample = [] {
    Sample s;
    kin::sim::SimConfig config;
    config.seed = 3;
    config.individual_ct = quick() ? 20 : 30;
    config.marker_ct = quick() ? 1000 : 20000;
    config.missing_rate = 0.01;
    config.population_ct = 2;
    config.fst = {0.08};
    config.admixed_fraction = 1.0 / 3.0;
    config.track_states = false;
    s.data = kin::sim::simulate(config);
    const auto marker_ct = static_cast<std::size_t>(s.data.marker_ct);
    const auto population_ct = static_cast<std::size_t>(s.data.population_ct);
    std::vector<double> values(static_cast<std::size_t>(s.data.individual_ct) * marker_ct, 0.0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.data.individual_ct); ++i) {
      std::vector<uint64_t> words(ks::packed_word_ct(marker_ct), 0);
      for (std::size_t m = 0; m < marker_ct; ++m) {
        const int8_t g = s.data.genotypes[i * marker_ct + m];
        ks::packed_set(words, m, g < 0 ? ks::kMissingCode : static_cast<uint32_t>(g));
        for (std::size_t k = 0; k < population_ct; ++k)
          values[i * marker_ct + m] += s.data.ancestry[i * population_ct + k] * s.data.population_freqs[k * marker_ct + m];
      }
      s.records.push_back(std::move(words));
    }
    s.freqs = std::make_shared<const TableFreqs>(std::move(values), marker_ct);
    return s;
  }();
  return sample;
}

// warm: each pair starts from the hint the kinship screen gives it, as in a
// run, taken before the clock starts.
void BM_IndividualFreqEm(benchmark::State& state, ks::EmMode mode, ks::IndividualFreqKernel kernel, bool warm) {
  const Sample& s = sample();
  std::vector<ks::EmStartHint> hints;
  for (int64_t i = 0; i < s.data.individual_ct; ++i) {
    for (int64_t j = i + 1; j < s.data.individual_ct; ++j) {
      ks::EmStartHint hint;
      if (warm) {
        const ks::ScreenCounts counts =
            ks::screen_counts_by_marker(s.records[static_cast<std::size_t>(i)], s.records[static_cast<std::size_t>(j)],
                                        static_cast<std::size_t>(s.data.marker_ct));
        hint = {ks::screen_kinship(counts, 0.0, 0.0), static_cast<double>(counts.opposite_hom) / counts.nsnp, true};
      }
      hints.push_back(hint);
    }
  }
  ks::IndividualFreqPairEngine engine(s.freqs, mode, kernel);
  std::vector<int32_t> iterations;
  double cpu_seconds = 0.0;
  int64_t pair_ct = 0;
  for (auto _ : state) {
    iterations.clear();
    const std::clock_t start = std::clock();
    std::size_t pair_idx = 0;
    for (int64_t i = 0; i < s.data.individual_ct; ++i) {
      for (int64_t j = i + 1; j < s.data.individual_ct; ++j) {
        const ks::EmResult result = engine.estimate(i, j, s.records[static_cast<std::size_t>(i)],
                                                    s.records[static_cast<std::size_t>(j)], hints[pair_idx++]);
        benchmark::DoNotOptimize(result.d);
        iterations.push_back(result.iteration_ct);
      }
    }
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    pair_ct += static_cast<int64_t>(iterations.size());
  }
  std::sort(iterations.begin(), iterations.end());
  state.counters["us_per_pair"] = 1e6 * cpu_seconds / static_cast<double>(pair_ct);
  state.counters["median_iter"] = iterations.empty() ? 0.0 : iterations[iterations.size() / 2];
  double iteration_sum = 0.0;
  for (const int32_t count : iterations) iteration_sum += count;
  state.counters["mean_iter"] = iterations.empty() ? 0.0 : iteration_sum / static_cast<double>(iterations.size());
  state.counters["us_per_iter"] = 1e6 * cpu_seconds / (iteration_sum * static_cast<double>(state.iterations()));
  state.SetLabel("n = " + std::to_string(s.data.individual_ct) + ", M = " + std::to_string(s.data.marker_ct));
}

BENCHMARK_CAPTURE(BM_IndividualFreqEm, converged_warm, ks::EmMode::kConverged, ks::IndividualFreqKernel::kAuto, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_IndividualFreqEm, converged, ks::EmMode::kConverged, ks::IndividualFreqKernel::kAuto, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_IndividualFreqEm, converged_plain, ks::EmMode::kConverged, ks::IndividualFreqKernel::kPlain,
                  false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_IndividualFreqEm, classic, ks::EmMode::kClassic, ks::IndividualFreqKernel::kAuto, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One pass of the state sums over a tabulated pair of the sample (its
// first two founders of a nuclear family: unrelated), by build.
void BM_PairSums(benchmark::State& state, ks::em_fast::PairSumsFn sums_fn) {
  const Sample& s = sample();
  ks::IndividualFreqPairEngine engine(s.freqs, ks::EmMode::kConverged);
  engine.estimate(0, 1, s.records[0], s.records[1], {});
  const ks::individual_freq::PairTerms& terms = engine.terms();
  std::size_t marker_ct = 0;
  for (const ks::individual_freq::ClassTerms& class_terms : terms.classes) marker_ct += class_terms.marker_ct;
  ks::Coefficients sums;
  for (auto _ : state) {
    sums_fn(terms, ks::kEmStart, sums);
    benchmark::DoNotOptimize(sums);
  }
  state.counters["markers"] =
      benchmark::Counter(static_cast<double>(marker_ct), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_PairSums, plain, ks::individual_freq::pair_sums_plain);
BENCHMARK_CAPTURE(BM_PairSums, baseline, ks::em_fast::pair_sums_baseline);
BENCHMARK_CAPTURE(BM_PairSums, avx2, ks::em_fast::pair_sums_avx2);

}  // namespace

BENCHMARK_MAIN();
