/*
 * Turns allele frequencies into a table of state probabilities that pairs of packed records are
 * then estimated from by lookup. Markers with the same frequency or sample count share one model,
 * computed once, and states whose columns are fixed multiples of each other in a genotype row
 * share one term. In converged mode with the merged kernel, a pair is reduced to weighted entries,
 * one per model and genotype pair seen, which go through Newton's method and then the EM
 * iteration; otherwise nine vectors are filled marker by marker for the plain estimators. The
 * table is const and shared between engines, while each engine writes its own buffers during an
 * estimate, so one engine must not run two estimates at once.
 */
#include "kinstate/em/table_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <utility>

#include "kinstate/em/newton_polish.hpp"
#include "kinstate/em/state_prob.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {
namespace {

// One observed pair's merged entries: term_ct term values each, and the
// number of markers each stands for.
struct RowEntries {
  const StateProbTable::RowTerms* terms = nullptr;
  // Entry e's term t lies at e · term_ct + t. Both spans view the engine's buffers, which must not
  // grow while a row is in use.
  std::span<const double> values;
  std::span<const double> weights;
};

using TermSums = std::array<double, kStateCt>;
using TermHessian = std::array<double, 45>;

// The row's terms' coefficients under d: Σ ratio · d over each term's states.
TermSums term_coefs(const StateProbTable::RowTerms& terms, const Coefficients& d) {
  // If states 4 and 8 share a term with ratios 1 and 0.5, then d = 0.2 and 0.1 give it the
  // coefficient 0.2 + 0.05 = 0.25. States without a term add nothing, as their probability is 0 at
  // each model.
  TermSums coefs{};
  for (std::size_t k = 0; k < kStateCt; ++k) {
    if (terms.term_of[k] != StateProbTable::kNoTerm) coefs[terms.term_of[k]] += terms.ratio[k] * d[k];
  }
  return coefs;
}

// Σ w·v / L per term over a row's entries, and with kHessian the lower
// triangle of Σ w·v·vᵀ / L², L = coefs · v; T terms, fixed so that the
// loops over them unroll. Tried: four entries at a time, each into sums of
// its own: no faster.
template <std::size_t T, bool kHessian>
void add_row_sums(const RowEntries& row, const TermSums& coefs, TermSums& sums, TermHessian& h) {
  std::array<double, T> acc{};
  std::array<double, T * (T + 1) / 2> acc_h{};
  const double* values = row.values.data();
  for (std::size_t e = 0; e < row.weights.size(); ++e, values += T) {
    double likelihood = coefs[0] * values[0];
    for (std::size_t t = 1; t < T; ++t) likelihood += coefs[t] * values[t];
    // L must not be 0 here. Entries whose terms are all 0 are left out by estimate_merged; for the
    // others d has to put weight on a term they hold.
    const double inverse = 1.0 / likelihood;
    const double ratio = row.weights[e] * inverse;
    // With weight 3, coefs {0.5, 0.5} and values {0.2, 0.4}, L is 0.3 and the entry adds 2 and 4.
    // Weighted by coefs these give back 3, the entry's markers.
    for (std::size_t t = 0; t < T; ++t) acc[t] += ratio * values[t];
    if constexpr (kHessian) {
      std::array<double, T> scaled;
      for (std::size_t t = 0; t < T; ++t) scaled[t] = values[t] * inverse;
      for (std::size_t t = 0; t < T; ++t) {
        const double row_factor = row.weights[e] * scaled[t];
        // Packed lower triangle: element (t, u) with u <= t is at t(t+1)/2 + u, so (2, 1) is at 3
        // + 1 = 4.
        for (std::size_t u = 0; u <= t; ++u) acc_h[t * (t + 1) / 2 + u] += row_factor * scaled[u];
      }
    }
  }
  // Overwrites the first T elements and leaves the rest alone, so callers pass zeroed arrays for
  // each row and do the adding over rows themselves.
  for (std::size_t t = 0; t < T; ++t) sums[t] = acc[t];
  if constexpr (kHessian) {
    for (std::size_t i = 0; i < acc_h.size(); ++i) h[i] = acc_h[i];
  }
}

// Picks the instance of add_row_sums whose T equals the row's term count, known only at run time.
// The count must be 1 to 9: callers skip rows without entries first, since such a row may have no
// terms and would index before the table's start.
template <bool kHessian>
void row_sums(const RowEntries& row, const TermSums& coefs, TermSums& sums, TermHessian& h) {
  using Fn = void (*)(const RowEntries&, const TermSums&, TermSums&, TermHessian&);
  static constexpr std::array<Fn, kStateCt> kByTermCt = {
      add_row_sums<1, kHessian>, add_row_sums<2, kHessian>, add_row_sums<3, kHessian>,
      add_row_sums<4, kHessian>, add_row_sums<5, kHessian>, add_row_sums<6, kHessian>,
      add_row_sums<7, kHessian>, add_row_sums<8, kHessian>, add_row_sums<9, kHessian>};
  kByTermCt[row.terms->term_ct - 1](row, coefs, sums, h);
}

// A pair's merged entries, row by row, as the converged iteration and
// Newton's method see them: the terms' sums taken back to the states.
class MergedLikelihood final : public NewtonLikelihood {
 public:
  explicit MergedLikelihood(const std::array<RowEntries, 9>& rows) : rows_(rows) {}

  void state_sums(const Coefficients& d, Coefficients& sums) const override {
    sums = {};
    // Only fills the parameter; with kHessian false it is neither read nor written.
    TermHessian unused;
    for (const RowEntries& row : rows_) {
      if (row.weights.empty()) continue;
      TermSums term_sums{};
      row_sums<false>(row, term_coefs(*row.terms, d), term_sums, unused);
      add_to_states(*row.terms, term_sums, sums);
    }
  }
  double loglik(const Coefficients& d) const override {
    double sum = 0.0;
    for (const RowEntries& row : rows_) {
      if (row.weights.empty()) continue;
      const TermSums coefs = term_coefs(*row.terms, d);
      const std::size_t term_ct = row.terms->term_ct;
      for (std::size_t e = 0; e < row.weights.size(); ++e) {
        double likelihood = 0.0;
        for (std::size_t t = 0; t < term_ct; ++t) likelihood += coefs[t] * row.values[e * term_ct + t];
        // An entry standing for w markers adds w · log L, the same as w equal markers would one by
        // one.
        sum += row.weights[e] * std::log(likelihood);
      }
    }
    return sum;
  }
  // Gradient and curvature in one pass: h receives Σ w·Pk·Pj / L², the negated second derivatives
  // of the log-likelihood. Each is the matching term element times both states' ratios, because L
  // depends on d[k] only through ratio[k] times its term's coefficient.
  void newton_sums(const Coefficients& d, Coefficients& sums, PackedHessian& h) const override {
    sums = {};
    h = {};
    for (const RowEntries& row : rows_) {
      if (row.weights.empty()) continue;
      TermSums term_sums{};
      TermHessian term_h{};
      row_sums<true>(row, term_coefs(*row.terms, d), term_sums, term_h);
      const StateProbTable::RowTerms& terms = *row.terms;
      add_to_states(terms, term_sums, sums);
      for (std::size_t k = 0; k < kStateCt; ++k) {
        if (terms.term_of[k] == StateProbTable::kNoTerm) continue;
        for (std::size_t j = 0; j <= k; ++j) {
          if (terms.term_of[j] == StateProbTable::kNoTerm) continue;
          // Terms need not be in the order of their states: if state 4 holds term 2 and state 5
          // term 1, k is the later state but has the smaller term. Ordering the two keeps the
          // index in the stored triangle, here 3 + 1 = 4.
          const std::size_t a = std::max(terms.term_of[k], terms.term_of[j]);
          const std::size_t b = std::min(terms.term_of[k], terms.term_of[j]);
          h[k * (k + 1) / 2 + j] += terms.ratio[k] * terms.ratio[j] * term_h[a * (a + 1) / 2 + b];
        }
      }
    }
  }

 private:
  // The transpose of term_coefs: each state gets its term's whole sum times its ratio, not a share
  // of it, since this is the derivative by d[k]. It adds, so that rows accumulate.
  static void add_to_states(const StateProbTable::RowTerms& terms, const TermSums& term_sums, Coefficients& sums) {
    for (std::size_t k = 0; k < kStateCt; ++k) {
      if (terms.term_of[k] != StateProbTable::kNoTerm) sums[k] += terms.ratio[k] * term_sums[terms.term_of[k]];
    }
  }

  // A reference, so the array must outlive this object.
  const std::array<RowEntries, 9>& rows_;
};

}  // namespace

// Only the largest count decides, so an empty span gives false. Single markers with fewer than 4
// alleles do not prevent a true; the table gives those the plain powers.
bool draws_from_counts(std::span<const int64_t> allele_cts) {
  int64_t most = 0;
  for (const int64_t count : allele_cts) most = std::max(most, count);
  return most >= 4 && most <= kSampledAlleleMax;
}

StateProbTable::StateProbTable(std::span<const double> freqs, std::span<const int64_t> allele_cts, double error)
    : marker_models_(freqs.size(), kNoModel) {
  // A model is a frequency's powers (allele count 0, keyed by the
  // frequency's bits) or draws from allele_ct alleles of which counted are
  // the counted allele.
  std::map<std::pair<int64_t, uint64_t>, uint32_t> models;
  double opposite_sum = 0.0;
  int64_t open_ct = 0;
  for (std::size_t m = 0; m < freqs.size(); ++m) {
    const double p = freqs[m];
    // Written as a negation so that a NaN frequency fails too. Such a marker keeps kNoModel and
    // enters no model's list.
    if (!(p >= 0.0 && p <= 1.0)) continue;
    const int64_t allele_ct = allele_cts.empty() ? 0 : allele_cts[m];
    // sampled_state_probs gives NaN below 4 alleles, so smaller counts fall back to the powers of
    // p.
    const bool sampled = allele_ct >= 4;
    // The count is recovered from the frequency: 0.3 of 20 alleles gives 6. With p in 0..1 it
    // stays within 0..allele_ct.
    const int64_t counted = sampled ? std::llround(p * static_cast<double>(allele_ct)) : 0;
    const std::pair<int64_t, uint64_t> key =
        sampled ? std::pair<int64_t, uint64_t>(allele_ct, static_cast<uint64_t>(counted))
                : std::pair<int64_t, uint64_t>(0, std::bit_cast<uint64_t>(p));
    // The size is taken before the insertion, so models are numbered 0, 1, 2 in order of first
    // appearance, the order in which their blocks are appended to values_.
    auto [found, added] = models.try_emplace(key, static_cast<uint32_t>(models.size()));
    marker_models_[m] = found->second;
    if (added) {
      auto true_probs = [&](int32_t g1, int32_t g2) {
        if (sampled) return sampled_state_probs(g1, g2, counted, allele_ct);
        std::array<double, kStateCt> probs;
        for (std::size_t k = 0; k < kStateCt; ++k) probs[k] = kStateProbFns[k](g1, g2, p);
        return probs;
      };
      auto emitted = [error](int32_t observed, int32_t true_genotype) {
        // At error 0.03 the true genotype is seen with 0.97 + 0.01 = 0.98 and each of the two
        // others with 0.01.
        return (observed == true_genotype ? 1.0 - error : 0.0) + error / 3.0;
      };
      for (int32_t first = 0; first <= 2; ++first) {
        for (int32_t second = 0; second <= 2; ++second) {
          std::array<double, kStateCt> cell{};
          if (error == 0.0) {
            cell = true_probs(first, second);
          } else {
            // Summed in the order of prob_with_error.
            for (int32_t g1 = 0; g1 <= 2; ++g1) {
              for (int32_t g2 = 0; g2 <= 2; ++g2) {
                const std::array<double, kStateCt> probs = true_probs(g1, g2);
                const double weight = emitted(first, g1) * emitted(second, g2);
                for (std::size_t k = 0; k < kStateCt; ++k) cell[k] += weight * probs[k];
              }
            }
          }
          // Each model appends 81 values, nine pairs of nine states. Model 2, pair 1,2, state 4
          // lands at 162 + 45 + 3 = 210.
          values_.insert(values_.end(), cell.begin(), cell.end());
        }
      }
    }
    if (p > 0.0 && p < 1.0) {
      // State 9's probability of opposite homozygotes, summed per marker and not per model, so a
      // model counts as often as it occurs. At p = 0.5 with plain powers and no error a marker
      // adds 0.0625 twice.
      opposite_sum += model_row(found->second, 0, 2)[kStateCt - 1] + model_row(found->second, 2, 0)[kStateCt - 1];
      ++open_ct;
    }
  }
  if (open_ct > 0) unrelated_opposite_rate_ = opposite_sum / static_cast<double>(open_ct);

  // A counting sort of markers by model. Counts are stored one place up, so the running sum turns
  // them into starts: models {0, 1, none, 0} give offsets {0, 2, 3} and markers {0, 3, 1}.
  model_offsets_.assign(model_ct() + 1, 0);
  for (const uint32_t model : marker_models_) {
    if (model != kNoModel) ++model_offsets_[model + 1];
  }
  for (std::size_t model = 0; model < model_ct(); ++model) model_offsets_[model + 1] += model_offsets_[model];
  model_markers_.resize(model_offsets_.back());
  // Write positions are a copy, which leaves the offsets intact; going through m upwards keeps
  // each model's markers ascending.
  std::vector<std::size_t> next(model_offsets_.begin(), model_offsets_.end() - 1);
  for (std::size_t m = 0; m < marker_models_.size(); ++m) {
    if (marker_models_[m] != kNoModel) model_markers_[next[marker_models_[m]]++] = static_cast<uint32_t>(m);
  }

  // Each row's terms: a state joins the first term whose column it is a
  // fixed multiple of at every model (exactly, as the table's products make
  // the multiples of a cell with the same powers), or begins one.
  const std::size_t model_count = model_ct();
  for (uint32_t pair = 0; pair < 9; ++pair) {
    RowTerms& terms = row_terms_[pair];
    terms.term_of.fill(kNoTerm);
    std::array<std::size_t, kStateCt> base_state{};
    auto value = [&](std::size_t model, std::size_t state) { return model_row(static_cast<uint32_t>(model), pair / 3, pair % 3)[state]; };
    for (std::size_t k = 0; k < kStateCt; ++k) {
      // The first model where state k is possible for this pair. If there is none the state keeps
      // kNoTerm, as state 1 does for 0,1 without error.
      std::size_t nonzero_model = model_count;
      for (std::size_t model = 0; model < model_count && nonzero_model == model_count; ++model) {
        if (value(model, k) != 0.0) nonzero_model = model;
      }
      if (nonzero_model == model_count) continue;
      for (std::size_t t = 0; t < terms.term_ct && terms.term_of[k] == kNoTerm; ++t) {
        const std::size_t base = base_state[t];
        // Zero where state k is not: no multiple of this base can match, and the ratio would
        // divide by 0.
        if (value(nonzero_model, base) == 0.0) continue;
        // Taken at one model, then required exactly at each. For 0,1 without error, state 8 is
        // p·q² and state 4 is 2·p·q², so state 8 joins with ratio 0.5. A miss by rounding only
        // costs an extra term.
        const double ratio = value(nonzero_model, k) / value(nonzero_model, base);
        bool multiple = true;
        for (std::size_t model = 0; model < model_count && multiple; ++model)
          multiple = value(model, k) == ratio * value(model, base);
        if (multiple) {
          terms.term_of[k] = static_cast<uint8_t>(t);
          terms.ratio[k] = ratio;
        }
      }
      if (terms.term_of[k] == kNoTerm) {
        base_state[terms.term_ct] = k;
        terms.term_of[k] = static_cast<uint8_t>(terms.term_ct++);
        terms.ratio[k] = 1.0;
      }
    }
    std::vector<double>& values = term_values_[pair];
    values.reserve(model_count * terms.term_ct);
    for (std::size_t model = 0; model < model_count; ++model) {
      for (std::size_t t = 0; t < terms.term_ct; ++t) values.push_back(value(model, base_state[t]));
    }
    // Looking at the terms is enough, as the other states are nonzero multiples of them. At p = 0
    // without error, 0,1 is impossible in each state and its flag stays 0.
    possible_[pair].assign(model_count, 0);
    for (std::size_t model = 0; model < model_count; ++model) {
      for (std::size_t t = 0; t < terms.term_ct; ++t) {
        if (values[model * terms.term_ct + t] != 0.0) possible_[pair][model] = 1;
      }
    }
  }
}

TablePairEngine::TablePairEngine(std::shared_ptr<const StateProbTable> table, EmMode mode, TableKernel kernel)
    : table_(std::move(table)), mode_(mode), kernel_(kernel) {
  // Prepares only the buffers of the path that estimate takes, so this condition and the one there
  // must stay the same. A marker yields at most one entry, so the reserved room suffices.
  if (mode_ == EmMode::kConverged && kernel_ == TableKernel::kMerged) {
    for (uint32_t pair = 0; pair < 9; ++pair) {
      entry_terms_[pair].reserve(table_->marker_ct() * table_->row_terms(pair).term_ct);
      entry_weights_[pair].reserve(table_->marker_ct());
    }
  } else {
    for (std::vector<double>& vector : state_probs_) vector.assign(table_->marker_ct(), 0.0);
  }
}

EmResult TablePairEngine::estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words) {
  return estimate(first_words, second_words, EmStartHint{});
}

EmResult TablePairEngine::estimate(std::span<const uint64_t> first_words, std::span<const uint64_t> second_words,
                                   const EmStartHint& hint) {
  // The hint matters only in converged mode; the classic estimate begins at its fixed start.
  const Coefficients start = mode_ == EmMode::kConverged ? em_start_from(hint, table_->unrelated_opposite_rate())
                                                         : kEmStart;
  if (mode_ == EmMode::kConverged && kernel_ == TableKernel::kMerged)
    return estimate_merged(first_words, second_words, start);
  return estimate_plain(first_words, second_words, start);
}

EmResult TablePairEngine::estimate_plain(std::span<const uint64_t> first_words,
                                         std::span<const uint64_t> second_words, const Coefficients& start) {
  const std::size_t marker_ct = table_->marker_ct();
  for (std::size_t m = 0; m < marker_ct; ++m) {
    const uint32_t first = packed_get(first_words, m);
    const uint32_t second = packed_get(second_words, m);
    if (first == kMissingCode || second == kMissingCode) {
      // The buffers still hold the previous pair's values, so a missing marker has to be zeroed;
      // zeros in all nine states mark it as one to skip.
      for (std::vector<double>& vector : state_probs_) vector[m] = 0.0;
      continue;
    }
    const std::span<const double, kStateCt> row = table_->row(m, first, second);
    for (std::size_t k = 0; k < kStateCt; ++k) state_probs_[k][m] = row[k];
  }
  StateProbVectors spans;
  for (std::size_t k = 0; k < kStateCt; ++k) spans[k] = state_probs_[k];
  const auto count = static_cast<int32_t>(marker_ct);
  if (mode_ == EmMode::kConverged) return em_estimate_converged(count, spans, start);
  EmResult result = em_estimate(count, spans);
  // A separate pass over the markers, spent only if the value is wanted.
  if (loglik_wanted_) result.loglik = em_loglik(count, spans, result.d);
  return result;
}

EmResult TablePairEngine::estimate_merged(std::span<const uint64_t> first_words,
                                          std::span<const uint64_t> second_words, const Coefficients& start) {
  for (uint32_t pair = 0; pair < 9; ++pair) {
    // Clearing keeps the capacity reserved by the constructor.
    entry_terms_[pair].clear();
    entry_weights_[pair].clear();
  }
  // Model by model, its markers' genotype pairs counted at 4 · first +
  // second, so that a missing code (3) in either lands on a count not read.
  const std::span<const uint32_t> markers = table_->model_markers();
  const std::span<const std::size_t> offsets = table_->model_offsets();
  int32_t informative_ct = 0;
  for (std::size_t model = 0; model + 1 < offsets.size(); ++model) {
    std::array<int32_t, 16> counts{};
    for (std::size_t i = offsets[model]; i < offsets[model + 1]; ++i) {
      const uint32_t m = markers[i];
      ++counts[4 * packed_get(first_words, m) + packed_get(second_words, m)];
    }
    for (uint32_t pair = 0; pair < 9; ++pair) {
      // The pair index counts in threes and the counts in fours: pair 7, which is 2,1, reads 4 · 2
      // + 1 = 9.
      const int32_t weight = counts[4 * (pair / 3) + pair % 3];
      if (weight == 0) continue;
      // A pair of genotypes that no state gives is no marker of the estimate.
      if (!table_->model_possible(static_cast<uint32_t>(model), pair)) continue;
      const std::span<const double> terms = table_->model_terms(static_cast<uint32_t>(model), pair);
      entry_terms_[pair].insert(entry_terms_[pair].end(), terms.begin(), terms.end());
      entry_weights_[pair].push_back(static_cast<double>(weight));
      // Counts markers, not entries: an entry of weight 5 adds 5.
      informative_ct += weight;
    }
  }
  std::array<RowEntries, 9> rows;
  // The spans are taken only now that the buffers are full, since growth could move their storage.
  for (uint32_t pair = 0; pair < 9; ++pair) rows[pair] = {&table_->row_terms(pair), entry_terms_[pair], entry_weights_[pair]};
  const MergedLikelihood likelihood(rows);
  int32_t newton_ct = 0;
  // With no informative marker there is nothing to polish, and the start is passed on unchanged.
  const Coefficients polished = informative_ct > 0 ? newton_polish(likelihood, informative_ct, start, newton_ct) : start;
  EmResult result = converge_em(likelihood, informative_ct, polished, loglik_wanted_);
  // The reported count covers Newton's steps as well as those of converge_em.
  result.iteration_ct += newton_ct;
  return result;
}

}  // namespace kin::kinstate
