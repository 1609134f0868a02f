// The kinship screen and --min-kinship at biobank-like scale.
//
// Data: simulated families (tools/simulator: parents and children, sibs,
// half sibs, avuncular, first cousins, inbred children, unrelated founders),
// 1% missing, packed into the record store through the record sink as the
// readers do.
// - Screen: n = 400, M = 20,000 (79,800 pairs) on one thread, the counts of
//   every pair tile by tile, with the screen kernel of each level that builds
//   one (kernels/kernel_levels.hpp): pairs per second per core; and
//   ScreenKernel, one pair's counts over and over (its planes in L1).
//   Pinned to one CPU: taskset -c 10 bench_screen --benchmark_filter=Screen
// - ScoreTile: the score kinship of 32 first records (a unit's rows) or one
//   (a row's wanted pairs) against all 400, with the score kernels of each
//   level that builds them: pairs per second per core.
// - MinKinship: n = 5,000, M = 20,000 (12.5 million pairs) on every CPU of the
//   affinity mask: the screen built and the pass with --min-kinship 0.0442
//   (third degree), as the program runs it; and the EM on every 500th pair of
//   the row order, whose rate gives the time of the EM over all pairs in the
//   same run. The summary gives the ratio, and checks that no pair the EM puts
//   at 0.0442 or more, among the sampled pairs and the pairs within families,
//   is missing from the screened result.
// - MissCheck: n = 600 (179,700 pairs) at M = 5,000 and 20,000 on every CPU:
//   --min-kinship 0.0442 with the screen and with the EM on every pair
//   (--no-screen); the summary says whether the kept pairs are the same.
// - Then, unless KIN_BENCH_QUICK=1 or plink1.9/plink2 are missing, the same
//   data as a .bed fileset, and whole programs on it with every CPU:
//   kinstate --min-kinship 0.0442, plink1.9 --genome --min 0.0884 (PI_HAT =
//   2φ) and plink2 --make-king-table --king-table-filter 0.0442.
// With KIN_BENCH_QUICK=1: n = 60 and n = 300, M = 2,000, and n = 60 for
// MissCheck.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kinstate/records/packed_genotypes_internal.hpp"
#include "bench/bench_support.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "kinstate/records/pair_order.hpp"
#include "kinstate/pairs/parallel_pairs.hpp"
#include "kinstate/records/record_sink.hpp"
#include "kinstate/screen/score_kinship.hpp"
#include "kinstate/screen/screen.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;

constexpr double kThreshold = 0.0442;
constexpr int64_t kSampleStride = 500;

using kin::bench::quick;
using kin::bench::set_pair_counter;

// A simulated sample in a packed store in a temporary directory of its own.
class ScreenData {
 public:
  ScreenData(int32_t individual_ct, int32_t marker_ct) {
    dir_ = scratch_.path();
    kin::sim::SimConfig config;
    config.seed = 41;
    config.individual_ct = individual_ct;
    config.marker_ct = marker_ct;
    config.missing_rate = 0.01;
    config.track_states = false;
    sim_ = kin::sim::simulate(config);
    store_ = std::make_unique<ks::PackedStore>(dir_, marker_ct);
    ks::RecordSink sink(*store_);
    std::vector<uint64_t> words(store_->word_ct());
    for (int32_t i = 0; i < individual_ct; ++i) {
      std::fill(words.begin(), words.end(), 0);
      for (int32_t m = 0; m < marker_ct; ++m) {
        const int8_t genotype =
            sim_.genotypes[static_cast<std::size_t>(i) * static_cast<std::size_t>(marker_ct) + static_cast<std::size_t>(m)];
        ks::packed_set(words, static_cast<std::size_t>(m), genotype < 0 ? ks::kMissingCode : static_cast<uint32_t>(genotype));
      }
      sink.append(sim_.ids[static_cast<std::size_t>(i)], words);
    }
    freqs_.resize(static_cast<std::size_t>(marker_ct));
    sink.finish(freqs_);
  }
  ~ScreenData() {
    store_.reset();
  }
  ScreenData(const ScreenData&) = delete;
  ScreenData& operator=(const ScreenData&) = delete;

  const ks::PackedStore& store() const { return *store_; }
  const std::vector<double>& freqs() const { return freqs_; }
  const kin::sim::SimData& sim() const { return sim_; }
  const std::string& dir() const { return dir_; }
  std::string label() const {
    return "n=" + std::to_string(sim_.individual_ct) + " M=" + std::to_string(sim_.marker_ct);
  }

  // .bed/.bim/.fam of the same genotypes at dir()/data (the counted allele
  // as A1, IID the identifier).
  std::string write_bfile() const {
    const std::string prefix = dir_ + "/data";
    kin::sim::write_plink_fileset(sim_, prefix);
    return prefix;
  }

 private:
  kin::bench::BenchDir scratch_;
  std::string dir_;
  kin::sim::SimData sim_;
  std::unique_ptr<ks::PackedStore> store_;
  std::vector<double> freqs_;
};

const ScreenData& screen_data() {
  static const ScreenData data(quick() ? 60 : 400, quick() ? 2000 : 20000);
  return data;
}

const ScreenData& scale_data() {
  static const ScreenData data(quick() ? 300 : 5000, quick() ? 2000 : 20000);
  return data;
}

// The screen of screen_data() with the screen kernel of level, or none (the
// benchmark skipped) where the CPU does not run that level.
std::unique_ptr<ks::PairScreen> kernel_screen(benchmark::State& state, const ks::KernelLevel* level) {
  if (!level->runs_here()) {
    state.SkipWithError(("this CPU does not run the " + std::string(level->name) + " level").c_str());
    return nullptr;
  }
  return std::make_unique<ks::PairScreen>(screen_data().store(), screen_data().freqs(), *level);
}

void BM_Screen(benchmark::State& state, const ks::KernelLevel* kernel) {
  const auto screen = kernel_screen(state, kernel);
  if (!screen) return;
  const ScreenData& data = screen_data();
  const int64_t pair_ct = ks::pair_ct_of(data.store().record_ct());
  std::vector<kin::kinstate::ScreenCounts> counts(static_cast<std::size_t>(pair_ct));
  for (auto _ : state) {
    screen->span_counts(ks::PairSpan{0, 1, pair_ct}, counts);
    benchmark::DoNotOptimize(counts.data());
  }
  set_pair_counter(state, pair_ct);
  state.SetLabel(data.label() + ", one thread");
}

// One pair over and over, its planes in L1: the kernel alone, without the
// tiles' reads from L2.
void BM_ScreenKernel(benchmark::State& state, const ks::KernelLevel* kernel) {
  const auto screen = kernel_screen(state, kernel);
  if (!screen) return;
  const ScreenData& data = screen_data();
  for (auto _ : state) benchmark::DoNotOptimize(screen->counts(0, 1));
  set_pair_counter(state, 1);
  state.SetLabel(data.label() + ", one pair");
}

// The score's tiles (screen/score_kinship.hpp) with the score kernels of
// level: first_ct first records against every record of screen_data(), as
// a unit of row order takes them (32 rows) or as one row's wanted pairs do
// (1 row); pairs per second per core.
void BM_ScoreTile(benchmark::State& state, const ks::KernelLevel* level, int64_t first_ct) {
  const auto screen = kernel_screen(state, level);
  if (!screen) return;
  const ScreenData& data = screen_data();
  const ks::ScoreKinship score(data.freqs(), *level);
  std::vector<std::span<const ks::screen_kernel::PlaneBlock>> firsts;
  std::vector<std::span<const ks::screen_kernel::PlaneBlock>> seconds;
  for (int64_t record_idx = 0; record_idx < first_ct; ++record_idx) firsts.push_back(screen->planes(record_idx));
  for (int64_t record_idx = 0; record_idx < data.store().record_ct(); ++record_idx)
    seconds.push_back(screen->planes(record_idx));
  ks::ScoreKinship::TileBuffers buffers;
  std::vector<ks::ScoreKinship::Estimate> estimates(firsts.size() * seconds.size());
  for (auto _ : state) {
    score.estimate_tile(firsts, seconds, buffers, estimates);
    benchmark::DoNotOptimize(estimates.data());
  }
  set_pair_counter(state, static_cast<int64_t>(estimates.size()));
  state.SetLabel(data.label() + ", " + std::to_string(first_ct) + " rows, one thread");
}

// What the pass with --min-kinship keeps, for the check of the summary.
std::set<std::pair<int64_t, int64_t>>& kept_pairs() {
  static std::set<std::pair<int64_t, int64_t>> kept;
  return kept;
}

class KeptSink final : public ks::PairSink {
 public:
  void consume(std::span<const ks::PairEstimate> pairs, std::string_view chunk) override {
    byte_ct += chunk.size();
    for (const ks::PairEstimate& pair : pairs) kept.insert({pair.first_idx, pair.second_idx});
  }
  std::set<std::pair<int64_t, int64_t>> kept;
  std::size_t byte_ct = 0;
};

// The fast engine, counting the pairs it estimates.
class CountingEngine final : public ks::PairEngine {
 public:
  CountingEngine(std::span<const double> freqs, std::atomic<int64_t>& count) : engine_(freqs), count_(count) {}
  ks::EmResult estimate(std::span<const uint64_t> first, std::span<const uint64_t> second) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    return engine_.estimate(first, second);
  }

 private:
  ks::FastPairEngine engine_;
  std::atomic<int64_t>& count_;
};

std::atomic<int64_t> estimated_ct{0};

ks::EngineFactory fast_engine(const ScreenData& data) {
  return [&data] { return std::make_unique<CountingEngine>(data.freqs(), estimated_ct); };
}

void BM_MinKinship(benchmark::State& state) {
  const ScreenData& data = scale_data();
  const int32_t thread_ct = ks::affinity_cpu_ct();
  KeptSink sink;
  ks::PairSink* const sinks[] = {&sink};
  for (auto _ : state) {
    sink.kept.clear();
    estimated_ct = 0;
    const ks::PairScreen screen(data.store(), data.freqs());
    ks::PairSelection selection;
    selection.min_kinship = kThreshold;
    selection.screen = &screen;
    ks::run_pairs(data.store(), fast_engine(data), thread_ct, selection, sinks);
  }
  kept_pairs() = sink.kept;
  state.counters["kept"] = static_cast<double>(sink.kept.size());
  state.counters["estimated"] = static_cast<double>(estimated_ct.load());
  set_pair_counter(state, ks::pair_ct_of(data.store().record_ct()));
  state.SetLabel(data.label() + ", " + std::to_string(thread_ct) + " threads, screen built in the loop");
}

// Every kSampleStride-th pair of the row order, and every pair within a
// family.
std::vector<ks::PairIndex> sampled_pairs(const ScreenData& data) {
  std::vector<ks::PairIndex> pairs;
  const int64_t record_ct = data.store().record_ct();
  for (int64_t rank = 0; rank < ks::pair_ct_of(record_ct); rank += kSampleStride) {
    pairs.push_back(ks::pair_at_rank(record_ct, rank));
  }
  return pairs;
}

std::vector<ks::PairIndex> family_pairs(const ScreenData& data) {
  std::vector<ks::PairIndex> pairs;
  for (const kin::sim::Family& family : data.sim().families) {
    for (int32_t a = 0; a < family.member_ct; ++a) {
      for (int32_t b = a + 1; b < family.member_ct; ++b) pairs.push_back({family.first_idx + a, family.first_idx + b});
    }
  }
  return pairs;
}

// EM pairs of a list at or above the threshold that the screened pass left
// out, in missed; returns the list's pairs at or above it.
int64_t check_list(const ScreenData& data, const std::vector<ks::PairIndex>& list, int64_t& missed) {
  KeptSink sink;
  ks::PairSink* const sinks[] = {&sink};
  ks::PairSelection selection;
  selection.list = list;
  selection.min_kinship = kThreshold;
  ks::run_pairs(data.store(), fast_engine(data), ks::affinity_cpu_ct(), selection, sinks);
  for (const auto& pair : sink.kept) missed += kept_pairs().count(pair) == 0 ? 1 : 0;
  return static_cast<int64_t>(sink.kept.size());
}

void BM_AllPairsSampled(benchmark::State& state) {
  const ScreenData& data = scale_data();
  const int32_t thread_ct = ks::affinity_cpu_ct();
  ks::PairSelection selection;
  selection.list = sampled_pairs(data);
  KeptSink sink;
  ks::PairSink* const sinks[] = {&sink};
  for (auto _ : state) ks::run_pairs(data.store(), fast_engine(data), thread_ct, selection, sinks);
  set_pair_counter(state, static_cast<int64_t>(selection.list->size()));
  state.SetLabel(data.label() + ", every " + std::to_string(kSampleStride) + "th pair, " + std::to_string(thread_ct) +
                 " threads");
}

// --min-kinship with and without the screen on every pair of one sample.
void BM_MissCheck(benchmark::State& state) {
  const ScreenData data(quick() ? 60 : 600, static_cast<int32_t>(state.range(0)));
  const int32_t thread_ct = ks::affinity_cpu_ct();
  KeptSink screened;
  KeptSink unscreened;
  double screened_seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const ks::PairScreen screen(data.store(), data.freqs());
    ks::PairSelection selection;
    selection.min_kinship = kThreshold;
    selection.screen = &screen;
    ks::PairSink* const with_screen[] = {&screened};
    ks::run_pairs(data.store(), fast_engine(data), thread_ct, selection, with_screen);
    screened_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    selection.screen = nullptr;
    ks::PairSink* const without[] = {&unscreened};
    ks::run_pairs(data.store(), fast_engine(data), thread_ct, selection, without);
  }
  int64_t missed = 0;
  for (const auto& pair : unscreened.kept) missed += screened.kept.count(pair) == 0 ? 1 : 0;
  state.counters["kept"] = static_cast<double>(unscreened.kept.size());
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["same_bytes"] = screened.byte_ct == unscreened.byte_ct && screened.kept == unscreened.kept ? 1 : 0;
  state.counters["screened_s"] = screened_seconds;
  state.SetLabel(data.label() + ", " + std::to_string(thread_ct) + " threads, screened then every pair");
}

// The screen kernel of every level that builds one of its own.
const bool kLevelsRegistered = [] {
  for (const ks::KernelLevel& level : ks::kernel_levels()) {
    if (level.screen_count == nullptr) continue;
    const std::string name(level.name);
    benchmark::RegisterBenchmark(("BM_Screen/" + name).c_str(), BM_Screen, &level)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ScreenKernel/" + name).c_str(), BM_ScreenKernel, &level);
  }
  for (const ks::KernelLevel& level : ks::kernel_levels()) {
    if (level.score_chunk == nullptr) continue;
    const std::string name(level.name);
    for (const int64_t first_ct : {int64_t{32}, int64_t{1}}) {
      benchmark::RegisterBenchmark(("BM_ScoreTile/" + name + "/rows:" + std::to_string(first_ct)).c_str(),
                                   BM_ScoreTile, &level, first_ct)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();
BENCHMARK(BM_MinKinship)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AllPairsSampled)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MissCheck)->Arg(quick() ? 1000 : 5000)->Arg(quick() ? 2000 : 20000)->ArgName("M")->UseRealTime()
    ->Unit(benchmark::kMillisecond)->Iterations(1);

double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 0 ? seconds : -1.0;
}

// The console table, then the figures the rates give.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto counter = run.counters.find("pairs");
      if (counter != run.counters.end()) rates_[run.benchmark_name()] = counter->second.value;
      if (run.benchmark_name().starts_with("BM_MinKinship")) min_kinship_seconds_ = run.GetAdjustedRealTime() / 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << std::fixed << std::setprecision(2);
    for (const ks::KernelLevel& level : ks::kernel_levels()) {
      const std::string kernel(level.name);
      const double rate = rate_of(std::string("BM_Screen/") + kernel);
      if (rate > 0) out << "screen, " << kernel << ": " << rate / 1e6 << " million pairs/s on one core\n";
      const double kernel_rate = rate_of(std::string("BM_ScreenKernel/") + kernel);
      if (kernel_rate > 0) out << "  its kernel alone, one pair in L1: " << kernel_rate / 1e6 << " million pairs/s\n";
    }
    const ScreenData& data = scale_data();
    const double sampled = rate_of("BM_AllPairsSampled/iterations:1/real_time");
    if (sampled <= 0 || min_kinship_seconds_ <= 0) return;
    const double all_seconds = static_cast<double>(ks::pair_ct_of(data.store().record_ct())) / sampled;
    int64_t missed = 0;
    const int64_t sampled_related = check_list(data, sampled_pairs(data), missed);
    const int64_t family_related = check_list(data, family_pairs(data), missed);
    out << data.label() << ", all CPUs: --min-kinship " << std::setprecision(4) << kThreshold << std::setprecision(2) << " "
        << min_kinship_seconds_
        << " s (" << kept_pairs().size() << " pairs kept), the EM over all pairs " << all_seconds
        << " s (from " << sampled << " pairs/s on the sample): " << all_seconds / min_kinship_seconds_ << "x\n";
    out << "pairs with EM kinship >= " << std::setprecision(4) << kThreshold << ": " << sampled_related << " of the sample, "
        << family_related << " within families; missing from the screened result: " << missed << "\n";
    if (!quick()) compare_with_plink(out, data);
  }

 private:
  void compare_with_plink(std::ostream& out, const ScreenData& data) {
    const char* build = std::getenv("KIN_BUILD_DIR");
    const std::string kinstate = std::string(build != nullptr ? build : "build") + "/kinstate/kinstate";
    const std::string threads = std::to_string(ks::affinity_cpu_ct());
    const std::string prefix = data.write_bfile();
    const std::string quiet = " >/dev/null 2>&1";
    const double ours = seconds_of(kinstate + " --bfile " + prefix + " --min-kinship 0.0442 --out " + prefix +
                                   ".kinstate" + quiet);
    out << "whole programs on " << prefix << ".bed, " << threads << " threads: kinstate --min-kinship 0.0442 "
        << ours << " s";
    double fastest = -1.0;
    if (access("/usr/bin/plink1.9", X_OK) == 0) {
      const double plink1 = seconds_of("/usr/bin/plink1.9 --bfile " + prefix + " --genome --min 0.0884 --threads " +
                                       threads + " --out " + prefix + ".p1" + quiet);
      out << ", plink1.9 --genome " << plink1 << " s";
      if (plink1 > 0) fastest = plink1;
    }
    if (access("/usr/bin/plink2", X_OK) == 0) {
      const double plink2 = seconds_of("/usr/bin/plink2 --bfile " + prefix +
                                       " --make-king-table --king-table-filter 0.0442 --threads " + threads +
                                       " --out " + prefix + ".p2" + quiet);
      out << ", plink2 --make-king-table " << plink2 << " s";
      if (plink2 > 0 && (fastest < 0 || plink2 < fastest)) fastest = plink2;
    }
    out << "\n";
    if (ours > 0 && fastest > 0) out << "kinstate / the faster PLINK: " << ours / fastest << "x\n";
  }

  double rate_of(const std::string& name) const {
    const auto found = rates_.find(name);
    return found == rates_.end() ? 0.0 : found->second;
  }

  std::map<std::string, double> rates_;
  double min_kinship_seconds_ = 0.0;
};

}  // namespace

int main(int argc, char** argv) { return kin::bench::run_with_reporter<SummaryReporter>(argc, argv); }
