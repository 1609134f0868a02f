// Whole runs of the estimator: the pair pass over a finished store, and the
// option form from its options to the committed result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/option_main.hpp"
#include "common/output_file.hpp"
#include "common/run_log.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/table_engine.hpp"
#include "kinstate/em/em_fast_kernel.hpp"
#include "kinstate/options.hpp"
#include "kinstate/records/individual_freqs.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "kinstate/pairs/parallel_pairs.hpp"

namespace kin::kinstate {

// How the pair pass runs: its threads, the EM kernel and mode, and which
// pairs it estimates and keeps.
struct PairPass {
  int32_t thread_ct = 1;
  EmKernel kernel = EmKernel::kAuto;
  EmMode mode = EmMode::kClassic;
  PairSelection selection;
  double genotype_error = 0.0;  // above 0: the error model's engine (em/table_engine.hpp)
  // Each individual's own frequencies (--ancestry-pcs), in place of one per
  // marker: the engine of individual frequencies (em/individual_freq_engine.hpp).
  std::shared_ptr<const IndividualFreqs> individual_freqs;
  // The alleles each frequency was counted from, when the converged estimate
  // draws the pair's lineages from them (draws_from_counts); empty for none.
  std::span<const int64_t> allele_cts;
  // Whether an output writes the estimates' log-likelihood (--kin0's LOGLIK);
  // the engines skip computing it otherwise.
  bool with_loglik = true;
};

// The selected pairs of the finished store estimated with the fast engine (or
// the engine of tabulated probabilities, when pass.genotype_error is above 0
// or pass.allele_cts is set, or the engine of
// individual frequencies, when pass.individual_freqs is set) as pass says,
// the rows written to result (not committed) and each estimate handed to the
// other sinks too, with the progress line on standard error
// unless result shares it. Returns the number of pairs
// whose converged estimate stopped at kConvergedStepCap (0 in the classic
// mode, which has no cap).
int64_t write_pair_rows(const PackedStore& store, std::span<const double> freqs, const PairPass& pass,
                        OutputFile& result, std::span<PairSink* const> other_sinks = {});

// The option form: reads the input that options name, opens options.out in
// result and the outputs beside it (--kin0, --grm, --kinship-matrix), writes
// the header (first piece only) and the selected pairs' rows (--pairs,
// --parallel, --min-kinship with or without the screen), the screen's table
// to --screen-out, the other outputs, and commits them all together
// (commit_outputs). Throws
// kin::Error for an input that cannot be read or is malformed, and for a
// result that cannot be written.
// The inputs with their counts, the kernel, the outputs and the summary go to
// log, which is committed with the outputs just before the result.
void run_option_form(const RunOptions& options, OutputFile& result, RunLog& log, const NoteFn& note);

}  // namespace kin::kinstate
