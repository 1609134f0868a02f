#include "kinstate/run.hpp"

#include "kinstate/kernels/kernel_levels.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/huge_pages.hpp"
#include "common/option_main.hpp"
#include "common/process.hpp"
#include "common/run_log.hpp"
#include "common/text_scanner.hpp"
#include "common/genotypes/genotype_input.hpp"
#include "common/plink_fileset.hpp"
#include "kinstate/ancestry/ancestry_inbreeding.hpp"
#include "kinstate/ancestry/ancestry_pcs.hpp"
#include "kinstate/em/individual_freq_engine.hpp"
#include "kinstate/records/allele_freqs.hpp"
#include "kinstate/records/bed_reader.hpp"
#include "kinstate/records/inbreeding.hpp"
#include "kinstate/records/structure_check.hpp"
#include "kinstate/pairs/pair_list.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "kinstate/outputs/pair_outputs.hpp"
#include "kinstate/pairs/parallel_pairs.hpp"
#include "kinstate/pairs/progress.hpp"
#include "kinstate/records/record_sink.hpp"
#include "kinstate/outputs/relatedness.hpp"
#include "kinstate/run_memory.hpp"
#include "kinstate/screen/score_kinship.hpp"
#include "kinstate/screen/screen.hpp"
#include "kinstate/screen/unrelated_set.hpp"

namespace kin::kinstate {
namespace {

// The marker count of a store, checked against what the pair pass takes.
int32_t marker_count(int64_t variant_ct, const std::string& path) {
  if (variant_ct < 1) throw Error(path, 0, "holds no variants; at least one is needed");
  if (variant_ct > std::numeric_limits<int32_t>::max())
    throw Error(path, 0, "holds " + std::to_string(variant_ct) + " variants, more than 2147483647");
  return static_cast<int32_t>(variant_ct);
}

// Counts the pairs whose converged estimate stopped at the iteration cap.
class CapCountSink final : public PairSink {
 public:
  void consume(std::span<const PairEstimate> pairs, std::string_view /*chunk*/) override {
    for (const PairEstimate& pair : pairs) count += pair.em.iteration_ct >= kConvergedStepCap ? 1 : 0;
  }
  int64_t count = 0;
};

// Counts the pairs that reached the EM and those of them whose EM kinship
// fell below the threshold (a NaN kinship among them).
class EmTallySink final : public PairSink {
 public:
  explicit EmTallySink(double min_kinship) : min_kinship_(min_kinship) {}
  bool takes_every_estimate() const override { return true; }
  void consume(std::span<const PairEstimate> pairs, std::string_view /*chunk*/) override {
    estimated_ct += static_cast<int64_t>(pairs.size());
    for (const PairEstimate& pair : pairs) below_ct += kinship_of(pair.em.d) >= min_kinship_ ? 0 : 1;
  }
  int64_t estimated_ct = 0;
  int64_t below_ct = 0;

 private:
  double min_kinship_;
};

// Opens path for a result; header goes first unless the run is a later piece
// of --parallel.
void open_result(const std::string& path, std::string_view header, const RunOptions& options, OutputFile& result) {
  if (!result.open(path, OutputFile::Route::kUnnamedWherePossible, compression_by_name(path)))
    throw Error(path, 0, std::string("cannot write the result file: ") + std::strerror(errno));
  if (options.piece_number == 1) result.write(header);
}

// The pair list of --pairs, opened; null when every pair is wanted.
std::unique_ptr<TextScanner> open_pair_list(const std::string& path) {
  if (path.empty()) return nullptr;
  auto file = std::make_unique<TextScanner>(path, Decompression::kDetect);
  if (!file->is_open()) throw Error(path, 0, std::string("cannot open the pair list: ") + std::strerror(errno));
  return file;
}

// The pairs (those of pair_file, when there is one), the piece and the
// threshold that the options ask for.
PairSelection selection_of(const RunOptions& options, TextScanner* pair_file,
                           std::span<const std::string> identifiers) {
  PairSelection selection;
  if (pair_file != nullptr) selection.list = read_pair_list(*pair_file, identifiers);
  selection.piece_number = options.piece_number;
  selection.piece_ct = options.piece_ct;
  selection.min_kinship = options.min_kinship;
  return selection;
}

void write_screen_table(const PackedStore& store, const PairScreen& screen, const PairSelection& selection,
                        int32_t thread_ct, OutputFile& table) {
  ProgressLine progress(selected_pair_ct(store, selection), !table.shares_file_with(STDERR_FILENO));
  run_screen_table(
      store, screen, thread_ct, selection, [&table](std::string_view chunk) { table.write(chunk); },
      [&progress](int64_t done) { progress.update(done); });
  progress.clear();
}

// The sites of the input that pass its filters, held as .bed codes in
// memory, since the transposition into individual records needs them all;
// codes points into bytes.
struct SiteCodes {
  std::vector<uint8_t, HugePageAllocator<uint8_t>> bytes;
  VariantMajorCodes codes;
};

void read_site_codes(GenotypeInput& input, SiteCodes& sites, std::vector<BimVariant>* variants) {
  const auto sample_ct = static_cast<int64_t>(input.samples().size());
  const std::size_t variant_bytes = static_cast<std::size_t>((sample_ct + 3) / 4);
  if (const std::optional<int64_t> site_ct = input.known_site_ct())
    sites.bytes.reserve(static_cast<std::size_t>(*site_ct) * variant_bytes);
  int64_t site_ct = 0;
  for (Site site; input.next(site); ++site_ct) {
    try {
      sites.bytes.insert(sites.bytes.end(), site.codes.begin(), site.codes.end());
      if (variants != nullptr)
        variants->push_back({std::string(site.info.id), std::string(site.info.a1), std::string(site.info.a2)});
    } catch (const std::bad_alloc&) {
      throw_out_of_memory("the genotypes of " + std::to_string(sample_ct) + " samples at " +
                              std::to_string(site_ct + 1) + " sites of " + printable_path(input.sites_path()),
                          2 * sites.bytes.size() + site.codes.size());
    }
  }
  sites.codes = {sites.bytes.data(), sample_ct, site_ct};
}

// Every output against every input and against the other outputs, before
// anything is read or opened.
void check_files_apart(const RunOptions& options) {
  if (!options.grm.empty()) check_output_prefix("--grm", options.grm);
  if (!options.grm_sparse.empty()) check_output_prefix("--grm-sparse", options.grm_sparse);
  std::vector<NamedInput> inputs = genotype_inputs(options.genotypes);
  inputs.push_back({options.pairs, "pair list"});
  std::vector<NamedInput> outputs = {{options.out, "result file"}, {options.kin0, "relatedness table"}};
  if (!options.grm.empty()) {
    for (const char* part : {".grm.bin", ".grm.N.bin", ".grm.id"}) outputs.push_back({options.grm + part, "GRM file"});
  }
  if (!options.grm_sparse.empty()) {
    outputs.push_back({options.grm_sparse + ".grm.sp", "sparse GRM file"});
    // The same prefix as --grm shares its .grm.id.
    if (options.grm_sparse != options.grm) outputs.push_back({options.grm_sparse + ".grm.id", "GRM file"});
  }
  outputs.push_back({options.kinship_matrix, "kinship matrix file"});
  outputs.push_back({options.screen_out, "screen table"});
  outputs.push_back({log_path_for(options.out.empty() ? options.screen_out : options.out), "run's log"});
  check_outputs_apart(outputs, inputs);
}

// The outputs of a run with their roles, for the log.
void log_outputs(const RunOptions& options, RunLog& log) {
  const std::pair<const std::string*, const char*> named[] = {
      {&options.out, "result"},
      {&options.kin0, "relatedness table"},
      {&options.kinship_matrix, "kinship matrix"},
      {&options.screen_out, "screen table"},
  };
  for (const auto& [path, role] : named)
    if (!path->empty()) log.line(RunLog::kOutputs, printable_path(*path) + " (" + role + ")");
  if (!options.grm.empty())
    log.line(RunLog::kOutputs, printable_path(options.grm) + ".grm.bin, .grm.N.bin, .grm.id (GRM)");
  if (!options.grm_sparse.empty())
    log.line(RunLog::kOutputs, printable_path(options.grm_sparse) + ".grm.sp, .grm.id (sparse GRM)");
}

// A matrix's diagonal holds 1 + F, F a mean over the individual's pairs, so
// a sample of one has none.
void check_matrix_sample(const RunOptions& options, std::size_t individual_ct) {
  if (individual_ct >= 2 || (options.grm.empty() && options.kinship_matrix.empty() && options.grm_sparse.empty())) {
    return;
  }
  const char* option = !options.grm.empty() ? "--grm" : !options.kinship_matrix.empty() ? "--kinship-matrix" : "--grm-sparse";
  throw Error("", 0,
              std::string(option) + " needs at least two individuals, found " +
                  std::to_string(individual_ct) +
                  ": the matrix's diagonal holds 1 + F, and F is a mean over an individual's pairs");
}

std::string summary_of(const RunOptions& options, int64_t selected_ct, const RelationshipTally& tally,
                       double seconds) {
  std::string text;
  if (options.out.empty()) {
    text = std::to_string(selected_ct) + " pairs screened";
  } else if (tally.pair_ct() == selected_ct) {
    text = std::to_string(selected_ct) + " pairs estimated";
  } else {
    text = std::to_string(tally.pair_ct()) + " of " + std::to_string(selected_ct) + " pairs kept";
  }
  if (!options.out.empty()) text += "; " + tally.describe();
  return text + "; " + format_duration(seconds);
}

// A count over the samples of use, with the count over everyone where none
// of them is typed.
AlleleFreqs count_or_all(const VariantMajorCodes& codes, std::span<const uint8_t> use, const AlleleFreqs& all,
                         int32_t thread_ct) {
  AlleleFreqs counted = count_allele_freqs(codes, use, thread_ct);
  for (std::size_t variant_idx = 0; variant_idx < counted.freqs.size(); ++variant_idx) {
    if (counted.allele_cts[variant_idx] > 0) continue;
    counted.freqs[variant_idx] = all.freqs[variant_idx];
    counted.allele_cts[variant_idx] = all.allele_cts[variant_idx];
  }
  return counted;
}

// The allele frequencies the options ask for: read from --read-freq (the
// variants it lacks are left out of codes, which then points into
// kept_bytes), the founders' (by default when the .fam names parents), or
// every individual's. wants_unrelated: the count is to be made again over an
// unrelated set, once the screen has found one (the default without parents).
AlleleFreqs option_freqs(const RunOptions& options, const GenotypeInput& input, std::span<const BimVariant> variants,
                         const NoteFn& note, const VariantMajorCodes*& codes, std::vector<uint8_t>& kept_bytes,
                         VariantMajorCodes& kept_codes, bool& wants_unrelated,
                         std::vector<uint8_t>& unrelated_mask, int32_t thread_ct) {
  wants_unrelated = false;
  if (!options.read_freq.empty()) {
    const std::string& bim = input.sites_path();
    const std::vector<double> read = read_freq_file(options.read_freq, variants);
    std::vector<uint8_t> keep(read.size(), 0);
    AlleleFreqs freqs;
    for (std::size_t variant_idx = 0; variant_idx < read.size(); ++variant_idx) {
      if (std::isnan(read[variant_idx])) continue;
      keep[variant_idx] = 1;
      freqs.freqs.push_back(read[variant_idx]);
    }
    freqs.allele_cts.assign(freqs.freqs.size(), 0);
    const std::size_t missing_ct = read.size() - freqs.freqs.size();
    if (missing_ct == read.size())
      throw Error(options.read_freq, 0, "holds none of the " + std::to_string(read.size()) + " variants of " + bim);
    if (missing_ct > 0) {
      kept_codes = keep_variants(*codes, keep, kept_bytes);
      codes = &kept_codes;
      note(std::to_string(missing_ct) + " of the " + std::to_string(read.size()) + " variants of " + bim +
           " are not in " + options.read_freq + " and are left out");
    }
    return freqs;
  }
  AlleleFreqs all = count_allele_freqs(*codes, {}, thread_ct);
  if (options.freq_from == FreqFrom::kAll) return all;
  if (options.freq_from == FreqFrom::kUnrelated) {
    wants_unrelated = true;
    return all;
  }
  int64_t founder_ct = 0;
  const std::vector<uint8_t> founders = founder_mask(input.samples(), founder_ct);
  const int64_t sample_ct = codes->sample_ct;
  if (founder_ct == sample_ct || founder_ct == 0) {
    wants_unrelated = options.freq_from == FreqFrom::kDefault;
    return all;
  }
  note("allele frequencies from the " + std::to_string(founder_ct) + " founders of " + input.samples_path() +
       " (individuals without parents in it); --freq-from all counts all " + std::to_string(sample_ct));
  unrelated_mask = founders;
  return count_or_all(*codes, founders, all, thread_ct);
}

// The screen's bit planes of store: 64 bytes per 128 markers per record.
double screen_bytes(const PackedStore& store) {
  return static_cast<double>(store.record_ct()) * static_cast<double>((store.marker_ct() + 127) / 128) * 64.0;
}

bool fits_half_the_memory(double bytes) {
  const long page_ct = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  return page_ct <= 0 || page_size <= 0 || bytes <= 0.5 * static_cast<double>(page_ct) * static_cast<double>(page_size);
}

// Frequencies of one population overstate the kinship of individuals who
// share an ancestry; the estimates are left as they are, with a warning.
void warn_of_structure(const StructureCheck& check, const NoteFn& note) {
  if (!check.structured) return;
  std::string eigenvalue;
  std::string edge;
  append_fixed6(eigenvalue, check.top_eigenvalue);
  append_fixed6(edge, check.null_edge);
  note("warning: the genotypes show population structure: the first principal component of " +
       std::to_string(check.individual_ct) + " unrelated individuals at " + std::to_string(check.marker_ct) +
       " markers has the eigenvalue " + eigenvalue + ", well above the " + edge +
       " that one population gives; PHI, F1, F2 and the relationships assume one population and come out too "
       "high for individuals of the same ancestry (KINSHIP, KING-robust, does not); --ancestry-pcs K gives each "
       "individual frequencies of its own ancestry");
}

// check_structure of codes on thread_ct threads, begun on a thread of its own
// when beside is set (else run at once on this one); result() waits for it
// and rethrows what it threw.
class StructureCheckBeside {
 public:
  StructureCheckBeside(const VariantMajorCodes& codes, std::span<const double> freqs, std::span<const uint8_t> use,
                       int32_t thread_ct, bool beside) {
    auto run = [this, &codes, freqs, use, thread_ct] {
      try {
        check_ = check_structure(codes, freqs, use, thread_ct);
      } catch (...) {
        failure_ = std::current_exception();
      }
    };
    if (beside) {
      thread_ = std::jthread(run);
    } else {
      run();
    }
  }
  const StructureCheck& result() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return check_;
  }

 private:
  StructureCheck check_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last, so that it is joined before the rest goes
};

// What the ancestry components are: their number, the individuals and markers
// they come from, and their eigenvalues (the fit set's GRM's).
std::string describe_ancestry(const AncestryModel& model) {
  std::string text = "each individual's allele frequencies from " + std::to_string(model.pc_ct()) +
                     (model.pc_ct() == 1 ? " ancestry component" : " ancestry components") + " of " +
                     std::to_string(model.fit_samples().size()) + " individuals at " +
                     std::to_string(model.component_marker_ct()) + " markers (eigenvalues";
  for (const double eigenvalue : model.eigenvalues()) {
    text += ' ';
    append_fixed6(text, eigenvalue);
  }
  return text + ")";
}

// How far an individual's inbreeding with the frequencies of the unrelated
// set may exceed the screen's with those of everyone for the candidates of
// the set's pass to cover the selection, for record_ct individuals. The two
// differ mostly by the count's n / (n - 1) and the smaller set's lower
// 2p(1 - p): the largest excess on simulated families was 1.4 / n to 1.6 / n
// at 50 to 2,000 individuals (0.0008 at 2,000; 0.0027 at 600; 0.0125 at
// 120), so 3 / n + 0.002 leaves room for the frequencies' sampling. A record
// beyond it sends the run to the pass over every pair. Wider costs
// candidates: at 2,000 individuals a margin of 0.01 gave 43,000 of them,
// 0.003 gave 5,300, where the selection keeps 4,432.
double candidate_inbreeding_margin(int64_t record_ct) {
  return 0.002 + 3.0 / static_cast<double>(std::max<int64_t>(record_ct, 1));
}

// Whether each record's inbreeding now in the screen is within the bound
// the candidates were gathered with.
bool within_bounds(const PairScreen& screen, std::span<const double> upper_inbreeding) {
  for (int64_t record_idx = 0; record_idx < screen.record_ct(); ++record_idx) {
    if (screen.inbreeding(record_idx) > upper_inbreeding[static_cast<std::size_t>(record_idx)]) return false;
  }
  return true;
}

}  // namespace

int64_t write_pair_rows(const PackedStore& store, std::span<const double> freqs, const PairPass& pass,
                        OutputFile& result, std::span<PairSink* const> other_sinks) {
  ProgressLine progress(selected_pair_ct(store, pass.selection), !result.shares_file_with(STDERR_FILENO));
  ClassicResultSink rows([&result](std::string_view chunk) { result.write(chunk); });
  CapCountSink capped;
  std::vector<PairSink*> sinks = {&rows};
  if (pass.mode == EmMode::kConverged) sinks.push_back(&capped);
  sinks.insert(sinks.end(), other_sinks.begin(), other_sinks.end());
  const EmKernel kernel = pass.kernel;
  const EmMode mode = pass.mode;
  const bool with_loglik = pass.with_loglik;
  std::shared_ptr<const StateProbTable> state_table;
  std::shared_ptr<const FastEmTables> em_tables;
  const std::shared_ptr<const IndividualFreqs>& individual_freqs = pass.individual_freqs;
  if (pass.genotype_error > 0.0 || !pass.allele_cts.empty()) {
    state_table = std::make_shared<const StateProbTable>(freqs, pass.allele_cts, pass.genotype_error);
  } else if (!individual_freqs) {
    em_tables = std::make_shared<const FastEmTables>(freqs);
  }
  run_pairs(
      store,
      [kernel, mode, with_loglik, &state_table, &em_tables, &individual_freqs]() -> std::unique_ptr<PairEngine> {
        std::unique_ptr<PairEngine> engine;
        if (individual_freqs) {
          engine = std::make_unique<IndividualFreqPairEngine>(individual_freqs, mode);
        } else if (state_table) {
          engine = std::make_unique<TablePairEngine>(state_table, mode);
        } else {
          engine = std::make_unique<FastPairEngine>(em_tables, kernel, mode);
        }
        engine->set_loglik_wanted(with_loglik);
        return engine;
      },
      pass.thread_ct, pass.selection, sinks,
      [&progress](int64_t done) { progress.update(done); });
  progress.clear();
  return capped.count;
}

void run_option_form(const RunOptions& options, OutputFile& result, RunLog& log, const NoteFn& note) {
  // For tests and measurements, as in the positional form: one EM kernel by
  // name; checked before any file is read.
  const EmKernel kernel = em_kernel_from_environment(std::getenv("KIN_EM_KERNEL"));
  check_files_apart(options);
  const int32_t thread_ct = options.thread_ct > 0 ? threads_within_cpus(options.thread_ct, note) : affinity_cpu_ct();
  // Every output is prepared, and the pair list opened, before an input is
  // read: a path that cannot be written stops the run at once, not after a
  // VCF of gigabytes has been read.
  OutputFile table;
  if (!options.out.empty()) open_result(options.out, kResultHeader, options, result);
  if (!options.screen_out.empty()) open_result(options.screen_out, kScreenHeader, options, table);
  PairOutputs outputs(output_request_of(options), options.piece_number == 1);
  log.open_beside(options.out.empty() ? table : result);
  const std::unique_ptr<TextScanner> pair_file = open_pair_list(options.pairs);
  log_outputs(options, log);

  // Only autosomes enter the estimate unless --chr or --autosome choose.
  GenotypeInput input(options.genotypes, ChromosomeDefault::kAutosomes, ReadSettings{thread_ct});
  bool joined = false;
  const std::vector<std::string> identifiers = record_identifiers(input.samples(), joined);
  if (joined) note("IIDs repeat in " + input.samples_path() + "; the rows name individuals FID_IID");
  check_matrix_sample(options, identifiers.size());
  // The pair list is checked against the samples before any site is read.
  PairPass pass{thread_ct, kernel, options.em_mode, selection_of(options, pair_file.get(), identifiers),
                options.genotype_error, nullptr, {}};
  // Only the relatedness table's LOGLIK column takes the log-likelihood.
  pass.with_loglik = output_request_of(options).with_loglik && !options.kin0.empty();
  // What the run will hold, known before the genotypes are read (where the
  // input says how many sites pass; a VCF's are counted as they are read).
  if (const std::optional<int64_t> site_ct = input.known_site_ct()) {
    const bool screens = !options.screen_out.empty() || !options.kin0.empty() ||
                         (options.min_kinship && !options.no_screen);
    const RunShape shape{static_cast<int64_t>(identifiers.size()), *site_ct, thread_ct, screens, false};
    const RunMemory memory = estimate_run_memory(shape);
    const int64_t physical_bytes = physical_memory_bytes();
    if (options.summary) note(describe_run_memory(shape, memory, physical_bytes));
    if (physical_bytes > 0 && memory.total > physical_bytes) {
      throw Error("", 0,
                  "the run needs more memory than this machine has: " +
                      describe_run_memory(shape, memory, physical_bytes) +
                      " (fewer --threads, or --parallel pieces of the pairs on several machines)");
    }
  }
  // The kept sites' codes stay in memory: the frequencies, the unrelated set
  // and each individual's inbreeding are counted over them.
  SiteCodes sites;
  std::vector<BimVariant> variants;
  read_site_codes(input, sites, options.read_freq.empty() ? nullptr : &variants);
  for (const std::string& line : input.notes()) note(line);
  const VariantMajorCodes* codes = &sites.codes;
  std::vector<uint8_t> kept_bytes;
  VariantMajorCodes kept_codes;
  bool wants_unrelated = false;
  std::vector<uint8_t> unrelated;  // founders or the screen's unrelated set, when the frequencies come from one
  AlleleFreqs allele_freqs =
      option_freqs(options, input, variants, note, codes, kept_bytes, kept_codes, wants_unrelated, unrelated,
                   thread_ct);
  // The check for structure runs on threads of its own beside the work that
  // follows (the store is built on one thread), from the frequencies and the
  // individuals of the count: here when they are final, else once the
  // unrelated set is known. It is waited for before the pair pass.
  std::optional<StructureCheckBeside> structure;
  const auto start_structure_check = [&] {
    const int32_t check_ct = std::clamp(thread_ct - 1, 1, kStructureMaxThreads);
    structure.emplace(*codes, allele_freqs.freqs, unrelated, check_ct, thread_ct > 1);
  };
  if (options.ancestry_pc_ct == 0 && !wants_unrelated && !unrelated.empty()) start_structure_check();
  PackedStore store((options.out.empty() ? table : result).scratch_directory(),
                    marker_count(codes->variant_ct, input.sites_path()));
  {
    RecordSink sink(store);
    read_bed(*codes, identifiers, sink);
    std::vector<double> counted(static_cast<std::size_t>(store.marker_ct()));
    sink.finish(counted);
  }
  std::vector<double> freqs;
  const FilterCounts& counts = input.counts();
  log.line(RunLog::kInputs, printable_path(input.samples_path()) + ", " + printable_path(input.sites_path()) + ": " +
                                std::to_string(counts.sample_ct_read) + " samples, " +
                                std::to_string(counts.variant_ct_read) + " variants read; " +
                                std::to_string(counts.sample_ct) + " samples and " +
                                std::to_string(store.marker_ct()) + " variants used");
  if (pair_file) log.line(RunLog::kInputs, printable_path(options.pairs) + " (pair list)");
  log.line(RunLog::kRun, "threads: " + std::to_string(thread_ct) + " of " + std::to_string(affinity_cpu_ct()) +
                             " CPUs available");
  log.line(RunLog::kRun, "kernels: " + describe(kernel_names(kernel)) + "; EM " +
                             (options.em_mode == EmMode::kConverged ? "converged" : "classic") + " mode");

  std::unique_ptr<PairScreen> screen;
  const bool screen_wanted =
      !options.screen_out.empty() || !options.kin0.empty() || (options.min_kinship && !options.no_screen);
  if (wants_unrelated && !screen_wanted && !fits_half_the_memory(screen_bytes(store))) {
    // The set would cost more memory than the rest of the run; the count
    // over everyone is what the positional form makes.
    note("the unrelated set for the allele frequencies needs the screen's " +
         std::to_string(static_cast<int64_t>(screen_bytes(store) / 1048576.0)) +
         " MB, more than half the machine's memory; frequencies from every individual");
    wants_unrelated = false;
  }
  std::vector<double> upper_inbreeding;  // with candidates: the bounds they were gathered with
  std::vector<PairIndex> candidates;
  if (wants_unrelated) {
    // KING-robust's kinship takes no frequency, so the set does not depend on
    // the frequencies the screen was built with.
    screen = std::make_unique<PairScreen>(store, allele_freqs.freqs, ScreenKernel::kAuto, thread_ct);
    int64_t related_ct = 0;
    if (options.min_kinship && !options.no_screen && !options.out.empty() && !pair_file &&
        !output_request_of(options).wants_matrix()) {
      // The --min-kinship selection's candidates come out of the same pass,
      // with the inbreeding of the frequencies to come bounded by that of
      // these (screen.cpp) plus a margin; checked once it is known.
      upper_inbreeding.resize(static_cast<std::size_t>(store.record_ct()));
      const double margin = candidate_inbreeding_margin(store.record_ct());
      for (int64_t record_idx = 0; record_idx < store.record_ct(); ++record_idx) {
        upper_inbreeding[static_cast<std::size_t>(record_idx)] = std::min(1.0, screen->inbreeding(record_idx) + margin);
      }
      const PieceRange range = piece_range(pair_ct_of(store.record_ct()), options.piece_number, options.piece_ct);
      const CandidateRequest request{*options.min_kinship, range.begin, range.end, upper_inbreeding};
      unrelated = unrelated_set(*screen, kThirdDegreeMinPhi, thread_ct, request, related_ct, candidates);
    } else {
      unrelated = unrelated_set(*screen, kThirdDegreeMinPhi, thread_ct, related_ct);
    }
    const auto kept_ct = static_cast<int64_t>(std::count(unrelated.begin(), unrelated.end(), uint8_t{1}));
    if (kept_ct < codes->sample_ct) {
      allele_freqs = count_or_all(*codes, unrelated, allele_freqs, thread_ct);
      note("allele frequencies from " + std::to_string(kept_ct) + " of the " + std::to_string(codes->sample_ct) +
           " individuals, no two of them related by the screen (KING-robust kinship of " +
           std::to_string(related_ct) + (related_ct == 1 ? " pair" : " pairs") +
           " 0.0442 or more); --freq-from all counts all");
    }
  }
  freqs = allele_freqs.freqs;
  // Founders' genes are distinct, and so, nearly, are an unrelated set's: a
  // pair's lineages are draws without replacement from them. A count over
  // everyone holds copies of the same genes, so it keeps the powers of the
  // frequency.
  if (options.em_mode == EmMode::kConverged && options.ancestry_pc_ct == 0 && !unrelated.empty() &&
      draws_from_counts(allele_freqs.allele_cts)) {
    pass.allele_cts = allele_freqs.allele_cts;
    log.line(RunLog::kRun, "EM: each pair's genes drawn without replacement from the alleles its frequencies were "
                           "counted from (at most " + std::to_string(*std::max_element(allele_freqs.allele_cts.begin(),
                                                                                      allele_freqs.allele_cts.end())) +
                               ")");
  }
  std::shared_ptr<const AncestryModel> ancestry;
  if (options.ancestry_pc_ct > 0) {
    // The components come from the individuals the frequencies would be
    // counted over: the founders, the unrelated set, or everyone.
    ancestry = std::make_shared<const AncestryModel>(fit_ancestry(*codes, unrelated, options.ancestry_pc_ct, thread_ct));
    pass.individual_freqs = ancestry;
    const std::string line = describe_ancestry(*ancestry);
    note(line);
    log.line(RunLog::kRun, line);
  }
  if (!structure && options.ancestry_pc_ct == 0 && !unrelated.empty()) start_structure_check();

  // The tables name each individual by FID and IID: the .fam's, or "0" and
  // the sample name as PLINK 2 does for a VCF.
  std::vector<FamSample> table_samples(input.samples().begin(), input.samples().end());
  for (FamSample& sample : table_samples) {
    if (sample.fid.empty()) sample.fid = "0";
  }
  const std::vector<IndividualInbreeding> inbreeding = ancestry ? individual_inbreeding(*codes, *ancestry, thread_ct)
                                                                : individual_inbreeding(store, allele_freqs, thread_ct);
  std::vector<uint8_t> inbred(inbreeding.size());
  std::vector<double> own_f(inbreeding.size());
  for (std::size_t idx = 0; idx < inbreeding.size(); ++idx) {
    inbred[idx] = is_inbred(inbreeding[idx]) ? 1 : 0;
    own_f[idx] = inbreeding[idx].f;
  }

  if (screen_wanted) {
    if (!screen) screen = std::make_unique<PairScreen>(store, freqs, ScreenKernel::kAuto, thread_ct);
    screen->set_inbreeding(own_f);
    screen->set_names(table_samples);
  } else {
    screen.reset();
  }
  if (structure) warn_of_structure(structure->result(), note);
  if (!options.screen_out.empty()) write_screen_table(store, *screen, pass.selection, thread_ct, table);
  RelationshipTally tally;
  if (!options.out.empty()) {
    if (!options.no_screen) pass.selection.screen = screen.get();
    if (pass.selection.screen != nullptr && !upper_inbreeding.empty() &&
        within_bounds(*screen, upper_inbreeding)) {
      pass.selection.prescreened = &candidates;
    }
    std::vector<PairSink*> sinks =
        outputs.sinks(store.record_ct(), Kin0Context{table_samples, inbred, screen.get()}, own_f);
    sinks.push_back(&tally);
    std::optional<EmTallySink> em_tally;
    if (options.summary && options.min_kinship) sinks.push_back(&em_tally.emplace(*options.min_kinship));
    if (pass.selection.screen != nullptr && options.min_kinship) {
      pass.selection.screened_out = outputs.screened_out_sink(*screen);
    }
    // The score's stage where its frequencies are the EM's own and the EM
    // reaches its maximum; its margin was measured against that maximum
    // (and against the draws' where the EM draws without replacement). Not
    // for a matrix, whose entries of the pairs the screen lets through are
    // the EM's.
    std::optional<ScoreKinship> score;
    if (pass.selection.screen != nullptr && options.min_kinship && pass.mode == EmMode::kConverged &&
        !pass.individual_freqs && pass.genotype_error == 0.0 && pass.selection.screened_out == nullptr) {
      pass.selection.score = pass.allele_cts.empty() ? &score.emplace(freqs) : &score.emplace(freqs, pass.allele_cts);
    }
    const int64_t capped_ct = write_pair_rows(store, freqs, pass, result, sinks);
    if (capped_ct > 0) {
      note(std::to_string(capped_ct) + " of " + std::to_string(selected_pair_ct(store, pass.selection)) +
           " pairs stopped at the cap of " + std::to_string(kConvergedStepCap) +
           " EM iterations before converging; their rows hold the last estimate");
    }
    if (em_tally) {
      std::string threshold;
      append_fixed6(threshold, *options.min_kinship);
      note("screen: " + std::to_string(em_tally->estimated_ct) + " of " +
           std::to_string(selected_pair_ct(store, pass.selection)) + " pairs reached the EM, " +
           std::to_string(em_tally->below_ct) + " of them below --min-kinship " + threshold);
    }
    // Samples without a FID (a VCF's) take their name as FID too.
    const std::span<const FamSample> samples = input.samples();
    outputs.finish(store, samples.empty() || samples.front().fid.empty()
                              ? samples_of_identifiers(identifiers)
                              : std::vector<FamSample>(samples.begin(), samples.end()));
    if (options.grm_zero_below && output_request_of(options).wants_matrix()) {
      std::string threshold;
      append_fixed6(threshold, *options.grm_zero_below);
      note("--grm-zero-below " + threshold + ": " +
           std::to_string(outputs.zeroed_ct()) + " of " + std::to_string(pair_ct_of(store.record_ct())) +
           " pairs written as 0 in the matrix");
    }
  }
  log.set_summary(summary_of(options, selected_pair_ct(store, pass.selection), tally, log.elapsed_seconds()));
  // Every output written out first, then all put in place together, the
  // log just before the result, the result last.
  std::vector<OutputFile*> files;
  outputs.append_files(files);
  if (table.is_open()) files.push_back(&table);
  log.append_file(files);
  if (result.is_open()) files.push_back(&result);
  commit_outputs(files);
}

}  // namespace kin::kinstate
