// The EM kernels on one pedigree sample: FastEm with each kernel and the
// reference em_estimate, in time per informative marker per EM iteration
// ("marker_iter" counter, printed as a time by its inverse rate).
//
// The sample: 40 individuals (16 founders, their children, and grandchildren
// from first-cousin and full-sib matings), 20,000 unlinked markers, 1% missing,
// frequencies counted from the sample as the frequency pass does. With
// KIN_BENCH_QUICK=1, 2,000 markers. Two frequency sets: "counted" as they come
// (few distinct values, so FastEm merges markers), and "distinct", where each
// frequency between 0 and 1 is moved by a relative 1e-12 times its marker
// number, so that no two markers merge and the kernel sees one entry per
// marker.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "kinstate/em.hpp"
#include "kinstate/em_fast.hpp"
#include "kinstate/packed_genotypes.hpp"
#include "kinstate/state_prob.hpp"

namespace {

using kin::EmKernel;

enum class FreqSet { kCounted, kDistinct };

struct Sample {
  std::size_t marker_ct = 0;
  std::vector<std::vector<int32_t>> genotypes;  // -1 = missing
  std::vector<std::vector<uint64_t>> packed;
  std::vector<double> counted_freqs;
  std::vector<double> distinct_freqs;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;

  const std::vector<double>& freqs(FreqSet set) const {
    return set == FreqSet::kCounted ? counted_freqs : distinct_freqs;
  }
};

bool quick() {
  const char* value = std::getenv("KIN_BENCH_QUICK");
  return value != nullptr && std::string_view(value) == "1";
}

Sample make_sample() {
  Sample sample;
  sample.marker_ct = quick() ? 2000 : 20000;
  const std::size_t marker_ct = sample.marker_ct;
  struct Person {
    int mother;
    int father;
  };
  std::vector<Person> people(16, Person{-1, -1});
  for (int couple = 0; couple < 8; ++couple) {  // two children per founder couple: 16..31
    people.push_back({2 * couple, 2 * couple + 1});
    people.push_back({2 * couple, 2 * couple + 1});
  }
  for (int couple = 0; couple < 4; ++couple) {  // children of first cousins: 32..35
    people.push_back({16 + 4 * couple, 18 + 4 * couple + 1});
  }
  for (int couple = 0; couple < 4; ++couple) {  // children of full sibs: 36..39
    people.push_back({16 + 4 * couple, 16 + 4 * couple + 1});
  }

  std::mt19937_64 rng(20000);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<int>> alleles(people.size(), std::vector<int>(2 * marker_ct));
  for (std::size_t marker_idx = 0; marker_idx < marker_ct; ++marker_idx) {
    const double p = 0.05 + 0.9 * unit(rng);
    for (std::size_t person_idx = 0; person_idx < people.size(); ++person_idx) {
      for (std::size_t copy_idx = 0; copy_idx < 2; ++copy_idx) {
        const int parent = copy_idx == 0 ? people[person_idx].mother : people[person_idx].father;
        alleles[person_idx][2 * marker_idx + copy_idx] =
            parent < 0 ? (unit(rng) < p ? 1 : 0)
                       : alleles[static_cast<std::size_t>(parent)][2 * marker_idx + (unit(rng) < 0.5 ? 1 : 0)];
      }
    }
  }
  for (const auto& person_alleles : alleles) {
    std::vector<int32_t> record(marker_ct);
    std::vector<uint64_t> words(kin::packed_word_ct(marker_ct), 0);
    for (std::size_t marker_idx = 0; marker_idx < marker_ct; ++marker_idx) {
      const bool missing = unit(rng) < 0.01;
      record[marker_idx] = missing ? -1 : person_alleles[2 * marker_idx] + person_alleles[2 * marker_idx + 1];
      kin::packed_set(words, marker_idx, missing ? kin::kMissingCode : static_cast<uint32_t>(record[marker_idx]));
    }
    sample.genotypes.push_back(std::move(record));
    sample.packed.push_back(std::move(words));
  }
  for (std::size_t marker_idx = 0; marker_idx < marker_ct; ++marker_idx) {
    int32_t allele_sum = 0;
    int32_t denominator = 0;
    for (const auto& record : sample.genotypes) {
      if (record[marker_idx] < 0) continue;
      allele_sum += record[marker_idx];
      denominator += 2;
    }
    const double p = static_cast<double>(allele_sum) / static_cast<double>(denominator);
    sample.counted_freqs.push_back(p);
    const bool polymorphic = p > 0.0 && p < 1.0;
    sample.distinct_freqs.push_back(polymorphic ? p * (1.0 + 1e-12 * static_cast<double>(marker_idx + 1)) : p);
  }
  // Parent-offspring, full sibs, first cousins, unrelated, and pairs with an
  // inbred member.
  sample.pairs = {{0, 16}, {1, 17}, {16, 17}, {18, 19}, {16, 19}, {17, 21}, {0, 5},  {8, 30},
                  {32, 33}, {32, 16}, {36, 37}, {36, 16}, {36, 0}, {20, 38}, {3, 39}, {24, 34}};
  return sample;
}

const Sample& sample() {
  static const Sample value = make_sample();
  return value;
}

// Markers of a pair at which some state probability is not zero.
int64_t informative_ct(const std::array<std::vector<double>, kin::kStateCt>& vectors) {
  int64_t count = 0;
  for (std::size_t marker_idx = 0; marker_idx < vectors[0].size(); ++marker_idx) {
    bool any = false;
    for (const auto& vector : vectors) any = any || vector[marker_idx] != 0.0;
    count += any ? 1 : 0;
  }
  return count;
}

struct ReferenceInput {
  std::array<std::vector<double>, kin::kStateCt> vectors;
  int64_t informative_ct = 0;
  int32_t iteration_ct = 0;
};

std::vector<ReferenceInput> reference_inputs(FreqSet set) {
  const Sample& data = sample();
  const std::vector<double>& freqs = data.freqs(set);
  std::vector<ReferenceInput> inputs(data.pairs.size());
  for (std::size_t pair_idx = 0; pair_idx < data.pairs.size(); ++pair_idx) {
    const auto& first = data.genotypes[data.pairs[pair_idx].first];
    const auto& second = data.genotypes[data.pairs[pair_idx].second];
    ReferenceInput& input = inputs[pair_idx];
    kin::StateProbVectors spans;
    for (std::size_t k = 0; k < kin::kStateCt; ++k) {
      input.vectors[k].resize(data.marker_ct);
      for (std::size_t marker_idx = 0; marker_idx < data.marker_ct; ++marker_idx) {
        input.vectors[k][marker_idx] = kin::kStateProbFns[k](first[marker_idx], second[marker_idx], freqs[marker_idx]);
      }
      spans[k] = input.vectors[k];
    }
    input.informative_ct = informative_ct(input.vectors);
    input.iteration_ct = kin::em_estimate(static_cast<int32_t>(data.marker_ct), spans).iteration_ct;
  }
  return inputs;
}

const std::vector<ReferenceInput>& reference(FreqSet set) {
  static const std::vector<ReferenceInput> counted = reference_inputs(FreqSet::kCounted);
  static const std::vector<ReferenceInput> distinct = reference_inputs(FreqSet::kDistinct);
  return set == FreqSet::kCounted ? counted : distinct;
}

void set_marker_iter_counter(benchmark::State& state, FreqSet set) {
  int64_t marker_iter_ct = 0;
  for (const ReferenceInput& input : reference(set)) marker_iter_ct += input.informative_ct * input.iteration_ct;
  state.counters["marker_iter"] = benchmark::Counter(static_cast<double>(marker_iter_ct),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_FastEm(benchmark::State& state, EmKernel kernel, FreqSet set) {
  if (kernel == EmKernel::kAvx2 && !kin::avx2_kernel_available()) {
    state.SkipWithError("this CPU lacks AVX2 or FMA");
    return;
  }
  const Sample& data = sample();
  kin::FastEm engine(data.freqs(set), kernel);
  for (auto _ : state) {
    for (const auto& [first_idx, second_idx] : data.pairs) {
      benchmark::DoNotOptimize(engine.estimate(data.packed[first_idx], data.packed[second_idx]));
    }
  }
  set_marker_iter_counter(state, set);
}

// em_estimate alone, on state vectors filled before the timing.
void BM_Reference(benchmark::State& state, FreqSet set) {
  const Sample& data = sample();
  const std::vector<ReferenceInput>& inputs = reference(set);
  for (auto _ : state) {
    for (const ReferenceInput& input : inputs) {
      kin::StateProbVectors spans;
      for (std::size_t k = 0; k < kin::kStateCt; ++k) spans[k] = input.vectors[k];
      benchmark::DoNotOptimize(kin::em_estimate(static_cast<int32_t>(data.marker_ct), spans));
    }
  }
  set_marker_iter_counter(state, set);
}

BENCHMARK_CAPTURE(BM_FastEm, scalar_distinct, EmKernel::kScalar, FreqSet::kDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastEm, baseline_distinct, EmKernel::kBaseline, FreqSet::kDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastEm, avx2_distinct, EmKernel::kAvx2, FreqSet::kDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastEm, scalar_counted, EmKernel::kScalar, FreqSet::kCounted)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastEm, baseline_counted, EmKernel::kBaseline, FreqSet::kCounted)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastEm, avx2_counted, EmKernel::kAvx2, FreqSet::kCounted)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reference, distinct, FreqSet::kDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reference, counted, FreqSet::kCounted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
