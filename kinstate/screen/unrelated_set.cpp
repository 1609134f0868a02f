#include "kinstate/screen/unrelated_set.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <queue>
#include <thread>
#include <utility>

namespace kin::kinstate {
namespace {

// The rule is asked with the threshold a hair lower than the selection's,
// so that rounding in the bound's arithmetic at other inbreeding values
// cannot make the superset miss a pair at the edge.
constexpr double kCandidateSlack = 1e-9;

std::vector<uint8_t> unrelated_pass(const PairScreen& screen, double min_kinship, int32_t thread_ct,
                                    const CandidateRequest* request, int64_t& related_pair_ct,
                                    std::vector<PairIndex>* candidates) {
  const int64_t record_ct = screen.record_ct();
  // Related pairs of each first record, found kRowsPerUnit rows at a time
  // (the screen's tiles then read each column's planes once for all of
  // them), units shared out one at a time.
  constexpr int64_t kRowsPerUnit = 32;
  std::vector<std::vector<int64_t>> related(static_cast<std::size_t>(record_ct));
  // Candidates by first record: their second records.
  std::vector<std::vector<int64_t>> row_candidates(request != nullptr ? static_cast<std::size_t>(record_ct) : 0);
  // With candidates, the counts are taken in two parts, the prefix stage's
  // blocks and the rest, so that the prefix rule sees what it sees in the
  // selection; together they are the whole count.
  const std::size_t prefix_ct = request != nullptr ? screen.prefix_block_ct() : 0;
  const double candidate_kinship = request != nullptr ? request->min_kinship - kCandidateSlack : 0.0;
  std::atomic<int64_t> next_unit{0};
  auto work = [&] {
    std::vector<ScreenCounts> counts;
    std::vector<ScreenCounts> rest;
    for (int64_t unit = next_unit++; unit * kRowsPerUnit < record_ct - 1; unit = next_unit++) {
      const int64_t first_row = unit * kRowsPerUnit;
      const int64_t end_row = std::min(record_ct - 1, first_row + kRowsPerUnit);
      int64_t pair_ct = 0;
      for (int64_t i = first_row; i < end_row; ++i) pair_ct += record_ct - i - 1;
      counts.resize(static_cast<std::size_t>(pair_ct));
      const PairSpan span{first_row, first_row + 1, pair_ct};
      if (prefix_ct > 0) {
        rest.resize(static_cast<std::size_t>(pair_ct));
        screen.span_counts(span, counts, 0, prefix_ct);
        screen.span_counts(span, rest, prefix_ct, SIZE_MAX);
      } else {
        screen.span_counts(span, counts);
      }
      std::size_t pos = 0;
      for (int64_t i = first_row; i < end_row; ++i) {
        std::vector<int64_t>& row = related[static_cast<std::size_t>(i)];
        int64_t rank = request != nullptr ? pair_rank(record_ct, i, i + 1) : 0;
        for (int64_t j = i + 1; j < record_ct; ++j, ++pos, ++rank) {
          ScreenCounts pair = counts[pos];
          if (request != nullptr && rank >= request->rank_begin && rank < request->rank_end) {
            const double first_f = request->upper_inbreeding[static_cast<std::size_t>(i)];
            const double second_f = request->upper_inbreeding[static_cast<std::size_t>(j)];
            const bool ruled_out =
                prefix_ct > 0 && screen.prefix_rules_out(i, j, pair, candidate_kinship, first_f, second_f);
            if (prefix_ct > 0) pair += rest[pos];
            if (!ruled_out && screen.passes(i, j, pair, candidate_kinship, first_f, second_f))
              row_candidates[static_cast<std::size_t>(i)].push_back(j);
          } else if (prefix_ct > 0) {
            pair += rest[pos];
          }
          // KING-robust's kinship between families is at most the form within
          // them, (A - 2B) / (H1 + H2), below a half, so the count of the
          // first's heterozygotes is needed only where that reaches the bound.
          const double within = (static_cast<double>(pair.het_het) - 2.0 * pair.opposite_hom) / pair.het_sum;
          if (!(within >= min_kinship)) continue;
          if (king_robust_kinship(pair, screen.first_het_ct(i, j)) >= min_kinship) row.push_back(j);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int32_t t = 1; t < std::max(1, thread_ct); ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  if (candidates != nullptr) {
    candidates->clear();
    for (int64_t i = 0; i < static_cast<int64_t>(row_candidates.size()); ++i) {
      for (int64_t j : row_candidates[static_cast<std::size_t>(i)]) candidates->push_back(PairIndex{i, j});
    }
  }

  std::vector<std::vector<int64_t>> neighbours(static_cast<std::size_t>(record_ct));
  related_pair_ct = 0;
  for (int64_t i = 0; i < record_ct; ++i) {
    for (int64_t j : related[static_cast<std::size_t>(i)]) {
      neighbours[static_cast<std::size_t>(i)].push_back(j);
      neighbours[static_cast<std::size_t>(j)].push_back(i);
      ++related_pair_ct;
    }
  }
  std::vector<int64_t> degree(static_cast<std::size_t>(record_ct));
  std::priority_queue<std::pair<int64_t, int64_t>> queue;  // (degree, record), stale entries skipped
  for (int64_t i = 0; i < record_ct; ++i) {
    degree[static_cast<std::size_t>(i)] = static_cast<int64_t>(neighbours[static_cast<std::size_t>(i)].size());
    if (degree[static_cast<std::size_t>(i)] > 0) queue.emplace(degree[static_cast<std::size_t>(i)], i);
  }
  std::vector<uint8_t> keep(static_cast<std::size_t>(record_ct), 1);
  while (!queue.empty()) {
    const auto [entry_degree, record] = queue.top();
    queue.pop();
    const auto idx = static_cast<std::size_t>(record);
    if (keep[idx] == 0 || entry_degree != degree[idx] || degree[idx] == 0) continue;
    keep[idx] = 0;
    for (int64_t other : neighbours[idx]) {
      const auto other_idx = static_cast<std::size_t>(other);
      if (keep[other_idx] == 0) continue;
      if (--degree[other_idx] > 0) queue.emplace(degree[other_idx], other);
    }
    degree[idx] = 0;
  }
  return keep;
}

}  // namespace

std::vector<uint8_t> unrelated_set(const PairScreen& screen, double min_kinship, int32_t thread_ct,
                                   int64_t& related_pair_ct) {
  return unrelated_pass(screen, min_kinship, thread_ct, nullptr, related_pair_ct, nullptr);
}

std::vector<uint8_t> unrelated_set(const PairScreen& screen, double min_kinship, int32_t thread_ct,
                                   const CandidateRequest& request, int64_t& related_pair_ct,
                                   std::vector<PairIndex>& candidates) {
  return unrelated_pass(screen, min_kinship, thread_ct, &request, related_pair_ct, &candidates);
}

}  // namespace kin::kinstate
