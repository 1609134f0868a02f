#include "tools/science.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/error.hpp"
#include "common/text_scanner.hpp"
#include "kinstate/em/em_fast.hpp"
#include "kinstate/em/table_engine.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/records/bed_reader.hpp"
#include "kinstate/records/record_sink.hpp"
#include "kinstate/screen/screen.hpp"
#include "kinstate/screen/unrelated_set.hpp"
#include "kinstate/records/genotype_file.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/outputs/relatedness.hpp"

namespace kin::science {
namespace {

constexpr sim::Relationship kRelationships[] = {
    sim::Relationship::kParentOffspring, sim::Relationship::kFullSibs,  sim::Relationship::kHalfSibs,
    sim::Relationship::kFirstCousins,    sim::Relationship::kAvuncular, sim::Relationship::kGrandparent,
    sim::Relationship::kUnrelated,       sim::Relationship::kOther,
};
constexpr std::size_t kRelationshipCt = std::size(kRelationships);

constexpr InbreedingGroup kGroups[] = {InbreedingGroup::kNotInbred, InbreedingGroup::kFirstCousinChild,
                                       InbreedingGroup::kFullSibChild, InbreedingGroup::kOtherInbred};
constexpr std::size_t kGroupCt = std::size(kGroups);

// Removes the file when it goes out of scope, however the scope is left.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { std::remove(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// Running mean and spread of estimates, and the squared errors against two
// reference values, by Welford's update so that the spread of values close
// together keeps its digits.
struct Moments {
  int64_t count = 0;
  double mean = 0.0;
  double sum_sq_dev = 0.0;
  double reference_sum = 0.0;
  double sq_err_pedigree = 0.0;
  double sq_err_realized = 0.0;

  void add(double estimate, double pedigree, double realized) {
    ++count;
    const double delta = estimate - mean;
    mean += delta / static_cast<double>(count);
    sum_sq_dev += delta * (estimate - mean);
    reference_sum += pedigree;
    sq_err_pedigree += (estimate - pedigree) * (estimate - pedigree);
    sq_err_realized += (estimate - realized) * (estimate - realized);
  }
  Agreement agreement() const {
    const auto n = static_cast<double>(count);
    return {count,
            reference_sum / n,
            mean,
            count > 1 ? std::sqrt(sum_sq_dev / (n - 1.0)) : 0.0,
            std::sqrt(sq_err_pedigree / n),
            std::sqrt(sq_err_realized / n)};
  }
};

double realized_inbreeding(const sim::SimData& data, int32_t i) {
  const int32_t row = data.autozygous_row[static_cast<std::size_t>(i)];
  if (row < 0) return 0.0;
  const auto word_ct = static_cast<std::size_t>(data.autozygous_word_ct);
  int64_t autozygous_ct = 0;
  for (std::size_t word_idx = 0; word_idx < word_ct; ++word_idx)
    autozygous_ct +=
        std::popcount(data.autozygous_bits[static_cast<std::size_t>(row) * word_ct + word_idx]);
  return static_cast<double>(autozygous_ct) / static_cast<double>(data.marker_ct);
}

InbreedingGroup group_of(const sim::SimData& data, int32_t i) {
  const auto idx = static_cast<std::size_t>(i);
  if (data.inbreeding[idx] == 0.0) return InbreedingGroup::kNotInbred;
  switch (sim::relationship(data, data.father_idx[idx], data.mother_idx[idx])) {
    case sim::Relationship::kFirstCousins: return InbreedingGroup::kFirstCousinChild;
    case sim::Relationship::kFullSibs: return InbreedingGroup::kFullSibChild;
    default: return InbreedingGroup::kOtherInbred;
  }
}

void check_estimates(const sim::SimData& data, std::span<const Coefficients> estimates) {
  const int64_t n = data.individual_ct;
  if (static_cast<int64_t>(estimates.size()) != n * (n - 1) / 2) {
    throw Error("", 0,
                "expected one estimate per pair, " + std::to_string(n * (n - 1) / 2) + ", found " +
                    std::to_string(estimates.size()));
  }
}

}  // namespace

VariantMajorCodes variant_major_codes(const sim::SimData& data, std::vector<uint8_t>& bytes) {
  const auto n = static_cast<std::size_t>(data.individual_ct);
  const auto marker_ct = static_cast<std::size_t>(data.marker_ct);
  const std::size_t variant_bytes = (n + 3) / 4;
  bytes.assign(variant_bytes * marker_ct, 0);
  for (std::size_t m = 0; m < marker_ct; ++m) {
    for (std::size_t i = 0; i < n; ++i) {
      const int8_t genotype = data.genotypes[i * marker_ct + m];
      const uint8_t code = genotype < 0 ? kBedMissing : bed_code_of_copies(genotype);
      bytes[m * variant_bytes + i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
    }
  }
  return {bytes.data(), data.individual_ct, data.marker_ct};
}

kinstate::AlleleFreqs freqs_of(const sim::SimData& data, FreqSource source) {
  if (source == FreqSource::kFounders) {
    return {data.allele_freqs, std::vector<int64_t>(data.allele_freqs.size(), 0)};
  }
  std::vector<uint8_t> bytes;
  const VariantMajorCodes codes = variant_major_codes(data, bytes);
  kinstate::AlleleFreqs all = kinstate::count_allele_freqs(codes, {});
  if (source == FreqSource::kSample) return all;
  std::vector<uint8_t> chosen(static_cast<std::size_t>(data.individual_ct));
  if (source == FreqSource::kUnrelated) {
    // The store's files are unlinked from the start, so the system's
    // temporary directory needs no cleaning.
    std::error_code failure;
    const std::string temp = std::filesystem::temp_directory_path(failure).string();
    if (failure) throw Error("", 0, "no temporary directory: " + failure.message());
    kinstate::PackedStore store(temp, data.marker_ct);
    kinstate::RecordSink sink(store);
    kinstate::read_bed(codes, data.ids, sink);
    std::vector<double> counted_freqs(static_cast<std::size_t>(data.marker_ct));
    sink.finish(counted_freqs);
    const kinstate::PairScreen screen(store, counted_freqs);
    int64_t related_ct = 0;
    chosen = kinstate::unrelated_set(screen, kinstate::kThirdDegreeMinPhi,
                                     static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())),
                                     related_ct);
  } else {
    for (std::size_t i = 0; i < chosen.size(); ++i)
      chosen[i] = data.father_idx[i] == sim::kNoParent && data.mother_idx[i] == sim::kNoParent ? 1 : 0;
  }
  kinstate::AlleleFreqs counted = kinstate::count_allele_freqs(codes, chosen);
  for (std::size_t m = 0; m < counted.freqs.size(); ++m) {
    if (counted.allele_cts[m] > 0) continue;
    counted.freqs[m] = all.freqs[m];
    counted.allele_cts[m] = all.allele_cts[m];
  }
  return counted;
}

std::vector<kinstate::IndividualInbreeding> own_inbreeding(const sim::SimData& data, FreqSource source) {
  std::vector<uint8_t> bytes;
  return kinstate::individual_inbreeding(variant_major_codes(data, bytes), freqs_of(data, source));
}

int64_t pair_index(int32_t individual_ct, int32_t i, int32_t j) {
  const int64_t n = individual_ct;
  return int64_t{i} * n - int64_t{i} * (i + 1) / 2 + (j - i - 1);
}

double kinship_of(const Coefficients& d) { return kinstate::relatedness_of(d).phi; }
double first_inbreeding_of(const Coefficients& d) { return kinstate::relatedness_of(d).f1; }
double second_inbreeding_of(const Coefficients& d) { return kinstate::relatedness_of(d).f2; }

// The records are read out of the store into one block of memory, n times
// the packed word count, so that threads share them read-only. Each thread
// owns a FastEm and takes first individuals one at a time from a shared
// counter; later first individuals have fewer pairs, and taking them one by
// one keeps the threads busy to the end.
std::vector<EmResult> estimate_all_pair_results(const sim::SimData& data, const std::string& scratch_dir,
                                                int32_t thread_ct, EmMode mode, FreqSource freq_source,
                                                double genotype_error) {
  if (thread_ct < 1) throw Error("", 0, "expected 1 or more threads, found " + std::to_string(thread_ct));
  const int32_t n = data.individual_ct;
  const std::string genotype_path = scratch_dir + "/science_genotypes.txt";
  RemoveOnExit remove_genotypes(genotype_path);
  sim::write_genotype_file(data, genotype_path);

  TextScanner genotypes(genotype_path);
  if (!genotypes.is_open()) throw Error(genotype_path, 0, "cannot be opened for reading");
  kinstate::PackedStore store(scratch_dir, data.marker_ct);
  std::vector<double> freqs(static_cast<std::size_t>(data.marker_ct));
  kinstate::allele_freq(n, data.marker_ct, genotypes, freqs, store);
  // The counts the converged estimate draws from, as kinstate takes them.
  const kinstate::AlleleFreqs counted = freqs_of(data, freq_source);
  if (freq_source != FreqSource::kSample) freqs = counted.freqs;
  const bool draws = mode == EmMode::kConverged &&
                     (freq_source == FreqSource::kFounderCount || freq_source == FreqSource::kUnrelated) &&
                     kinstate::draws_from_counts(counted.allele_cts);

  const std::size_t word_ct = store.word_ct();
  std::vector<uint64_t> records(static_cast<std::size_t>(n) * word_ct);
  for (int32_t r = 0; r < n; ++r)
    store.read_record(r, std::span(records).subspan(static_cast<std::size_t>(r) * word_ct, word_ct));
  auto record = [&](int32_t r) {
    return std::span<const uint64_t>(records).subspan(static_cast<std::size_t>(r) * word_ct, word_ct);
  };

  std::vector<EmResult> estimates(static_cast<std::size_t>(int64_t{n} * (n - 1) / 2));
  std::shared_ptr<const kinstate::StateProbTable> error_table;
  if (genotype_error > 0.0 || draws) {
    error_table = std::make_shared<const kinstate::StateProbTable>(
        freqs, draws ? std::span<const int64_t>(counted.allele_cts) : std::span<const int64_t>(), genotype_error);
  }
  std::atomic<int32_t> next_first{0};
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(thread_ct));
  auto work = [&](std::size_t thread_idx) {
    try {
      std::unique_ptr<kinstate::PairEngine> engine;
      if (error_table) {
        engine = std::make_unique<kinstate::TablePairEngine>(error_table, mode);
      } else {
        engine = std::make_unique<kinstate::FastPairEngine>(freqs, kinstate::EmKernel::kAuto, mode);
      }
      for (int32_t i = next_first++; i < n - 1; i = next_first++) {
        for (int32_t j = i + 1; j < n; ++j)
          estimates[static_cast<std::size_t>(pair_index(n, i, j))] = engine->estimate(record(i), record(j));
      }
    } catch (...) {
      failures[thread_idx] = std::current_exception();
      next_first = n;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t thread_idx = 1; thread_idx < failures.size(); ++thread_idx) {
    // Fewer threads than asked for still cover every pair, since each takes
    // its work from the shared counter.
    try {
      threads.emplace_back(work, thread_idx);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return estimates;
}

int64_t add_genotype_errors(sim::SimData& data, double rate, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> genotype(0, 2);
  int64_t changed_ct = 0;
  for (int8_t& g : data.genotypes) {
    if (g < 0 || unit(random) >= rate) continue;
    const auto drawn = static_cast<int8_t>(genotype(random));
    changed_ct += drawn != g;
    g = drawn;
  }
  return changed_ct;
}

std::vector<Coefficients> estimate_all_pairs(const sim::SimData& data, const std::string& scratch_dir,
                                             int32_t thread_ct) {
  return coefficients_of(estimate_all_pair_results(data, scratch_dir, thread_ct, EmMode::kClassic));
}

std::vector<Coefficients> coefficients_of(std::span<const EmResult> results) {
  std::vector<Coefficients> coefficients;
  coefficients.reserve(results.size());
  for (const EmResult& result : results) coefficients.push_back(result.d);
  return coefficients;
}

std::vector<KinshipSummary> summarise_kinship(const sim::SimData& data,
                                              std::span<const Coefficients> estimates) {
  check_estimates(data, estimates);
  const int32_t n = data.individual_ct;
  std::array<Moments, kRelationshipCt> moments{};
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = i + 1; j < n; ++j) {
      const sim::Relationship relationship = sim::relationship(data, i, j);
      std::size_t class_idx = 0;
      while (kRelationships[class_idx] != relationship) ++class_idx;
      const Coefficients realized = sim::realized_states(data, i, j);
      moments[class_idx].add(kinship_of(estimates[static_cast<std::size_t>(pair_index(n, i, j))]),
                             sim::kinship(data, i, j), kinship_of(realized));
    }
  }
  std::vector<KinshipSummary> summaries;
  for (std::size_t class_idx = 0; class_idx < kRelationshipCt; ++class_idx) {
    if (moments[class_idx].count > 0)
      summaries.push_back({kRelationships[class_idx], moments[class_idx].agreement()});
  }
  return summaries;
}

std::string_view inbreeding_group_name(InbreedingGroup group) {
  switch (group) {
    case InbreedingGroup::kNotInbred: return "not inbred";
    case InbreedingGroup::kFirstCousinChild: return "child of first cousins";
    case InbreedingGroup::kFullSibChild: return "child of full sibs";
    case InbreedingGroup::kOtherInbred: return "other inbred";
  }
  return "other inbred";
}

std::vector<InbreedingSummary> summarise_inbreeding(const sim::SimData& data,
                                                    std::span<const Coefficients> estimates) {
  check_estimates(data, estimates);
  const int32_t n = data.individual_ct;
  std::array<Moments, kGroupCt> moments{};
  for (int32_t i = 0; i < n && n > 1; ++i) {
    double sum = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      if (j == i) continue;
      sum += i < j ? first_inbreeding_of(estimates[static_cast<std::size_t>(pair_index(n, i, j))])
                   : second_inbreeding_of(estimates[static_cast<std::size_t>(pair_index(n, j, i))]);
    }
    moments[static_cast<std::size_t>(group_of(data, i))].add(
        sum / (n - 1), data.inbreeding[static_cast<std::size_t>(i)], realized_inbreeding(data, i));
  }
  std::vector<InbreedingSummary> summaries;
  for (std::size_t group_idx = 0; group_idx < kGroupCt; ++group_idx) {
    if (moments[group_idx].count > 0)
      summaries.push_back({kGroups[group_idx], moments[group_idx].agreement()});
  }
  return summaries;
}

std::vector<InbreedingSummary> summarise_own_inbreeding(const sim::SimData& data,
                                                        std::span<const kinstate::IndividualInbreeding> own) {
  std::array<Moments, kGroupCt> moments{};
  for (int32_t i = 0; i < data.individual_ct; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    moments[static_cast<std::size_t>(group_of(data, i))].add(own[idx].f, data.inbreeding[idx],
                                                            realized_inbreeding(data, i));
  }
  std::vector<InbreedingSummary> summaries;
  for (std::size_t group_idx = 0; group_idx < kGroupCt; ++group_idx) {
    if (moments[group_idx].count > 0) summaries.push_back({kGroups[group_idx], moments[group_idx].agreement()});
  }
  return summaries;
}

RelationshipClass expected_class_of(sim::Relationship relationship) {
  switch (relationship) {
    case sim::Relationship::kParentOffspring: return RelationshipClass::kParentOffspring;
    case sim::Relationship::kFullSibs: return RelationshipClass::kFullSibs;
    case sim::Relationship::kHalfSibs:
    case sim::Relationship::kAvuncular:
    case sim::Relationship::kGrandparent: return RelationshipClass::kSecondDegree;
    case sim::Relationship::kFirstCousins: return RelationshipClass::kThirdDegree;
    case sim::Relationship::kUnrelated: return RelationshipClass::kUnrelated;
    case sim::Relationship::kOther: break;
  }
  return RelationshipClass::kUnknown;
}

RelationshipConfusion confuse_relationships(const sim::SimData& data, std::span<const Coefficients> estimates,
                                            FreqSource source) {
  check_estimates(data, estimates);
  const std::vector<kinstate::IndividualInbreeding> own = own_inbreeding(data, source);
  static_assert(kRelationshipCt == kSimRelationshipCt);
  const int32_t n = data.individual_ct;
  RelationshipConfusion confusion;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = i + 1; j < n; ++j) {
      const kinstate::Relatedness r =
          kinstate::relatedness_of(estimates[static_cast<std::size_t>(pair_index(n, i, j))]);
      const auto simulated = static_cast<std::size_t>(sim::relationship(data, i, j));
      const auto named = static_cast<std::size_t>(kinstate::relationship_class_of(r));
      ++confusion.named[simulated][named];
      const bool pedigree_inbred =
          data.inbreeding[static_cast<std::size_t>(i)] > 0.0 || data.inbreeding[static_cast<std::size_t>(j)] > 0.0;
      const bool flagged = kinstate::is_inbred(own[static_cast<std::size_t>(i)]) ||
                           kinstate::is_inbred(own[static_cast<std::size_t>(j)]);
      ++confusion.inbred[pedigree_inbred][flagged];
    }
  }
  return confusion;
}

}  // namespace kin::science
