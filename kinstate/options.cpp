#include "kinstate/options.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/parse.hpp"
#include "kinstate/outputs/pair_outputs.hpp"

namespace kin::kinstate {
namespace {

using Row = OptionRow<RunOptions>;
using Common = CommonRows<RunOptions>;

double parse_threshold(std::string_view option, std::string_view text) {
  const std::optional<double> value = parse_double(text);
  if (!value || !std::isfinite(*value)) {
    throw Error(std::string(option), 0, "expected a finite number, found " + quote_token(text));
  }
  return *value;
}

const std::array kProgramRows = {
    Common::kOut,
    Row{{"--threads", "N", "threads of the pair pass (default: every CPU available)"},
        [](RunOptions& o, OptionValues v) { o.thread_ct = parse_count_argument("--threads", v[0], 1); }},
    Row{{"--kin0", "FILE",
         "also write the relatedness table: PLINK 2's .kin0 columns (KING-robust KINSHIP), then PHI, F1, F2, "
         "K0..K2, RELATIONSHIP and INBRED per pair"},
        store_text<&RunOptions::kin0>},
    Row{{"--grm", "PREFIX", "also write the kinship matrix as GCTA's binary GRM (PREFIX.grm.bin, .grm.N.bin, .grm.id)"},
        store_text<&RunOptions::grm>},
    Row{{"--kinship-matrix", "FILE", "also write the kinship matrix as N x N text, the matrix kinadj reads"},
        store_text<&RunOptions::kinship_matrix>},
    Row{{"--grm-sparse", "PREFIX",
         "also write GCTA's sparse GRM of the kept pairs and the diagonal (PREFIX.grm.sp, .grm.id)"},
        store_text<&RunOptions::grm_sparse>},
    Row{{"--grm-zero-below", "T", "pairs whose kinship is below T are 0 in the matrices and not in --grm-sparse"},
        [](RunOptions& o, OptionValues v) { o.grm_zero_below = parse_threshold("--grm-zero-below", v[0]); }},
    Row{{"--min-kinship", "T", "only pairs whose EM kinship is at least T, the EM run where a fast screen allows"},
        [](RunOptions& o, OptionValues v) { o.min_kinship = parse_threshold("--min-kinship", v[0]); }},
    Row{{"--no-screen", "", "with --min-kinship: run the EM on every pair, then keep those at T or above"},
        store_flag<&RunOptions::no_screen>},
    Row{{"--summary", "",
         "on stderr: the memory the run needs, before it starts; with --min-kinship, how many pairs reached the EM"},
        store_flag<&RunOptions::summary>},
    Row{{"--pairs", "FILE", "only the pairs in FILE (two identifier columns, as a KING table), in its order"},
        store_text<&RunOptions::pairs>},
    Row{{"--screen-out", "FILE", "the screen's kinship of every pair to FILE (#FID1 IID1 FID2 IID2 NSNP KINSHIP)"},
        store_text<&RunOptions::screen_out>},
    Row{{"--parallel", "K N", "piece K of N of the pairs; piece 1 writes the header (cat the pieces)"},
        [](RunOptions& o, OptionValues v) {
          o.piece_number = parse_count_argument("--parallel", v[0], 1);
          o.piece_ct = parse_count_argument("--parallel", v[1], 1);
          if (o.piece_number > o.piece_ct) {
            throw Error("--parallel", 0,
                        "piece " + std::to_string(o.piece_number) + " of " + std::to_string(o.piece_ct) +
                            " does not exist; K runs from 1 to N");
          }
        }},
    Row{{"--freq-from", "WHO",
         "founders (default with parents in the .fam), unrelated (default otherwise: no two related by the "
         "screen) or all"},
        [](RunOptions& o, OptionValues v) {
          if (v[0] == "founders") {
            o.freq_from = FreqFrom::kFounders;
          } else if (v[0] == "unrelated") {
            o.freq_from = FreqFrom::kUnrelated;
          } else if (v[0] == "all") {
            o.freq_from = FreqFrom::kAll;
          } else {
            throw Error("--freq-from", 0, "expected founders, unrelated or all, found " + quote_token(v[0]));
          }
        }},
    Row{{"--read-freq", "FILE", "allele frequencies from a PLINK .frq or .afreq file, matched by variant ID and alleles"},
        store_text<&RunOptions::read_freq>},
    Row{{"--ancestry-pcs", "K",
         "each individual's own allele frequencies, from K principal components of the unrelated set (default 0: "
         "one frequency per marker)"},
        [](RunOptions& o, OptionValues v) { o.ancestry_pc_ct = parse_count_argument("--ancestry-pcs", v[0], 0); }},
    Row{{"--genotype-error", "E",
         "each genotype miscalled at rate E (uniform over the three) in the pair likelihood (default 0: none)"},
        [](RunOptions& o, OptionValues v) {
          const std::optional<double> value = parse_double(v[0]);
          if (!value || !(*value >= 0.0 && *value < 1.0)) {
            throw Error("--genotype-error", 0, "expected a rate from 0 to below 1, found " + quote_token(v[0]));
          }
          o.genotype_error = *value;
        }},
    Row{{"--em", "MODE", "converged (default, the maximum likelihood) or classic (the estimate of the positional form)"},
        [](RunOptions& o, OptionValues v) {
          if (v[0] == "classic") {
            o.em_mode = EmMode::kClassic;
          } else if (v[0] == "converged") {
            o.em_mode = EmMode::kConverged;
          } else {
            throw Error("--em", 0, "expected classic or converged, found " + quote_token(v[0]));
          }
        }},
};

}  // namespace

std::span<const OptionRow<RunOptions>> option_table() {
  static const std::vector<Row> table = genotype_program_table<RunOptions>(kProgramRows);
  return table;
}

const std::string& usage() {
  static const std::string text =
      "kinstate " + input_usage() +
      " [--out FILE] [--screen-out FILE] [--min-kinship T [--no-screen]]\n"
      "                [--pairs FILE] [--parallel K N] [--threads N] [--em converged|classic]\n"
      "                [--freq-from founders|unrelated|all | --read-freq FILE] [--ancestry-pcs K]\n"
      "                [--genotype-error E]\n"
      "                [--kin0 FILE] [--grm PREFIX] [--kinship-matrix FILE] [--grm-sparse PREFIX]\n"
      "                [--grm-zero-below T] (these five with --out)\n" +
      filter_usage("                ");
  return text;
}

// The table has a LOGLIK column in the converged mode, where it is what the
// estimate maximises.
OutputRequest output_request_of(const RunOptions& options) {
  return {options.kin0,       options.grm,
          options.kinship_matrix, options.grm_sparse,
          options.em_mode == EmMode::kConverged, options.grm_zero_below,
          options.min_kinship};
}

RunOptions parse_run_options(std::span<const char* const> words) {
  RunOptions options = parse_options(option_table(), words);
  // The screen's table alone needs no --out.
  check_genotype_input(options.genotypes);
  check_out(options.out.empty() ? options.screen_out : options.out);
  if (options.no_screen && !options.min_kinship) throw Error("", 0, "--no-screen goes with --min-kinship T");
  if (options.out.empty()) {
    for (auto [name, path] : {std::pair{"--kin0", &options.kin0}, std::pair{"--grm", &options.grm},
                              std::pair{"--kinship-matrix", &options.kinship_matrix},
                              std::pair{"--grm-sparse", &options.grm_sparse}}) {
      if (!path->empty()) throw Error("", 0, std::string(name) + " goes with --out FILE, beside the result");
    }
  }
  if (options.grm_zero_below && !output_request_of(options).wants_matrix() && options.grm_sparse.empty()) {
    throw Error("", 0, "--grm-zero-below goes with --grm, --kinship-matrix or --grm-sparse");
  }
  // A matrix with --min-kinship takes the screen's kinship where the EM did
  // not run; a list or a piece of the pairs leaves entries unknown.
  const std::string_view selecting = !options.pairs.empty() ? "--pairs"
                                     : options.piece_ct > 1   ? "--parallel"
                                                              : "";
  check_request_fits_selection(output_request_of(options), selecting);
  if (!options.read_freq.empty() && options.freq_from != FreqFrom::kDefault)
    throw Error("", 0, "--read-freq and --freq-from both say where the frequencies come from; give one");
  if (options.ancestry_pc_ct > 0 && !options.read_freq.empty())
    throw Error("", 0, "--ancestry-pcs and --read-freq both say where the frequencies come from; give one");
  if (options.ancestry_pc_ct > 0 && options.genotype_error > 0.0)
    throw Error("", 0, "--ancestry-pcs takes no --genotype-error: the error model assumes one frequency per marker");
  return options;
}

}  // namespace kin::kinstate
