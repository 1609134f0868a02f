#include "kinadj/driver.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "common/genotypes/genotype_input.hpp"
#include "kinadj/chi_square.hpp"
#include "kinadj/positional_reader.hpp"
#include "kinadj/kinship_checks.hpp"
#include "kinadj/kinship_reader.hpp"
#include "kinadj/kinship_sums.hpp"
#include "kinadj/snp_source.hpp"
#include "kinadj/status_reader.hpp"
#include "kinadj/wide_run.hpp"

namespace kin::kinadj {
namespace {

// The rows of every SNP of source, whose genotypes cover input_ct
// individuals; only those of kept (indices, ascending) take part.
void write_snp_rows(SnpSource& source, std::size_t input_ct, std::span<const std::uint32_t> kept,
                    const TypedPairSums& typed_pair_sums, OutputFile& out) {
  const bool all_kept = kept.size() == input_ct;
  std::vector<std::uint8_t> input_genotypes(input_ct);
  std::vector<std::uint8_t> kept_genotypes(all_kept ? 0 : kept.size());
  std::vector<std::uint32_t> idx_scratch(input_ct);
  std::string snp_text;
  while (source.next(input_genotypes)) {
    if (!all_kept) {
      for (std::size_t pos = 0; pos < kept.size(); ++pos) kept_genotypes[pos] = input_genotypes[kept[pos]];
    }
    snp_text.clear();
    chi_square_tests(all_kept ? input_genotypes : kept_genotypes, typed_pair_sums, snp_text, idx_scratch);
    out.write(snp_text);
  }
}

}  // namespace

void run_association_tests(TextScanner& phenotype, TextScanner& kinship, TextScanner& snps,
                           std::int32_t individual_ct, std::int32_t snp_ct, OutputFile& out) {
  out.write(kResultHeader);
  // All statuses first: a short phenotype file is reported before the
  // matrix's memory is taken.
  std::vector<std::int32_t> statuses = read_statuses(phenotype, individual_ct);
  KinshipMatrix matrix = read_kinship_matrix(kinship, individual_ct);
  TypedPairSums typed_pair_sums(statuses, matrix);

  auto size = static_cast<std::size_t>(individual_ct);
  std::vector<std::uint32_t> every(size);
  for (std::size_t idx = 0; idx < size; ++idx) every[idx] = static_cast<std::uint32_t>(idx);
  TextSnpSource source(snps, snp_ct);
  write_snp_rows(source, size, every, typed_pair_sums, out);
}

void run_option_form(const RunOptions& options, OutputFile& out, RunLog& log, const NoteFn& note) {
  std::vector<NamedInput> inputs = genotype_inputs(options.genotypes);
  inputs.push_back({options.pheno, "phenotype file"});
  for (std::string& path : kinship_paths(options.kinship)) inputs.push_back({std::move(path), "kinship file"});
  const NamedInput outputs[] = {{options.out, "result file"}, {log_path_for(options.out), "run's log"}};
  check_outputs_apart(outputs, inputs);
  const int32_t thread_ct = options.thread_ct > 0 ? threads_within_cpus(options.thread_ct, note) : available_cpu_ct();
  // An unwritable result is reported before any input is read.
  if (!out.open(options.out, OutputFile::Route::kUnnamedWherePossible, compression_by_name(options.out)))
    throw Error(options.out, 0, std::string("cannot write the result file: ") + std::strerror(errno));
  check_kinship_present(options.kinship);
  // Every chromosome is tested unless the filters choose.
  GenotypeInput input(options.genotypes, ChromosomeDefault::kAll, ReadSettings{thread_ct});
  const std::span<const FamSample> samples = input.samples();
  const StatusRead status_read =
      options.pheno.empty() ? fam_statuses(samples, input.samples_path()) : pheno_statuses(options.pheno, samples);
  const std::vector<std::int32_t>& statuses = status_read.statuses;
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw Error(input.samples_path(), 0, "holds more than 2147483647 samples");
  const StatusCounts counts = count_statuses(statuses);
  check_testable(status_read, counts);

  SampleIds ids;
  for (const FamSample& sample : samples) {
    ids.fid.push_back(sample.fid);
    ids.iid.push_back(sample.iid);
  }
  log.open_beside(out);
  log.line(RunLog::kInputs, printable_path(input.samples_path()) + ", " + printable_path(input.sites_path()) + ": " +
                                std::to_string(samples.size()) + " samples");
  if (!options.pheno.empty()) log.line(RunLog::kInputs, printable_path(options.pheno) + " (statuses)");
  log.line(RunLog::kInputs, printable_path(options.kinship) + " (kinship)");
  log.line(RunLog::kOutputs, printable_path(options.out) + " (result)");
  Kinship kinship = read_kinship(options.kinship, ids, options.kinship_zero_below);
  check_finite_entries(kinship, statuses, ids);
  if (options.kinship_zero_below) zero_entries_below(*options.kinship_zero_below, kinship);

  // Individuals of unknown status take no part in any statistic or kinship
  // sum; a dense kinship still has to name them.
  if (counts.unknown_ct > 0)
    note(std::to_string(counts.unknown_ct) + (counts.unknown_ct == 1 ? " individual" : " individuals") +
         " of unknown status left out of every SNP");
  if (kinship.unnamed_ct > 0)
    note(std::to_string(kinship.unnamed_ct) + (kinship.unnamed_ct == 1 ? " individual" : " individuals") +
         " of the genotypes not named in " + kinship.path + " taken as unrelated to everyone (1 on the diagonal)");
  if (std::optional<std::string> warning = diagonal_warning(kinship, statuses)) note(*warning);
  GenotypeSnpSource source(input);
  InflationSummary summary = run_wide_tests(source, statuses, kinship, thread_ct, out);
  for (const std::string& line : input.notes()) note(line);
  if (!samples.empty()) note(describe_counts(counts) + " (statuses of " + status_read.source + ")");
  log.set_summary(describe_inflation(summary));
  std::vector<OutputFile*> files;
  log.append_file(files);
  files.push_back(&out);
  commit_outputs(files);
}

}  // namespace kin::kinadj
