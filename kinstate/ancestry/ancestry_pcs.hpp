// Ancestry components and each individual's own allele frequencies.
//
// One frequency per marker, pooled over a sample of several ancestries, makes
// unrelated people of the same ancestry look related. So, as PC-AiR and
// PC-Relate do: principal components of the genotypes of a set of mutually
// unrelated individuals (the fit set), every individual projected onto them,
// and each individual's frequency at each marker predicted from its scores by
// a linear regression per marker fitted on the fit set.
//
// Components: the top K eigenvectors of the fit set's GRM X X' / M, X its
// genotypes at the markers of minor allele frequency >= kAncestryMinMaf in
// the fit set, each column centred and scaled by the fit set's own frequency
// p, (g - 2p) / sqrt(2p (1 - p)), a missing genotype 0 after centring.
// Scores: every individual's standardized genotypes times the fit set's SNP
// loadings, scaled so that the fit set's scores are its eigenvectors (unit
// length over the fit set, as PLINK's and GCTA's .eigenvec); an individual
// outside the fit set is projected in the same scale.
// Frequencies: per marker polymorphic in the fit set, the least-squares fit of
// the fit set's g / 2 (typed genotypes only) on [1, score_1 .. score_K];
// an individual's frequency is its [1, scores] times the marker's
// coefficients, clipped to [clip_bound, 1 - clip_bound], clip_bound being
// max(kAncestryMinClip, 1 / (2 · fit set size)): nearer 0 or 1 than one copy
// among the fit set's alleles the data say nothing.
//
// The components come from a randomized block subspace iteration over the
// genotypes, decoded tile by tile from the 2-bit codes (never the n x M
// matrix whole), at most 15 passes; then one pass projects everyone and one
// fits the regressions. Cost: about 4 n_fit M (K + 10) multiply-adds a pass;
// memory: a few n x (K + 10) matrices a thread.
//
// Each predicted frequency carries sampling error, Var ~ leverage · p(1 -
// p) / 2 with leverage about (K + 1) / fit set size: components past the
// population structure add noise (no bias), so K should stay small next to
// the fit set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/plink_fileset.hpp"
#include "kinstate/records/individual_freqs.hpp"

namespace kin::kinstate {

// Markers rarer than this in the fit set carry mostly noise into the GRM and
// are left out of the components (still fitted for the frequencies).
inline constexpr double kAncestryMinMaf = 0.01;
// Fewer markers than this (after the minor allele frequency filter) give
// components of noise: an error.
inline constexpr int64_t kAncestryMinMarkerCt = 100;
// A fit set larger than this is thinned to this many evenly spaced members:
// the components of 20,000 unrelated individuals are as sharp as ancestry
// needs, and the cost of the fit grows with its size.
inline constexpr int64_t kAncestryMaxFitCt = 20000;
// The lowest clip bound: a predicted frequency of 0.005 already gives a
// marker a weight 1 / (p (1 - p)) of about 200 in a pair's estimate; closer to
// 0 or 1 one marker's weight would swamp the rest.
inline constexpr double kAncestryMinClip = 0.005;

class AncestryModel final : public IndividualFreqs {
 public:
  // scores: individual_ct rows of pc_ct + 1 (1, then the K scores);
  // coefficients: marker_ct rows of pc_ct + 1, NaN rows for markers left out.
  // leverages: individual_ct values (see leverage()).
  AncestryModel(int32_t pc_ct, std::vector<double> eigenvalues, std::vector<double> scores,
                std::vector<double> coefficients, std::vector<double> leverages, double clip_bound,
                std::vector<int64_t> fit_samples, int64_t component_marker_ct, int32_t iteration_ct);

  std::size_t marker_ct() const noexcept override { return coefficients_.size() / width(); }
  int64_t individual_ct() const noexcept override { return static_cast<int64_t>(scores_.size() / width()); }
  // coefficients · [1, scores], clipped; NaN for a marker left out.
  void fill(int64_t record_idx, std::span<double> out) const override;

  int32_t pc_ct() const noexcept { return pc_ct_; }
  // The fit set's GRM's top K eigenvalues, largest first.
  std::span<const double> eigenvalues() const noexcept { return eigenvalues_; }
  // Individual record_idx's [1, score_1 .. score_K].
  std::span<const double> scores(int64_t record_idx) const noexcept {
    return std::span<const double>(scores_).subspan(static_cast<std::size_t>(record_idx) * width(), width());
  }
  // Marker marker_idx's K + 1 coefficients (intercept first), NaN when left out.
  std::span<const double> coefficients(std::size_t marker_idx) const noexcept {
    return std::span<const double>(coefficients_).subspan(marker_idx * width(), width());
  }
  // z' (Z'Z)^-1 z, z the individual's [1, scores] and Z the fit set's: a
  // predicted frequency's sampling variance in units of a genotype's,
  // Var(p_hat) ~ leverage · p (1 - p) / 2 (about (K + 1) / fit set size).
  double leverage(int64_t record_idx) const noexcept { return leverages_[static_cast<std::size_t>(record_idx)]; }
  // So 2 p_hat (1 - p_hat) falls short of 2p(1 - p) by the factor
  // 1 - leverage / 2 on average; this is its inverse, which for K = 0 (the
  // pooled frequency of n individuals) is the familiar 2n / (2n - 1).
  double het_factor(int64_t record_idx) const noexcept { return 1.0 / (1.0 - 0.5 * leverage(record_idx)); }
  double clip_bound() const noexcept { return clip_bound_; }
  // The samples of the fit set, ascending (after any thinning).
  std::span<const int64_t> fit_samples() const noexcept { return fit_samples_; }
  // The markers that went into the components.
  int64_t component_marker_ct() const noexcept { return component_marker_ct_; }
  // Passes of the subspace iteration over the genotypes.
  int32_t iteration_ct() const noexcept { return iteration_ct_; }

 private:
  std::size_t width() const noexcept { return static_cast<std::size_t>(pc_ct_) + 1; }

  int32_t pc_ct_;
  std::vector<double> eigenvalues_;
  std::vector<double> scores_;
  std::vector<double> coefficients_;
  std::vector<double> leverages_;
  double clip_bound_;
  std::vector<int64_t> fit_samples_;
  int64_t component_marker_ct_;
  int32_t iteration_ct_;
};

// The model of codes (.bed codes of A1, the counted allele, whose frequencies
// it predicts) with pc_ct components fitted on the samples i with
// unrelated[i] != 0 (every sample when unrelated is empty), on thread_ct
// threads. The same inputs and thread_ct give the same model; another
// thread_ct differs by rounding only. Throws kin::Error when pc_ct is below 1
// or not below the fit set's size, when fewer than kAncestryMinMarkerCt
// markers pass the filter, or when the GRM has fewer than pc_ct components
// above 0.
AncestryModel fit_ancestry(const VariantMajorCodes& codes, std::span<const uint8_t> unrelated, int32_t pc_ct,
                           int32_t thread_ct);

}  // namespace kin::kinstate
