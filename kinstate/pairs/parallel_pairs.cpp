#include "kinstate/pairs/parallel_pairs.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "kinstate/em/em.hpp"
#include "kinstate/pairs/pair_walker.hpp"
#include "kinstate/screen/score_kinship.hpp"
#include "kinstate/screen/screen.hpp"

namespace kin::kinstate {
namespace {

// Rows of about a hundred bytes make a unit's rows about a hundred kilobytes
// at most.
constexpr int64_t kMaxUnitPairs = 1024;
// Screened units are larger: a screen costs about a thousandth of an EM, and
// a unit's span must cover several rows for the screen's tiles to reuse the
// column records from cache. A screen table's rows are about 30 bytes.
constexpr int64_t kMaxScreenUnitPairs = 1 << 16;
// Each unit takes this share of the pairs left per thread, so units shrink
// toward the end and the last ones balance the threads. Screened units take
// a larger share: the score's tiles decode each column record once a unit,
// so a unit of more rows decodes less a pair.
constexpr int64_t kUnitsPerThread = 8;
constexpr int64_t kScreenUnitsPerThread = 2;
// Ring slots per thread: room for the units in work and for units that end
// out of order while an earlier one is still running.
constexpr int64_t kSlotsPerThread = 4;
// The pairs that scores_every_passed_pair samples.
constexpr int64_t kScoreSamplePairs = 256;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// The pair's counts of every marker, or none where the prefix stage (its
// first prefix_ct blocks; 0 for no prefix stage) rules the pair out.
std::optional<ScreenCounts> counts_past_prefix(const PairScreen& screen, PairIndex pair, std::size_t prefix_ct,
                                               double min_kinship) {
  if (prefix_ct == 0) return screen.counts(pair.first_idx, pair.second_idx);
  ScreenCounts counts = screen.counts_to(pair.first_idx, pair.second_idx, prefix_ct);
  if (screen.prefix_rules_out(pair.first_idx, pair.second_idx, counts, min_kinship)) return std::nullopt;
  counts += screen.counts_from(pair.first_idx, pair.second_idx, prefix_ct);
  return counts;
}

int64_t selection_total(const PackedStore& store, const PairSelection& selection) {
  return selection.list ? static_cast<int64_t>(selection.list->size()) : pair_ct_of(store.record_ct());
}

// Hands out the units, runs of consecutive positions of the selection, in
// order.
class UnitSource {
 public:
  UnitSource(PieceRange range, int32_t thread_ct, bool screened)
      : next_(range.begin),
        end_(range.end),
        divisor_((screened ? kScreenUnitsPerThread : kUnitsPerThread) * thread_ct),
        max_unit_(screened ? kMaxScreenUnitPairs : kMaxUnitPairs) {}

  bool done() const noexcept { return next_ == end_; }

  // Requires !done().
  PieceRange next() {
    const int64_t size = std::clamp<int64_t>((end_ - next_) / divisor_, 1, max_unit_);
    const PieceRange unit{next_, next_ + size};
    next_ += size;
    return unit;
  }

 private:
  int64_t next_;
  int64_t end_;
  int64_t divisor_;
  int64_t max_unit_;
};

// What a run does with each unit: estimate its pairs (screened first when
// screen is set) for the sinks, or write the screen table of every pair.
struct RunPlan {
  const PairScreen* screen = nullptr;
  const PairScreen* table = nullptr;
  const ChunkWriter* write_table = nullptr;
};

// A worker's engine, walker and buffers.
struct WorkerState {
  WorkerState(std::unique_ptr<PairEngine> pair_engine, const PackedStore& store)
      : engine(std::move(pair_engine)), walker(store) {}
  std::unique_ptr<PairEngine> engine;
  PairWalker walker;
  PairRecords records;
  std::vector<ScreenCounts> counts;
  std::vector<PairIndex> candidates;
  // The prefix stage's verdicts, and the rest of the counts where they come
  // in tiles.
  std::vector<uint8_t> prefix_passed;
  std::vector<ScreenCounts> rest_counts;
  // The score's stage: which candidates take it, their estimates, and its
  // buffers.
  std::vector<uint8_t> wanted;
  std::vector<ScoreKinship::Estimate> scores;
  ScoreKinship::TileBuffers tile;
  std::vector<ScoreKinship::Estimate> tile_estimates;
  std::vector<std::span<const screen_kernel::PlaneBlock>> tile_firsts;
  std::vector<std::span<const screen_kernel::PlaneBlock>> tile_seconds;
  std::vector<std::size_t> tile_positions;
};

// A unit's kept pairs and each sink's text for them, and, for the sinks that
// take every estimate, the unit's estimated pairs; a cache line of its own,
// since the worker filling a slot writes the strings' sizes with every row,
// which would otherwise slow the neighbouring slots' workers.
struct alignas(64) Slot {
  std::vector<PairEstimate> pairs;
  std::vector<PairEstimate> estimated;  // filled only when some sink takes every estimate
  std::vector<std::string> chunks;
  bool ready = false;
};

// The candidates that the run screens in place of every pair, when it
// screens them.
const std::vector<PairIndex>* prescreened(const RunPlan& plan, const PairSelection& selection) {
  return plan.screen != nullptr && !selection.list && selection.screened_out == nullptr ? selection.prescreened
                                                                                        : nullptr;
}

// Unit u goes to slot u % slot count; a worker takes unit u only once unit
// u - slot count has been consumed, so a slot never holds two units.
class PairRun {
 public:
  PairRun(const PackedStore& store, const PairSelection& selection, std::span<PairSink* const> sinks,
          const RunPlan& plan, int32_t thread_ct)
      : store_(store),
        selection_(selection),
        sinks_(sinks),
        plan_(plan),
        source_(prescreened(plan, selection) != nullptr
                    ? PieceRange{0, static_cast<int64_t>(selection.prescreened->size())}
                    : piece_range(selection_total(store, selection), selection.piece_number, selection.piece_ct),
                thread_ct,
                (plan.screen != nullptr || plan.table != nullptr) && prescreened(plan, selection) == nullptr),
        slots_(static_cast<std::size_t>(kSlotsPerThread * thread_ct)),
        keep_estimates_(selection.min_kinship &&
                        std::any_of(sinks.begin(), sinks.end(), [](const PairSink* sink) {
                          return sink->takes_every_estimate();
                        })) {
    for (Slot& slot : slots_) slot.chunks.resize(plan.table != nullptr ? 1 : sinks.size());
    if (plan.screen != nullptr && selection.score != nullptr) {
      score_all_ = scores_every_passed_pair(*plan.screen, *selection.score, *selection.min_kinship);
      score_first_ = score_all_ && !selection.list && selection.screened_out == nullptr &&
                     prescreened(plan, selection) == nullptr;
    }
    // The pairs that are no candidates count as done from the start.
    if (prescreened(plan, selection) != nullptr)
      pairs_done_ = selected_pair_ct(store, selection) - static_cast<int64_t>(selection.prescreened->size());
  }

  void work(const EngineFactory& make_engine) noexcept;
  void write(const ProgressFn& progress);
  void stop() noexcept;
  // Rethrows what a worker recorded; called once the workers are joined, for
  // a failure that came after the last unit was written.
  void rethrow_failure();

 private:
  Slot& slot_of(int64_t unit_idx) { return slots_[static_cast<std::size_t>(unit_idx) % slots_.size()]; }
  // The unit's pairs as a list (a span of the list, or of positions in row
  // order laid out as pairs into buffer).
  // block_end: count the first block_end blocks only (PairScreen::span_counts).
  void screen_counts(PieceRange unit, WorkerState& state, std::size_t block_end = SIZE_MAX) const;
  // The unit's pairs in row order as candidates, without counts.
  void unit_pairs(PieceRange unit, WorkerState& state) const;
  void screen_unit(PieceRange unit, WorkerState& state);
  void score_first_unit(PieceRange unit, WorkerState& state, std::size_t prefix_ct);
  void table_unit(PieceRange unit, WorkerState& state, Slot& slot) const;
  void estimate_unit(PieceRange unit, WorkerState& state, Slot& slot);
  // The score's estimates of the wanted candidates (PairScreen::score_rules_out).
  void score_candidates(WorkerState& state) const;
  void fail(std::exception_ptr error) noexcept;

  const PackedStore& store_;
  const PairSelection& selection_;
  std::span<PairSink* const> sinks_;
  RunPlan plan_;
  std::mutex mutex_;
  std::condition_variable slot_ready_;  // the writer waits on it
  std::condition_variable slot_free_;   // workers wait on it
  UnitSource source_;
  std::vector<Slot> slots_;
  int64_t next_unit_ = 0;   // the next unit handed out
  int64_t next_write_ = 0;  // the next unit consumed
  std::exception_ptr failure_;
  // Set under mutex_ for the waits, read without it between pairs; apart
  // from the pair count that every worker adds to after each pair.
  alignas(64) std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<int64_t> pairs_done_{0};
  // Whether the score takes every pair the first stage passes
  // (scores_every_passed_pair), and whether units in row order then score
  // their pairs before they count them; the second is turned off where the
  // score's own rule turns out not to apply.
  bool score_all_ = false;
  std::atomic<bool> score_first_{false};
  // Below --min-kinship, estimates are kept apart for the sinks that take
  // every one; without a threshold every estimate is kept anyway.
  bool keep_estimates_ = false;
};

// The screen's counts of the unit's pairs, in the unit's order; for a span of
// row order also the pairs themselves, as candidates.
void PairRun::screen_counts(PieceRange unit, WorkerState& state, std::size_t block_end) const {
  const PairScreen& screen = plan_.screen != nullptr ? *plan_.screen : *plan_.table;
  const auto size = static_cast<std::size_t>(unit.end - unit.begin);
  state.counts.resize(size);
  state.candidates.clear();
  const std::vector<PairIndex>* listed = selection_.list ? &*selection_.list : prescreened(plan_, selection_);
  if (listed != nullptr) {
    for (std::size_t pos = 0; pos < size; ++pos) {
      const PairIndex& pair = (*listed)[static_cast<std::size_t>(unit.begin) + pos];
      state.counts[pos] = block_end == SIZE_MAX ? screen.counts(pair.first_idx, pair.second_idx)
                                                : screen.counts_to(pair.first_idx, pair.second_idx, block_end);
      state.candidates.push_back(pair);
    }
    return;
  }
  const PairIndex first = pair_at_rank(store_.record_ct(), unit.begin);
  screen.span_counts(PairSpan{first.first_idx, first.second_idx, unit.end - unit.begin}, state.counts, block_end);
  unit_pairs(unit, state);
}

void PairRun::unit_pairs(PieceRange unit, WorkerState& state) const {
  const PairIndex first = pair_at_rank(store_.record_ct(), unit.begin);
  int64_t first_idx = first.first_idx;
  int64_t second_idx = first.second_idx;
  state.candidates.clear();
  for (int64_t rank = unit.begin; rank < unit.end; ++rank) {
    state.candidates.push_back(PairIndex{first_idx, second_idx});
    advance_pair(store_.record_ct(), 1, first_idx, second_idx);
  }
}

// Keeps, of the unit's pairs, those the screen passes, and counts the others
// as done. With a score, a pair that the first stage passes takes the score
// before the second stage (the pair must pass both; the score is the
// sharper, and formed in tiles the cheaper where many pairs take it) where
// its screen kinship is below the threshold, or every such pair where the
// run scores them all (scores_every_passed_pair); one at or above the
// threshold is otherwise nearly always kept (at 2,000 individuals and
// unlinked markers, 4,263 of 4,297), so it goes straight to the second stage.
void PairRun::screen_unit(PieceRange unit, WorkerState& state) {
  const PairScreen& screen = *plan_.screen;
  const double threshold = *selection_.min_kinship;
  // The prefix stage only where no one takes the counts of the pairs ruled
  // out (a GRM's screened entries need them whole), and in row order (the
  // candidates' too, which keep the same pairs as all of it).
  const std::size_t prefix_ct =
      selection_.screened_out == nullptr && !selection_.list ? screen.prefix_block_ct() : 0;
  if (score_first_.load(std::memory_order_relaxed)) {
    score_first_unit(unit, state, prefix_ct);
    return;
  }
  screen_counts(unit, state, prefix_ct > 0 ? prefix_ct : SIZE_MAX);
  // Where a quarter of the pairs of a span of row order or more pass the
  // prefix stage (markers in linkage disequilibrium widen its margin), the
  // rest of every pair's counts come in tiles, not pair by pair.
  const bool row_order = !selection_.list && prescreened(plan_, selection_) == nullptr;
  bool rest_tiled = false;
  if (prefix_ct > 0) {
    state.prefix_passed.assign(state.candidates.size(), 0);
    std::size_t passed_ct = 0;
    for (std::size_t pos = 0; pos < state.candidates.size(); ++pos) {
      const PairIndex pair = state.candidates[pos];
      if (screen.prefix_rules_out(pair.first_idx, pair.second_idx, state.counts[pos], threshold)) continue;
      state.prefix_passed[pos] = 1;
      ++passed_ct;
    }
    if (row_order && 4 * passed_ct >= state.candidates.size()) {
      const PairIndex first = pair_at_rank(store_.record_ct(), unit.begin);
      state.rest_counts.resize(state.candidates.size());
      screen.span_counts(PairSpan{first.first_idx, first.second_idx, unit.end - unit.begin}, state.rest_counts,
                         prefix_ct, SIZE_MAX);
      rest_tiled = true;
    }
  }
  const bool scored = selection_.score != nullptr;
  state.wanted.clear();
  std::size_t kept_ct = 0;
  for (std::size_t pos = 0; pos < state.candidates.size(); ++pos) {
    const PairIndex pair = state.candidates[pos];
    if (prefix_ct > 0) {
      if (state.prefix_passed[pos] == 0) continue;
      state.counts[pos] +=
          rest_tiled ? state.rest_counts[pos] : screen.counts_from(pair.first_idx, pair.second_idx, prefix_ct);
    }
    const ScreenCounts& counts = state.counts[pos];
    bool wanted = false;
    bool passes = false;
    if (scored && screen.first_stage_passes(pair.first_idx, pair.second_idx, counts, threshold)) {
      const double screen_kinship = counts.nsnp > 0 ? screen.kinship(pair.first_idx, pair.second_idx, counts) : 0.0;
      wanted = score_all_ || screen_kinship < threshold;
      passes = wanted || screen.passes(pair.first_idx, pair.second_idx, counts, threshold);
    } else if (!scored) {
      passes = screen.passes(pair.first_idx, pair.second_idx, counts, threshold);
    }
    if (passes) {
      // The counts move with their pair: the EM starts from them.
      state.counts[kept_ct] = counts;
      state.candidates[kept_ct++] = pair;
      if (scored) state.wanted.push_back(wanted ? 1 : 0);
    } else if (selection_.screened_out != nullptr) {
      selection_.screened_out->screened_out(pair.first_idx, pair.second_idx, counts);
    }
  }
  state.candidates.resize(kept_ct);
  if (scored) {
    score_candidates(state);
    std::size_t scored_ct = 0;
    for (std::size_t pos = 0; pos < kept_ct; ++pos) {
      const PairIndex pair = state.candidates[pos];
      const ScreenCounts& counts = state.counts[pos];
      if (state.wanted[pos] != 0 &&
          (screen.score_rules_out(pair.first_idx, pair.second_idx, counts, state.scores[pos],
                                  selection_.score->margin(), threshold) ||
           !screen.passes(pair.first_idx, pair.second_idx, counts, threshold))) {
        continue;
      }
      state.counts[scored_ct] = counts;
      state.candidates[scored_ct++] = pair;
    }
    state.candidates.resize(scored_ct);
  }
  pairs_done_.fetch_add(unit.end - unit.begin - static_cast<int64_t>(state.candidates.size()),
                        std::memory_order_relaxed);
  state.walker.start(state.candidates);
}

// The same stages, where the run scores every pair the first stage passes,
// in the other order: every pair of the unit is scored (one tile), and only
// the pairs that the score's own rule does not rule out
// (PairScreen::score_alone_rules_out) take the screen's counts, pair by
// pair, and the other stages. A pair must pass them all, so the order
// changes what a unit costs, not which pairs it keeps. Where the score's own
// rule leaves a quarter of a unit, counting first is the cheaper, and the
// run goes back to it.
void PairRun::score_first_unit(PieceRange unit, WorkerState& state, std::size_t prefix_ct) {
  const PairScreen& screen = *plan_.screen;
  const ScoreKinship& score = *selection_.score;
  const double threshold = *selection_.min_kinship;
  unit_pairs(unit, state);
  const std::size_t pair_ct = state.candidates.size();
  state.wanted.assign(pair_ct, 1);
  score_candidates(state);
  std::size_t left_ct = 0;
  for (std::size_t pos = 0; pos < pair_ct; ++pos) {
    const PairIndex pair = state.candidates[pos];
    if (screen.score_alone_rules_out(pair.first_idx, pair.second_idx, state.scores[pos], score.margin(),
                                     threshold)) {
      continue;
    }
    state.scores[left_ct] = state.scores[pos];
    state.candidates[left_ct++] = pair;
  }
  if (4 * left_ct >= pair_ct) score_first_.store(false, std::memory_order_relaxed);
  state.counts.resize(left_ct);
  std::size_t kept_ct = 0;
  for (std::size_t pos = 0; pos < left_ct; ++pos) {
    const PairIndex pair = state.candidates[pos];
    const std::optional<ScreenCounts> past_prefix = counts_past_prefix(screen, pair, prefix_ct, threshold);
    if (!past_prefix) continue;
    const ScreenCounts& counts = *past_prefix;
    if (!screen.first_stage_passes(pair.first_idx, pair.second_idx, counts, threshold) ||
        screen.score_rules_out(pair.first_idx, pair.second_idx, counts, state.scores[pos], score.margin(),
                               threshold) ||
        !screen.passes(pair.first_idx, pair.second_idx, counts, threshold)) {
      continue;
    }
    state.counts[kept_ct] = counts;
    state.candidates[kept_ct++] = pair;
  }
  state.candidates.resize(kept_ct);
  pairs_done_.fetch_add(unit.end - unit.begin - static_cast<int64_t>(kept_ct), std::memory_order_relaxed);
  state.walker.start(state.candidates);
}

// In row order, where enough of a unit's pairs take the score, every pair of
// the rectangle of their rows and columns is estimated in one tile
// (ScoreKinship::estimate_tile); otherwise, and for a list, the wanted pairs
// of each first record as a tile of one row. Their costs, measured at 2,000
// individuals and 20,000 markers in LD blocks on one thread (AVX2), in those
// of a pair in a tile (1.5 µs): a record's decode about 2, a wanted pair in a
// row's tile, its second record decoded, about 6.
void PairRun::score_candidates(WorkerState& state) const {
  const ScoreKinship& score = *selection_.score;
  const PairScreen& screen = *plan_.screen;
  const std::size_t candidate_ct = state.candidates.size();
  state.scores.resize(candidate_ct);
  int64_t wanted_ct = 0;
  int64_t row_ct = 0;
  int64_t column_min = store_.record_ct();
  int64_t column_max = -1;
  int64_t last_row = -1;
  for (std::size_t pos = 0; pos < candidate_ct; ++pos) {
    if (state.wanted[pos] == 0) continue;
    const PairIndex pair = state.candidates[pos];
    ++wanted_ct;
    if (pair.first_idx != last_row) ++row_ct;
    last_row = pair.first_idx;
    column_min = std::min(column_min, pair.second_idx);
    column_max = std::max(column_max, pair.second_idx);
  }
  if (wanted_ct == 0) return;
  const int64_t column_ct = column_max - column_min + 1;
  const bool tiled = !selection_.list && prescreened(plan_, selection_) == nullptr &&
                     row_ct * column_ct + 2 * (row_ct + column_ct) < 6 * wanted_ct;
  if (!tiled) {
    // Each run of wanted pairs of one first record as a tile of one row.
    std::size_t pos = 0;
    while (pos < candidate_ct) {
      if (state.wanted[pos] == 0) {
        ++pos;
        continue;
      }
      const int64_t row = state.candidates[pos].first_idx;
      state.tile_firsts.assign(1, screen.planes(row));
      state.tile_seconds.clear();
      state.tile_positions.clear();
      for (; pos < candidate_ct && state.candidates[pos].first_idx == row; ++pos) {
        if (state.wanted[pos] == 0) continue;
        state.tile_seconds.push_back(screen.planes(state.candidates[pos].second_idx));
        state.tile_positions.push_back(pos);
      }
      state.tile_estimates.resize(state.tile_seconds.size());
      score.estimate_tile(state.tile_firsts, state.tile_seconds, state.tile, state.tile_estimates);
      for (std::size_t j = 0; j < state.tile_positions.size(); ++j)
        state.scores[state.tile_positions[j]] = state.tile_estimates[j];
    }
    return;
  }
  // Candidates in row order: the wanted rows ascend.
  state.tile_firsts.clear();
  state.tile_seconds.clear();
  last_row = -1;
  for (std::size_t pos = 0; pos < candidate_ct; ++pos) {
    const PairIndex pair = state.candidates[pos];
    if (state.wanted[pos] == 0 || pair.first_idx == last_row) continue;
    state.tile_firsts.push_back(screen.planes(pair.first_idx));
    last_row = pair.first_idx;
  }
  for (int64_t column = column_min; column <= column_max; ++column) state.tile_seconds.push_back(screen.planes(column));
  state.tile_estimates.resize(state.tile_firsts.size() * state.tile_seconds.size());
  score.estimate_tile(state.tile_firsts, state.tile_seconds, state.tile, state.tile_estimates);
  std::size_t row_pos = 0;
  last_row = -1;
  for (std::size_t pos = 0; pos < candidate_ct; ++pos) {
    if (state.wanted[pos] == 0) continue;
    const PairIndex pair = state.candidates[pos];
    if (last_row >= 0 && pair.first_idx != last_row) ++row_pos;
    last_row = pair.first_idx;
    const auto column = static_cast<std::size_t>(pair.second_idx - column_min);
    state.scores[pos] = state.tile_estimates[row_pos * state.tile_seconds.size() + column];
  }
}

void PairRun::table_unit(PieceRange unit, WorkerState& state, Slot& slot) const {
  const PairScreen& screen = *plan_.table;
  screen_counts(unit, state);
  for (std::size_t pos = 0; pos < state.candidates.size(); ++pos) {
    const PairIndex pair = state.candidates[pos];
    append_screen_row(slot.chunks[0], screen, pair.first_idx, pair.second_idx, state.counts[pos].nsnp,
                      screen.kinship(pair.first_idx, pair.second_idx, state.counts[pos]));
  }
}

void PairRun::estimate_unit(PieceRange unit, WorkerState& state, Slot& slot) {
  if (plan_.screen != nullptr) {
    screen_unit(unit, state);
  } else if (selection_.list) {
    state.walker.start(std::span<const PairIndex>(*selection_.list)
                           .subspan(static_cast<std::size_t>(unit.begin), static_cast<std::size_t>(unit.end - unit.begin)));
  } else {
    const PairIndex first = pair_at_rank(store_.record_ct(), unit.begin);
    state.walker.start(PairSpan{first.first_idx, first.second_idx, unit.end - unit.begin});
  }
  const PairRecords& records = state.records;
  // With a screen the walker hands over the kept candidates in their order,
  // and each one's counts give the EM its start.
  std::size_t candidate_idx = 0;
  while (state.walker.next(state.records)) {
    EmStartHint hint;
    if (plan_.screen != nullptr && candidate_idx < state.candidates.size() &&
        state.candidates[candidate_idx].first_idx == records.first_idx &&
        state.candidates[candidate_idx].second_idx == records.second_idx) {
      const ScreenCounts& counts = state.counts[candidate_idx];
      ++candidate_idx;
      if (counts.nsnp > 0) {
        hint.kinship = plan_.screen->kinship(records.first_idx, records.second_idx, counts);
        hint.opposite_hom_rate = static_cast<double>(counts.opposite_hom) / counts.nsnp;
        hint.known = true;
      }
    } else {
      ++candidate_idx;
    }
    const PairEstimate pair{records.first_idx, records.second_idx,
                            state.engine->estimate(records.first_idx, records.second_idx, records.first_words,
                                                   records.second_words, hint)};
    pairs_done_.fetch_add(1, std::memory_order_relaxed);
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (keep_estimates_) slot.estimated.push_back(pair);
    // A NaN kinship is not at least the threshold.
    if (selection_.min_kinship && !(kinship_of(pair.em.d) >= *selection_.min_kinship)) continue;
    slot.pairs.push_back(pair);
    for (std::size_t sink_idx = 0; sink_idx < sinks_.size(); ++sink_idx) {
      sinks_[sink_idx]->format(slot.chunks[sink_idx], records.first_id, records.second_id, pair);
    }
  }
}

void PairRun::work(const EngineFactory& make_engine) noexcept {
  try {
    std::unique_ptr<PairEngine> engine;
    try {
      if (plan_.table == nullptr) engine = make_engine();
    } catch (const std::bad_alloc&) {
      throw Error("", 0,
                  "not enough memory for a worker's pair engine (" + std::to_string(store_.marker_ct()) + " markers)");
    }
    std::optional<WorkerState> state_place;
    try {
      state_place.emplace(std::move(engine), store_);
    } catch (const std::bad_alloc&) {
      throw Error("", 0,
                  "not enough memory for a worker's record buffers (" + std::to_string(store_.marker_ct()) +
                      " markers)");
    }
    WorkerState& state = *state_place;
    const auto slot_ct = static_cast<int64_t>(slots_.size());
    for (;;) {
      int64_t unit_idx = 0;
      PieceRange unit{};
      {
        std::unique_lock lock(mutex_);
        slot_free_.wait(lock, [&] { return stopping_ || source_.done() || next_unit_ < next_write_ + slot_ct; });
        if (stopping_ || source_.done()) return;
        unit_idx = next_unit_++;
        unit = source_.next();
      }
      Slot& slot = slot_of(unit_idx);
      slot.pairs.clear();
      slot.estimated.clear();
      for (std::string& chunk : slot.chunks) chunk.clear();
      if (plan_.table != nullptr) {
        table_unit(unit, state, slot);
        pairs_done_.fetch_add(unit.end - unit.begin, std::memory_order_relaxed);
      } else {
        estimate_unit(unit, state, slot);
        if (stopping_.load(std::memory_order_relaxed)) return;
      }
      bool writer_waits_for_it = false;
      {
        std::lock_guard lock(mutex_);
        slot.ready = true;
        writer_waits_for_it = unit_idx == next_write_;
      }
      if (writer_waits_for_it) slot_ready_.notify_one();
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

// Consumes every unit that is ready in order in one go, then frees their
// slots at once, so a worker waits for a slot rarely and is woken once for it.
void PairRun::write(const ProgressFn& progress) {
  const auto slot_ct = static_cast<int64_t>(slots_.size());
  for (;;) {
    int64_t ready_ct = 0;
    bool finished = false;
    {
      std::unique_lock lock(mutex_);
      const auto can_go_on = [&] {
        return failure_ || slot_of(next_write_).ready || (source_.done() && next_write_ == next_unit_);
      };
      slot_ready_.wait_for(lock, kProgressInterval, can_go_on);
      if (failure_) std::rethrow_exception(failure_);
      while (ready_ct < slot_ct && slot_of(next_write_ + ready_ct).ready) ++ready_ct;
      finished = ready_ct == 0 && source_.done() && next_write_ == next_unit_;
    }
    if (ready_ct > 0) {
      // Ready slots are the writer's alone until they are marked free again.
      for (int64_t pos = 0; pos < ready_ct; ++pos) {
        const Slot& slot = slot_of(next_write_ + pos);
        if (plan_.table != nullptr) {
          if (!slot.chunks[0].empty()) (*plan_.write_table)(slot.chunks[0]);
          continue;
        }
        for (std::size_t sink_idx = 0; sink_idx < sinks_.size(); ++sink_idx) {
          PairSink& sink = *sinks_[sink_idx];
          sink.consume(keep_estimates_ && sink.takes_every_estimate() ? slot.estimated : slot.pairs,
                       slot.chunks[sink_idx]);
        }
      }
      {
        std::lock_guard lock(mutex_);
        for (int64_t pos = 0; pos < ready_ct; ++pos) slot_of(next_write_ + pos).ready = false;
        next_write_ += ready_ct;
      }
      if (ready_ct == 1) {
        slot_free_.notify_one();
      } else {
        slot_free_.notify_all();
      }
    }
    if (progress) progress(pairs_done_.load(std::memory_order_relaxed));
    if (finished) return;
  }
}

void PairRun::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  slot_free_.notify_all();
}

void PairRun::rethrow_failure() {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void PairRun::fail(std::exception_ptr error) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(error);
    stopping_ = true;
  }
  slot_free_.notify_all();
  slot_ready_.notify_all();
}

// Stops and joins the workers however the writer leaves.
class Workers {
 public:
  explicit Workers(PairRun& run) : run_(run) {}
  ~Workers() {
    run_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void start(const EngineFactory& make_engine) {
    try {
      threads_.emplace_back([this, &make_engine] { run_.work(make_engine); });
    } catch (const std::system_error& error) {
      throw Error("", 0, std::string("cannot start a worker thread: ") + error.what());
    }
  }

 private:
  PairRun& run_;
  std::vector<std::thread> threads_;
};

}  // namespace

int32_t affinity_cpu_ct() { return available_cpu_ct(); }

PieceRange piece_range(int64_t total, int64_t piece_number, int64_t piece_ct) {
  // floor(total · k / N) = q·k + floor(r·k / N) with total = q·N + r, which
  // stays in range for any total and N below 2^31.
  const int64_t quotient = total / piece_ct;
  const int64_t remainder = total % piece_ct;
  const auto bound = [&](int64_t k) { return quotient * k + remainder * k / piece_ct; };
  return PieceRange{bound(piece_number - 1), bound(piece_number)};
}

int64_t selected_pair_ct(const PackedStore& store, const PairSelection& selection) {
  const PieceRange range =
      piece_range(selection_total(store, selection), selection.piece_number, selection.piece_ct);
  return range.end - range.begin;
}

namespace {

void run_plan(const PackedStore& store, const EngineFactory& make_engine, int32_t thread_ct,
              const PairSelection& selection, std::span<PairSink* const> sinks, const RunPlan& plan,
              const ProgressFn& progress) {
  const int64_t pair_ct = selected_pair_ct(store, selection);
  if (pair_ct == 0) return;
  const auto worker_ct = static_cast<int32_t>(std::clamp<int64_t>(thread_ct, 1, pair_ct));
  PairRun run(store, selection, sinks, plan, worker_ct);
  {
    Workers workers(run);
    for (int32_t worker_idx = 0; worker_idx < worker_ct; ++worker_idx) workers.start(make_engine);
    run.write(progress);
  }
  // A worker can fail after the last unit was consumed (its engine factory,
  // say, once the others had done every unit); that failure counts too.
  run.rethrow_failure();
}

}  // namespace

bool scores_every_passed_pair(const PairScreen& screen, const ScoreKinship& score, double min_kinship) {
  const int64_t total = pair_ct_of(screen.record_ct());
  const int64_t sample_ct = std::min(total, kScoreSamplePairs);
  const std::size_t prefix_ct = screen.prefix_block_ct();
  int64_t passed_ct = 0;
  int64_t ruled_out_ct = 0;
  ScoreKinship::Row first_row;
  ScoreKinship::Row second_row;
  for (int64_t sample = 0; sample < sample_ct; ++sample) {
    // Ranks spread evenly over every pair, the last pair's among them.
    const PairIndex pair = pair_at_rank(screen.record_ct(), sample_ct > 1 ? sample * (total - 1) / (sample_ct - 1) : 0);
    score.decode(screen.planes(pair.first_idx), first_row);
    score.decode(screen.planes(pair.second_idx), second_row);
    if (screen.score_alone_rules_out(pair.first_idx, pair.second_idx, score.estimate(first_row, second_row),
                                     score.margin(), min_kinship)) {
      ++ruled_out_ct;
    }
    const std::optional<ScreenCounts> counts = counts_past_prefix(screen, pair, prefix_ct, min_kinship);
    if (counts && screen.first_stage_passes(pair.first_idx, pair.second_idx, *counts, min_kinship)) ++passed_ct;
  }
  return sample_ct > 0 && 4 * passed_ct >= sample_ct && 4 * ruled_out_ct >= 3 * sample_ct;
}

void run_pairs(const PackedStore& store, const EngineFactory& make_engine, int32_t thread_ct,
               const PairSelection& selection, std::span<PairSink* const> sinks, const ProgressFn& progress) {
  RunPlan plan;
  if (selection.min_kinship) plan.screen = selection.screen;
  run_plan(store, make_engine, thread_ct, selection, sinks, plan, progress);
}

void run_screen_table(const PackedStore& store, const PairScreen& screen, int32_t thread_ct,
                      const PairSelection& selection, const ChunkWriter& write_chunk, const ProgressFn& progress) {
  RunPlan plan;
  plan.table = &screen;
  plan.write_table = &write_chunk;
  run_plan(store, {}, thread_ct, selection, {}, plan, progress);
}

}  // namespace kin::kinstate
