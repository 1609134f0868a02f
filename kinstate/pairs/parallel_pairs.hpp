// The pair pass on several threads, with every output in row order.
//
// The selected pairs are cut into units, runs of consecutive pairs of the
// selection, which worker threads take one after another; each worker has its
// own engine and its own record buffers. A unit's kept pairs and each sink's
// text for them go to a slot of a small ring, and the calling thread hands
// the slots to the sinks in unit order, so no output depends on the thread
// count and at most a few units per thread are held at any time, whatever the
// number of records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kinstate/records/packed_store.hpp"
#include "kinstate/em/pair_engine.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "kinstate/records/pair_order.hpp"

namespace kin::kinstate {

class PairScreen;
class ScoreKinship;
class ScreenedOutSink;

// Which pairs the pass estimates and which estimates it keeps.
struct PairSelection {
  // Every pair in row order, or, when set, these pairs in this order.
  std::optional<std::vector<PairIndex>> list;
  // Piece piece_number (1-based) of piece_ct of those pairs: positions
  // floor((K - 1) · P / N) to floor(K · P / N) - 1 of the P pairs, so the
  // pieces in order are the whole and each holds about 1/N of the pairs.
  // 1 <= K <= N < 2^31.
  int64_t piece_number = 1;
  int64_t piece_ct = 1;
  // Keep only pairs whose EM kinship (kinship_of) is at least this; a pair
  // without usable markers (NaN kinship) is then left out.
  std::optional<double> min_kinship;
  // With min_kinship: the EM runs only for the pairs that this screen passes
  // (screen.hpp); nullptr runs it for every pair.
  const PairScreen* screen = nullptr;
  // With screen and without screened_out: the pairs it passes are ruled out
  // as well where the score kinship rules them out
  // (PairScreen::score_rules_out); may be null. Its frequencies must be the
  // EM's.
  const ScoreKinship* score = nullptr;
  // With screen: told of the pairs it rules out; may be null.
  ScreenedOutSink* screened_out = nullptr;
  // With screen, in row order without list or screened_out: a superset, in
  // row order, of the piece's pairs that the screen passes
  // (unrelated_set.hpp's candidates), so the screen looks at these alone;
  // the pairs kept are the same as without it.
  const std::vector<PairIndex>* prescreened = nullptr;
};

// Makes one worker's engine; called once on each worker thread.
using EngineFactory = std::function<std::unique_ptr<PairEngine>()>;
// Called with the number of selected pairs dealt with so far.
using ProgressFn = std::function<void(int64_t pairs_done)>;

// Number of CPUs in the process's affinity mask (so taskset and batch
// schedulers limit it), at least 1.
int32_t affinity_cpu_ct();

// Range [begin, end) of positions, in the row order or in the list, that the
// selection's piece covers among total positions.
struct PieceRange {
  int64_t begin;
  int64_t end;
};
PieceRange piece_range(int64_t total, int64_t piece_number, int64_t piece_ct);

// Whether a screened pass with this score gives the score every pair that
// the screen's first stage passes, not only those whose screen kinship is
// below min_kinship, and lets its units in row order score their pairs
// before they count them. So it does where, on a sample of 256 pairs spread
// over every pair, a quarter or more pass the prefix stage and the first
// (markers in linkage disequilibrium widen their margins) and the score's
// own rule rules out three quarters or more: the score of nearly every pair
// is formed anyway, and it spares most of the counts and some of the EM.
// The sample depends on the store alone, so every piece of a run and every
// thread count decide alike.
bool scores_every_passed_pair(const PairScreen& screen, const ScoreKinship& score, double min_kinship);

// Number of pairs the selection visits (the last progress count).
int64_t selected_pair_ct(const PackedStore& store, const PairSelection& selection);

// The selected pairs of the store, estimated on thread_ct threads (at least
// one, at most one per pair); each kept pair is formatted by every sink on a
// worker thread and consumed by every sink, unit by unit in order, on the
// calling thread. progress runs on the calling thread too, after each unit
// and at least every fifth of a second, the last time with the number of
// selected pairs. An exception from an engine, the store, a sink or progress
// stops every worker and leaves run_pairs; nothing is consumed after it.
void run_pairs(const PackedStore& store, const EngineFactory& make_engine, int32_t thread_ct,
               const PairSelection& selection, std::span<PairSink* const> sinks, const ProgressFn& progress = {});

// The screen table (screen.hpp: kScreenHeader's columns, header not included)
// of every selected pair, min_kinship and selection.screen aside, handed to
// write_chunk in order on the calling thread; threads, progress and failures
// as in run_pairs.
void run_screen_table(const PackedStore& store, const PairScreen& screen, int32_t thread_ct,
                      const PairSelection& selection, const ChunkWriter& write_chunk,
                      const ProgressFn& progress = {});

}  // namespace kin::kinstate
