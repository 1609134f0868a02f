#include "kinstate/ancestry/ancestry_pcs.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "kinstate/records/split_work_internal.hpp"
#include "kinstate/records/allele_freqs.hpp"

namespace kin::kinstate {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::MatrixXf;
using Eigen::VectorXd;

// Subspace iteration: pc_ct + kOversample vectors, so that the K-th
// component's error shrinks with (lambda_{K + kOversample + 1} / lambda_K)^2
// a pass; it stops when no top-K Ritz value moved by more than
// kRitzTolerance of itself, or after kMaxIterationCt passes. The structure's
// components stand far above the GRM's noise bulk and settle in 5 to 10
// passes. Components past the structure lie in the bulk, where the gaps are
// small and the vectors would take a hundred passes or more to settle; the
// cap leaves them a mixture of the bulk's top vectors, which serves the
// regression as well (they carry no structure either way), and keeps the
// cost of the fit to 15 passes over the genotypes whatever K.
constexpr int32_t kOversample = 10;
constexpr int32_t kMaxIterationCt = 15;
constexpr double kRitzTolerance = 1e-6;
constexpr uint64_t kStartSeed = 0x9e3779b97f4a7c15;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value for each .bed code of one marker (00, 01 missing, 10, 11).
using CodeValues = std::array<double, 4>;
using CodeValuesF = std::array<float, 4>;

// A tile of decoded genotypes: kTileRows rows by kTileCols markers, 256 KB
// of doubles (128 KB of floats), so that it stays in a core's L2 cache between the two
// products that read it. Re-decoding a tile from its 2-bit codes costs less
// than reading it back from memory: with tiles of whole marker blocks
// (n x 200 doubles, 8 MB a thread) the fit ran memory-bound.
constexpr int64_t kTileRows = 512;
constexpr int64_t kTileCols = 64;

// Kernel: column c of tile (column-major, at least row_ct rows and col_ct
// columns) gets marker variants[first + c]'s values values_of(first + c)[code]
// for the samples rows[row_first .. row_first + row_ct), or, when rows is
// empty (every sample in order), for the samples row_first .. row_first +
// row_ct - 1; row_first is a multiple of 4.
template <class ValuesOf, class Tile>
void decode_tile(const VariantMajorCodes& codes, std::span<const int64_t> variants, std::span<const int64_t> rows,
                 int64_t row_first, int64_t row_ct, int64_t first, int64_t col_ct, ValuesOf values_of, Tile& tile) {
  for (int64_t col = 0; col < col_ct; ++col) {
    const auto& values = values_of(first + col);
    const std::span<const uint8_t> bytes = codes.variant(variants[static_cast<std::size_t>(first + col)]);
    auto* out = tile.col(static_cast<Index>(col)).data();
    if (rows.empty()) {
      // Four samples a byte; the padding bits of the last byte are not read.
      const uint8_t* in = bytes.data() + row_first / 4;
      const auto full_ct = static_cast<std::size_t>(row_ct / 4);
      for (std::size_t byte_idx = 0; byte_idx < full_ct; ++byte_idx) {
        const unsigned byte = in[byte_idx];
        out[4 * byte_idx] = values[byte & 3u];
        out[4 * byte_idx + 1] = values[(byte >> 2) & 3u];
        out[4 * byte_idx + 2] = values[(byte >> 4) & 3u];
        out[4 * byte_idx + 3] = values[byte >> 6];
      }
      for (auto row = static_cast<std::size_t>(4 * full_ct); row < static_cast<std::size_t>(row_ct); ++row) {
        const std::size_t sample_idx = static_cast<std::size_t>(row_first) + row;
        out[row] = values[bed_code_at(bytes, sample_idx)];
      }
    } else {
      for (std::size_t row = 0; row < static_cast<std::size_t>(row_ct); ++row) {
        const auto sample_idx = static_cast<std::size_t>(rows[static_cast<std::size_t>(row_first) + row]);
        out[row] = values[bed_code_at(bytes, sample_idx)];
      }
    }
  }
}

// The fit set: the samples with unrelated[i] != 0 (all when empty), thinned
// to kAncestryMaxFitCt evenly spaced ones.
std::vector<int64_t> fit_set(int64_t sample_ct, std::span<const uint8_t> unrelated) {
  std::vector<int64_t> all;
  for (int64_t sample_idx = 0; sample_idx < sample_ct; ++sample_idx)
    if (unrelated.empty() || unrelated[static_cast<std::size_t>(sample_idx)] != 0) all.push_back(sample_idx);
  if (static_cast<int64_t>(all.size()) <= kAncestryMaxFitCt) return all;
  std::vector<int64_t> thinned(static_cast<std::size_t>(kAncestryMaxFitCt));
  for (int64_t idx = 0; idx < kAncestryMaxFitCt; ++idx)
    thinned[static_cast<std::size_t>(idx)] =
        all[static_cast<std::size_t>(idx * static_cast<int64_t>(all.size()) / kAncestryMaxFitCt)];
  return thinned;
}

// The fit set's frequencies, counted on thread_ct threads over slices of the
// markers.
AlleleFreqs fit_freqs(const VariantMajorCodes& codes, std::span<const int64_t> fit, int32_t thread_ct) {
  std::vector<uint8_t> use(static_cast<std::size_t>(codes.sample_ct), 0);
  for (const int64_t sample_idx : fit) use[static_cast<std::size_t>(sample_idx)] = 1;
  const auto variant_ct = static_cast<std::size_t>(codes.variant_ct);
  AlleleFreqs out{std::vector<double>(variant_ct), std::vector<int64_t>(variant_ct)};
  split_work(codes.variant_ct, thread_ct, [&](int32_t, int64_t begin, int64_t end) {
    const VariantMajorCodes slice{codes.data + static_cast<std::size_t>(begin) * codes.variant_bytes(),
                                  codes.sample_ct, end - begin};
    const AlleleFreqs part = count_allele_freqs(slice, use);
    std::copy(part.freqs.begin(), part.freqs.end(), out.freqs.begin() + begin);
    std::copy(part.allele_cts.begin(), part.allele_cts.end(), out.allele_cts.begin() + begin);
  });
  return out;
}

// The codes of the samples fit (ascending) at the markers variants, packed
// as a fileset of their own (marker i of the result is variants[i]), into
// bytes: the iteration then decodes whole bytes instead of gathering the
// samples one by one, which at a fit set of every other sample cost as much
// as its products.
VariantMajorCodes gather_codes(const VariantMajorCodes& codes, std::span<const int64_t> fit,
                               std::span<const int64_t> variants, int32_t thread_ct, std::vector<uint8_t>& bytes) {
  const auto fit_ct = static_cast<int64_t>(fit.size());
  const auto out_bytes = static_cast<std::size_t>((fit_ct + 3) / 4);
  bytes.assign(out_bytes * variants.size(), 0);
  split_work(static_cast<int64_t>(variants.size()), thread_ct, [&](int32_t, int64_t begin, int64_t end) {
    for (int64_t idx = begin; idx < end; ++idx) {
      const std::span<const uint8_t> in = codes.variant(variants[static_cast<std::size_t>(idx)]);
      uint8_t* out = bytes.data() + static_cast<std::size_t>(idx) * out_bytes;
      for (std::size_t row = 0; row < fit.size(); ++row) {
        const auto sample_idx = static_cast<std::size_t>(fit[row]);
        const unsigned code = bed_code_at(in, sample_idx);
        out[row / 4] = static_cast<uint8_t>(out[row / 4] | (code << (2 * (row % 4))));
      }
    }
  });
  return {bytes.data(), fit_ct, static_cast<int64_t>(variants.size())};
}

// Columns orthonormal, spanning those of y.
MatrixXd orthonormal_basis(const MatrixXd& y) {
  Eigen::HouseholderQR<MatrixXd> qr(y);
  return qr.householderQ() * MatrixXd::Identity(y.rows(), y.cols());
}

// What the subspace iteration leaves: the fit set's eigenvectors and
// eigenvalues, and the loadings that give every individual's scores.
struct Components {
  MatrixXd vectors;    // fit_ct x K
  VectorXd values;     // K, largest first
  MatrixXd loadings;   // component markers x K
  int32_t iteration_ct = 0;
};

// The top pc_ct eigenpairs of G = X X' / M, X the standardized genotypes of
// every sample of codes (the fit set) at the markers variants, by randomized block subspace iteration
// with Rayleigh-Ritz: Y = G Q in one pass over the markers, blocks of X
// decoded from the codes and multiplied in (X' Q a block's rows, then
// X_block times them), so that X is never held whole. Each thread sums its
// own Y over its blocks; the blocks are the same whatever the threads.
// The products run in single precision, twice the lanes of double (a 1.6x
// faster fit on SSE2); each tile's product is added into double sums, and
// the Rayleigh-Ritz step is double, so the eigenvalues keep about six digits.
Components top_components(const VariantMajorCodes& codes,
                          std::span<const int64_t> variants, std::span<const CodeValuesF> standardize, int32_t pc_ct,
                          int32_t thread_ct) {
  const auto fit_ct = static_cast<Index>(codes.sample_ct);
  const auto marker_ct = static_cast<int64_t>(variants.size());
  const Index width = std::min<Index>(pc_ct + kOversample, fit_ct);
  const int64_t block_ct = (marker_ct + kTileCols - 1) / kTileCols;
  const int32_t used_threads = split_thread_ct(block_ct, thread_ct);

  MatrixXd q(fit_ct, width);
  std::mt19937_64 rng(kStartSeed);
  std::normal_distribution<double> normal;
  for (Index col = 0; col < width; ++col)
    for (Index row = 0; row < fit_ct; ++row) q(row, col) = normal(rng);
  q = orthonormal_basis(q);

  MatrixXf t_all(marker_ct, width);  // X' Q, kept for the loadings
  MatrixXf q_single(fit_ct, width);
  std::vector<MatrixXd> partial(static_cast<std::size_t>(used_threads));
  std::vector<MatrixXf> tiles(static_cast<std::size_t>(used_threads));
  std::vector<MatrixXf> products(static_cast<std::size_t>(used_threads));
  auto standardized = [&](int64_t idx) -> const CodeValuesF& { return standardize[static_cast<std::size_t>(idx)]; };
  MatrixXd y(fit_ct, width);
  Eigen::SelfAdjointEigenSolver<MatrixXd> ritz;
  VectorXd previous = VectorXd::Constant(pc_ct, kNaN);
  Components out;
  for (int32_t iteration = 1;; ++iteration) {
    // Per block of markers: its rows of T = X' Q, summed over the row tiles,
    // then Y += X_block T_block, tile by tile again.
    q_single = q.cast<float>();
    split_work(block_ct, used_threads, [&](int32_t thread_idx, int64_t begin, int64_t end) {
      MatrixXd& sum = partial[static_cast<std::size_t>(thread_idx)];
      MatrixXf& tile = tiles[static_cast<std::size_t>(thread_idx)];
      MatrixXf& product = products[static_cast<std::size_t>(thread_idx)];
      sum.setZero(fit_ct, width);
      tile.resize(kTileRows, kTileCols);
      product.resize(kTileRows, width);
      for (int64_t block_idx = begin; block_idx < end; ++block_idx) {
        const int64_t first = block_idx * kTileCols;
        const int64_t col_ct = std::min(kTileCols, marker_ct - first);
        auto t = t_all.middleRows(static_cast<Index>(first), static_cast<Index>(col_ct));
        t.setZero();
        for (int pass = 0; pass < 2; ++pass) {
          for (int64_t row_first = 0; row_first < fit_ct; row_first += kTileRows) {
            const int64_t row_ct = std::min<int64_t>(kTileRows, fit_ct - row_first);
            decode_tile(codes, variants, {}, row_first, row_ct, first, col_ct, standardized, tile);
            auto x = tile.topLeftCorner(static_cast<Index>(row_ct), static_cast<Index>(col_ct));
            if (pass == 0) {
              t.noalias() +=
                  x.transpose() * q_single.middleRows(static_cast<Index>(row_first), static_cast<Index>(row_ct));
            } else {
              auto part = product.topRows(static_cast<Index>(row_ct));
              part.noalias() = x * t;
              sum.middleRows(static_cast<Index>(row_first), static_cast<Index>(row_ct)) += part.cast<double>();
            }
          }
        }
      }
    });
    y = partial[0];
    for (std::size_t idx = 1; idx < partial.size(); ++idx) y += partial[idx];
    y /= static_cast<double>(marker_ct);

    MatrixXd h = q.transpose() * y;
    h = 0.5 * (h + h.transpose()).eval();
    ritz.compute(h);
    // Ascending: the top pc_ct are the last, taken largest first.
    VectorXd top = ritz.eigenvalues().tail(pc_ct).reverse();
    const bool settled =
        iteration > 1 && ((top - previous).array().abs() <= kRitzTolerance * top.array().abs()).all();
    if (settled || iteration == kMaxIterationCt) {
      MatrixXd rotation = ritz.eigenvectors().rightCols(pc_ct).rowwise().reverse();
      out.vectors = q * rotation;
      out.values = top;
      out.iteration_ct = iteration;
      // Sign: each vector's largest entry positive, so that the result does
      // not hang on the rounding of the start.
      for (Index k = 0; k < pc_ct; ++k) {
        Index largest = 0;
        out.vectors.col(k).cwiseAbs().maxCoeff(&largest);
        if (out.vectors(largest, k) < 0.0) {
          out.vectors.col(k) *= -1.0;
          rotation.col(k) *= -1.0;
        }
      }
      // x_i (X' Q R) / (M lambda) is the fit-set member's eigenvector entry
      // (X X' V / M = V Lambda), and any individual's projection in that scale.
      out.loadings = t_all.cast<double>() * rotation;
      for (Index k = 0; k < pc_ct; ++k) out.loadings.col(k) /= static_cast<double>(marker_ct) * top(k);
      return out;
    }
    previous = top;
    q = orthonormal_basis(y);
  }
}

// [1, scores] of every sample: its standardized genotypes at the component
// markers times the loadings, summed over tiles by each thread for its
// blocks of markers.
MatrixXd project_scores(const VariantMajorCodes& codes, std::span<const int64_t> variants,
                        std::span<const CodeValues> standardize, const MatrixXd& loadings, int32_t thread_ct) {
  const int64_t sample_ct = codes.sample_ct;
  const auto marker_ct = static_cast<int64_t>(variants.size());
  const Index pc_ct = loadings.cols();
  const int64_t block_ct = (marker_ct + kTileCols - 1) / kTileCols;
  std::vector<MatrixXd> partial(static_cast<std::size_t>(split_thread_ct(block_ct, thread_ct)));
  split_work(block_ct, thread_ct, [&](int32_t thread_idx, int64_t begin, int64_t end) {
    MatrixXd& sum = partial[static_cast<std::size_t>(thread_idx)];
    sum.setZero(sample_ct, pc_ct);
    MatrixXd tile(kTileRows, kTileCols);
    for (int64_t block_idx = begin; block_idx < end; ++block_idx) {
      const int64_t first = block_idx * kTileCols;
      const int64_t col_ct = std::min(kTileCols, marker_ct - first);
      const auto block_loadings = loadings.middleRows(static_cast<Index>(first), static_cast<Index>(col_ct));
      for (int64_t row_first = 0; row_first < sample_ct; row_first += kTileRows) {
        const int64_t row_ct = std::min<int64_t>(kTileRows, sample_ct - row_first);
        decode_tile(codes, variants, {}, row_first, row_ct, first, col_ct,
                    [&](int64_t idx) -> const CodeValues& { return standardize[static_cast<std::size_t>(idx)]; },
                    tile);
        sum.middleRows(static_cast<Index>(row_first), static_cast<Index>(row_ct)).noalias() +=
            tile.topLeftCorner(static_cast<Index>(row_ct), static_cast<Index>(col_ct)) * block_loadings;
      }
    }
  });
  MatrixXd scores(sample_ct, pc_ct + 1);
  scores.col(0).setOnes();
  scores.rightCols(pc_ct) = partial[0];
  for (std::size_t idx = 1; idx < partial.size(); ++idx) scores.rightCols(pc_ct) += partial[idx];
  return scores;
}

// Per marker of variants, the least squares of the fit set's typed g / 2 on
// z_fit's columns (the fit set's [1, scores], row r for sample fit[r]):
// codes.variant_ct rows of z_fit.cols() coefficients, NaN rows for the
// markers not fitted. By the normal equations A b = Z' y: A is a_full = Z'Z
// over the whole fit set less the rows of the members missing at the marker,
// so that one factorization serves every marker typed in all of them.
std::vector<double> fit_coefficients(const VariantMajorCodes& codes, std::span<const int64_t> variants,
                                     std::span<const int64_t> fit, std::span<const int64_t> fit_rows,
                                     const MatrixXd& z_fit, const MatrixXd& a_full,
                                     const Eigen::LDLT<MatrixXd>& a_full_ldlt, int32_t thread_ct) {
  const auto fit_ct = static_cast<int64_t>(fit.size());
  const Index width = z_fit.cols();
  const auto fitted_ct = static_cast<int64_t>(variants.size());
  std::vector<double> coefficients(static_cast<std::size_t>(codes.variant_ct) * static_cast<std::size_t>(width), kNaN);
  // g / 2 for codes 00, 01 (missing, 0 so that it adds nothing), 10, 11.
  const CodeValues half_copies = {1.0, 0.0, 0.5, 0.0};
  const int64_t block_ct = (fitted_ct + kTileCols - 1) / kTileCols;
  split_work(block_ct, thread_ct, [&](int32_t, int64_t begin, int64_t end) {
    MatrixXd tile(kTileRows, kTileCols);
    MatrixXd rhs(width, kTileCols);
    MatrixXd a(width, width);
    Eigen::LDLT<MatrixXd> ldlt(width);
    VectorXd beta(width);
    for (int64_t block_idx = begin; block_idx < end; ++block_idx) {
      const int64_t first = block_idx * kTileCols;
      const int64_t col_ct = std::min(kTileCols, fitted_ct - first);
      auto rhs_block = rhs.leftCols(static_cast<Index>(col_ct));
      rhs_block.setZero();
      for (int64_t row_first = 0; row_first < fit_ct; row_first += kTileRows) {
        const int64_t row_ct = std::min<int64_t>(kTileRows, fit_ct - row_first);
        decode_tile(codes, variants, fit_rows, row_first, row_ct, first, col_ct,
                    [&](int64_t) -> const CodeValues& { return half_copies; }, tile);
        rhs_block.noalias() += z_fit.middleRows(static_cast<Index>(row_first), static_cast<Index>(row_ct)).transpose() *
                               tile.topLeftCorner(static_cast<Index>(row_ct), static_cast<Index>(col_ct));
      }
      for (int64_t col = 0; col < col_ct; ++col) {
        const int64_t variant_idx = variants[static_cast<std::size_t>(first + col)];
        const std::span<const uint8_t> bytes = codes.variant(variant_idx);
        int64_t missing_ct = 0;
        for (int64_t row = 0; row < fit_ct; ++row) {
          const auto sample_idx = static_cast<std::size_t>(fit[static_cast<std::size_t>(row)]);
          if (bed_code_at(bytes, sample_idx) != kBedMissing) continue;
          if (missing_ct++ == 0) a = a_full;
          a.selfadjointView<Eigen::Lower>().rankUpdate(z_fit.row(static_cast<Index>(row)).transpose(), -1.0);
        }
        // At least two typed members a coefficient, or the fit is exact and
        // says nothing.
        if (fit_ct - missing_ct < 2 * width) continue;
        if (missing_ct == 0) {
          beta = a_full_ldlt.solve(rhs.col(static_cast<Index>(col)));
        } else {
          // LDLT reads the lower triangle, the one the updates kept.
          ldlt.compute(a);
          if (ldlt.info() != Eigen::Success ||
              !(ldlt.vectorD().minCoeff() > 1e-12 * ldlt.vectorD().maxCoeff()))
            continue;
          beta = ldlt.solve(rhs.col(static_cast<Index>(col)));
        }
        std::copy(beta.data(), beta.data() + width,
                  coefficients.begin() + static_cast<std::ptrdiff_t>(variant_idx * width));
      }
    }
  });
  return coefficients;
}

}  // namespace

AncestryModel::AncestryModel(int32_t pc_ct, std::vector<double> eigenvalues, std::vector<double> scores,
                             std::vector<double> coefficients, std::vector<double> leverages, double clip_bound,
                             std::vector<int64_t> fit_samples, int64_t component_marker_ct, int32_t iteration_ct)
    : pc_ct_(pc_ct),
      eigenvalues_(std::move(eigenvalues)),
      scores_(std::move(scores)),
      coefficients_(std::move(coefficients)),
      leverages_(std::move(leverages)),
      clip_bound_(clip_bound),
      fit_samples_(std::move(fit_samples)),
      component_marker_ct_(component_marker_ct),
      iteration_ct_(iteration_ct) {}

void AncestryModel::fill(int64_t record_idx, std::span<double> out) const {
  const std::span<const double> z = scores(record_idx);
  const std::size_t w = width();
  const double low = clip_bound_;
  const double high = 1.0 - clip_bound_;
  for (std::size_t marker_idx = 0; marker_idx < out.size(); ++marker_idx) {
    const double* beta = coefficients_.data() + marker_idx * w;
    double p = 0.0;
    for (std::size_t c = 0; c < w; ++c) p += beta[c] * z[c];
    // NaN (a marker left out) passes both tests and stays NaN.
    out[marker_idx] = p < low ? low : p > high ? high : p;
  }
}

AncestryModel fit_ancestry(const VariantMajorCodes& codes, std::span<const uint8_t> unrelated, int32_t pc_ct,
                           int32_t thread_ct) {
  if (pc_ct < 1) throw Error("", 0, "--ancestry-pcs: expected at least 1 component, found " + std::to_string(pc_ct));
  if (!unrelated.empty() && static_cast<int64_t>(unrelated.size()) != codes.sample_ct)
    throw Error("", 0,
                "--ancestry-pcs: the fit set's mask has " + std::to_string(unrelated.size()) +
                    " entries for " + std::to_string(codes.sample_ct) + " samples");
  const std::vector<int64_t> fit = fit_set(codes.sample_ct, unrelated);
  const auto fit_ct = static_cast<int64_t>(fit.size());
  if (pc_ct >= fit_ct)
    throw Error("", 0,
                "--ancestry-pcs: " + std::to_string(pc_ct) + " components need more than " +
                    std::to_string(fit_ct) + " unrelated individuals to fit them on; give a smaller K");
  // Every sample in order decodes without the gather.
  const std::span<const int64_t> fit_rows =
      fit_ct == codes.sample_ct ? std::span<const int64_t>() : std::span<const int64_t>(fit);

  const AlleleFreqs freqs = fit_freqs(codes, fit, thread_ct);
  std::vector<int64_t> component_variants;
  std::vector<CodeValues> standardize;
  std::vector<CodeValuesF> standardize_single;
  std::vector<int64_t> fitted_variants;
  for (int64_t variant_idx = 0; variant_idx < codes.variant_ct; ++variant_idx) {
    const double p = freqs.freqs[static_cast<std::size_t>(variant_idx)];
    if (!(p > 0.0 && p < 1.0)) continue;
    fitted_variants.push_back(variant_idx);
    if (std::min(p, 1.0 - p) < kAncestryMinMaf) continue;
    const double scale = 1.0 / std::sqrt(2.0 * p * (1.0 - p));
    component_variants.push_back(variant_idx);
    standardize.push_back({(2.0 - 2.0 * p) * scale, 0.0, (1.0 - 2.0 * p) * scale, -2.0 * p * scale});
    const CodeValues& values = standardize.back();
    standardize_single.push_back({static_cast<float>(values[0]), 0.0f, static_cast<float>(values[2]),
                                  static_cast<float>(values[3])});
  }
  const auto component_ct = static_cast<int64_t>(component_variants.size());
  if (component_ct < std::max<int64_t>(kAncestryMinMarkerCt, pc_ct + 1))
    throw Error("", 0,
                "--ancestry-pcs: " + std::to_string(component_ct) +
                    " markers have a minor allele frequency of at least 0.01 among the unrelated individuals; "
                    "the components need at least " +
                    std::to_string(std::max<int64_t>(kAncestryMinMarkerCt, pc_ct + 1)));

  Components components;
  if (fit_rows.empty()) {
    components = top_components(codes, component_variants, standardize_single, pc_ct, thread_ct);
  } else {
    std::vector<uint8_t> fit_bytes;
    const VariantMajorCodes fit_codes = gather_codes(codes, fit, component_variants, thread_ct, fit_bytes);
    std::vector<int64_t> in_order(component_variants.size());
    std::iota(in_order.begin(), in_order.end(), int64_t{0});
    components = top_components(fit_codes, in_order, standardize_single, pc_ct, thread_ct);
  }
  for (Index k = 0; k < pc_ct; ++k) {
    if (!(components.values(k) > 1e-9 * components.values(0)))
      throw Error("", 0,
                  "--ancestry-pcs: the unrelated individuals' GRM has only " + std::to_string(k) +
                      " components above 0, fewer than the " + std::to_string(pc_ct) + " asked for");
  }

  // Every individual's scores: its standardized genotypes times the loadings.
  const MatrixXd scores = project_scores(codes, component_variants, standardize, components.loadings, thread_ct);
  const auto width = scores.cols();
  const int64_t sample_ct = codes.sample_ct;
  MatrixXd z_fit(fit_ct, width);
  for (int64_t row = 0; row < fit_ct; ++row)
    z_fit.row(static_cast<Index>(row)) = scores.row(fit[static_cast<std::size_t>(row)]);
  const MatrixXd a_full = z_fit.transpose() * z_fit;
  const Eigen::LDLT<MatrixXd> a_full_ldlt(a_full);
  std::vector<double> coefficients =
      fit_coefficients(codes, fitted_variants, fit, fit_rows, z_fit, a_full, a_full_ldlt, thread_ct);

  std::vector<double> eigenvalues(components.values.data(), components.values.data() + pc_ct);
  std::vector<double> score_rows(static_cast<std::size_t>(sample_ct * width));
  std::vector<double> leverages(static_cast<std::size_t>(sample_ct));
  const MatrixXd a_inverse = a_full_ldlt.solve(MatrixXd::Identity(width, width));
  for (int64_t sample_idx = 0; sample_idx < sample_ct; ++sample_idx) {
    const auto row = static_cast<Index>(sample_idx);
    for (Index c = 0; c < width; ++c) score_rows[static_cast<std::size_t>(sample_idx * width + c)] = scores(row, c);
    leverages[static_cast<std::size_t>(sample_idx)] = scores.row(row).dot(a_inverse * scores.row(row).transpose());
  }
  const double clip_bound = std::max(kAncestryMinClip, 1.0 / (2.0 * static_cast<double>(fit_ct)));
  return AncestryModel(pc_ct, std::move(eigenvalues), std::move(score_rows), std::move(coefficients),
                       std::move(leverages), clip_bound,
                       fit, component_ct, components.iteration_ct);
}

}  // namespace kin::kinstate
