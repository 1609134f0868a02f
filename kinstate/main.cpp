// kinstate --bfile PREFIX --out FILE [options]   (the option form; --help)
// kinstate <input_file> <output_file> <#individuals> <#markers>
//
// Estimates the nine condensed identity coefficients of every pair of
// individuals in a genotype file and writes one row per pair.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/option_main.hpp"
#include "common/output_file.hpp"
#include "common/parse.hpp"
#include "common/process.hpp"
#include "common/text_scanner.hpp"
#include "kinstate/records/genotype_file.hpp"
#include "kinstate/options.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "kinstate/pairs/parallel_pairs.hpp"
#include "kinstate/run.hpp"

namespace {

namespace ks = kin::kinstate;

// The positional form, kept exactly as scripts know it.
int run_positional_form(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("USAGE:./kinstate.o <input_file> <output_file> <#individuals> <#markers>\n", stdout);
    return 1;
  }
  kin::OutputFile result;
  return kin::run_reporting_errors("kinstate", [&]() -> int {
    const int32_t individual_ct = kin::parse_count_argument("#individuals", argv[3], 0);
    const int32_t marker_ct = kin::parse_count_argument("#markers", argv[4], 1);
    // For tests and measurements: one EM kernel by name instead of the best
    // one this CPU runs. The rows are the same with every kernel.
    const ks::EmKernel kernel = ks::em_kernel_from_environment(std::getenv("KIN_EM_KERNEL"));

    kin::TextScanner genotypes(argv[1]);
    if (!genotypes.is_open()) {
      std::fputs("Error opening input file\n\n", stdout);
      return 1;
    }
    const kin::NamedInput inputs[] = {{argv[1], "input file"}};
    kin::check_result_is_no_input(argv[2], inputs);
    if (!result.open(argv[2])) {
      std::fputs("Error creating output file\n", stdout);
      return 1;
    }
    result.write(ks::kResultHeader);
    // Where the rows go to standard output, the header comes before the
    // progress message there, as it is written first.
    if (result.shares_file_with(STDOUT_FILENO)) result.flush();

    ks::PackedStore store(result.scratch_directory(), marker_ct);
    std::vector<double> freqs;
    ks::allele_freq(individual_ct, marker_ct, genotypes, freqs, store);
    std::fputs("allele freq done !\n", stdout);
    std::fflush(stdout);

    ks::write_pair_rows(store, freqs, ks::PairPass{ks::affinity_cpu_ct(), kernel, ks::EmMode::kClassic, {}, 0.0, nullptr, {}}, result);
    result.commit();
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  return kin::program_main<ks::RunOptions>(argc, argv, "kinstate", ks::usage(), ks::option_table(),
                                          ks::parse_run_options, ks::run_option_form, run_positional_form);
}
