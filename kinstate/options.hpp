// kinstate's options in the option form, and their check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/genotypes/genotype_options.hpp"
#include "common/options.hpp"
#include "kinstate/em/em_converged.hpp"

namespace kin::kinstate {

// The usage line of --help, the inputs from the format table.
const std::string& usage();

// Who the allele frequencies are counted over (--freq-from). By default the
// founders when the .fam names parents, otherwise the unrelated set.
enum class FreqFrom { kDefault, kFounders, kUnrelated, kAll };

struct RunOptions {
  GenotypeOptions genotypes;  // the input and its filters
  std::string out;      // the result file
  int32_t thread_ct = 0;  // 0: every CPU of the affinity mask
  std::string kin0;            // the relatedness table; empty when not asked for
  std::string grm;             // prefix of the GCTA binary GRM; empty when not asked for
  std::string kinship_matrix;  // the N x N text matrix; empty when not asked for
  std::string grm_sparse;      // prefix of GCTA's sparse GRM; empty when not asked for
  std::optional<double> grm_zero_below;  // matrix entries of pairs below this kinship are 0
  std::optional<double> min_kinship;  // keep pairs whose EM kinship is at least this
  bool no_screen = false;             // with min_kinship: the EM on every pair
  bool summary = false;               // the memory estimate and the screen's counts on stderr
  std::string pairs;                  // the pair list; empty for every pair
  std::string screen_out;             // the screen's table; empty when not wanted
  int32_t piece_number = 1;           // --parallel K N
  int32_t piece_ct = 1;
  EmMode em_mode = EmMode::kConverged;  // --em
  FreqFrom freq_from = FreqFrom::kDefault;  // --freq-from
  double genotype_error = 0.0;          // --genotype-error: rate of the uniform error model; 0 for none
  std::string read_freq;                // --read-freq: frequencies from this file; empty when not given
  int32_t ancestry_pc_ct = 0;           // --ancestry-pcs: each individual's frequencies from this many components; 0 for one frequency per marker
  bool help = false;     // answered before parsing; in the table for --help
  bool version = false;
};

std::span<const OptionRow<RunOptions>> option_table();

// The options that words (the arguments after the program name) give, with
// one input and a result file (--out, --screen-out or both) present. Throws
// kin::Error otherwise.
RunOptions parse_run_options(std::span<const char* const> words);

struct OutputRequest;  // pair_outputs.hpp
// The outputs beside the result that the options ask for.
OutputRequest output_request_of(const RunOptions& options);

}  // namespace kin::kinstate
