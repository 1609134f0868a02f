// Ancestry components and each individual's own allele frequencies, on a
// simulated sample of three populations with admixed founders, whose true
// frequencies are known: individual i's at marker m is sum_k q_ik p_km.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/plink_fileset.hpp"
#include "kinstate/ancestry/ancestry_inbreeding.hpp"
#include "kinstate/ancestry/ancestry_pcs.hpp"
#include "kinstate/records/allele_freqs.hpp"
#include "kinstate/records/inbreeding.hpp"
#include "tools/science.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;

// The .bed codes of a simulation, variant-major, padding bits 0.
std::vector<uint8_t> bed_codes_of(const kin::sim::SimData& data) {
  std::vector<uint8_t> bytes;
  kin::science::variant_major_codes(data, bytes);
  return bytes;
}

// Three populations (F_ST 0.07), a fifth of the founders admixed, families
// of every template; 1% missing genotypes and some markers monomorphic.
class StructuredSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kin::sim::SimConfig config;
    config.seed = 21;
    config.individual_ct = 600;
    config.marker_ct = 4000;
    config.population_ct = 3;
    config.fst = {0.07};
    config.admixed_fraction = 0.2;
    config.missing_rate = 0.01;
    config.monomorphic_fraction = 0.02;
    config.track_states = false;
    data_ = std::make_unique<kin::sim::SimData>(kin::sim::simulate(config));
    bytes_ = std::make_unique<std::vector<uint8_t>>(bed_codes_of(*data_));
    founders_ = std::make_unique<std::vector<uint8_t>>(static_cast<std::size_t>(data_->individual_ct));
    for (int32_t i = 0; i < data_->individual_ct; ++i)
      (*founders_)[static_cast<std::size_t>(i)] = data_->father_idx[static_cast<std::size_t>(i)] == kin::sim::kNoParent;
    two_ = std::make_unique<ks::AncestryModel>(ks::fit_ancestry(codes(), *founders_, 2, 4));
    six_ = std::make_unique<ks::AncestryModel>(ks::fit_ancestry(codes(), *founders_, 6, 4));
  }
  static void TearDownTestSuite() {
    two_.reset();
    six_.reset();
    founders_.reset();
    bytes_.reset();
    data_.reset();
  }

  static kin::VariantMajorCodes codes() {
    return {bytes_->data(), data_->individual_ct, data_->marker_ct};
  }
  static bool is_founder(int32_t i) { return (*founders_)[static_cast<std::size_t>(i)] != 0; }
  static double true_freq(int32_t i, int32_t m) {
    double p = 0.0;
    for (int32_t k = 0; k < data_->population_ct; ++k)
      p += data_->ancestry[static_cast<std::size_t>(i * data_->population_ct + k)] *
           data_->population_freqs[static_cast<std::size_t>(k * data_->marker_ct + m)];
    return p;
  }

  // Root mean square of fitted minus true frequency over the markers the
  // model fits, for founders or for the rest; and the same of the pooled
  // founder frequency.
  struct FreqErrors {
    double fitted = 0.0;
    double pooled = 0.0;
  };
  static FreqErrors freq_errors(const ks::AncestryModel& model, bool founders) {
    const ks::AlleleFreqs pooled = ks::count_allele_freqs(codes(), *founders_);
    std::vector<double> fitted(static_cast<std::size_t>(data_->marker_ct));
    double fitted_sum = 0.0;
    double pooled_sum = 0.0;
    int64_t ct = 0;
    for (int32_t i = 0; i < data_->individual_ct; ++i) {
      if (is_founder(i) != founders) continue;
      model.fill(i, fitted);
      for (int32_t m = 0; m < data_->marker_ct; ++m) {
        const double p = fitted[static_cast<std::size_t>(m)];
        if (std::isnan(p)) continue;
        const double truth = true_freq(i, m);
        fitted_sum += (p - truth) * (p - truth);
        pooled_sum += (pooled.freqs[static_cast<std::size_t>(m)] - truth) * (pooled.freqs[static_cast<std::size_t>(m)] - truth);
        ++ct;
      }
    }
    return {std::sqrt(fitted_sum / static_cast<double>(ct)), std::sqrt(pooled_sum / static_cast<double>(ct))};
  }

  static std::unique_ptr<kin::sim::SimData> data_;
  static std::unique_ptr<std::vector<uint8_t>> bytes_;
  static std::unique_ptr<std::vector<uint8_t>> founders_;
  static std::unique_ptr<ks::AncestryModel> two_;
  static std::unique_ptr<ks::AncestryModel> six_;
};

std::unique_ptr<kin::sim::SimData> StructuredSample::data_;
std::unique_ptr<std::vector<uint8_t>> StructuredSample::bytes_;
std::unique_ptr<std::vector<uint8_t>> StructuredSample::founders_;
std::unique_ptr<ks::AncestryModel> StructuredSample::two_;
std::unique_ptr<ks::AncestryModel> StructuredSample::six_;

// The fitted frequencies follow each individual's ancestry: far closer to its
// true frequency than the pooled one, for the fit set and for the relatives
// projected onto it alike. Four components past the structure's two add the
// sampling noise of four more coefficients, (K + 1) / (2 n) p (1 - p) in the
// squared error, and no bias: for the projected relatives the squared error
// grows by about 7 / 3; the fit set's grows by a quarter more, since the
// extra components partly follow its own genotypes' noise.
TEST_F(StructuredSample, FittedFrequenciesAreCloseToEachIndividualsTrueOnes) {
  const FreqErrors two_fit = freq_errors(*two_, true);
  const FreqErrors two_rest = freq_errors(*two_, false);
  const FreqErrors six_fit = freq_errors(*six_, true);
  const FreqErrors six_rest = freq_errors(*six_, false);
  for (const FreqErrors& errors : {two_fit, two_rest}) {
    EXPECT_GT(errors.pooled, 0.08);
    EXPECT_LT(errors.fitted, 0.42 * errors.pooled);
  }
  for (const FreqErrors& errors : {six_fit, six_rest}) EXPECT_LT(errors.fitted, 0.65 * errors.pooled);
  auto square = [](double x) { return x * x; };
  EXPECT_LT(square(six_rest.fitted), 1.15 * 7.0 / 3.0 * square(two_rest.fitted));
  EXPECT_LT(square(six_fit.fitted), 1.4 * 7.0 / 3.0 * square(two_fit.fitted));
}

// Three populations need two components: the third eigenvalue falls into the
// noise, and the scores are a linear map of the true proportions (the
// populations' centroids mixed by q), for founders and projected relatives.
TEST_F(StructuredSample, ScoresAreTheAncestryProportionsMappedLinearly) {
  const std::span<const double> values = six_->eigenvalues();
  EXPECT_GT(values[1], 5.0 * values[2]);
  for (std::size_t k = 0; k + 1 < values.size(); ++k) EXPECT_GE(values[k], values[k + 1]);
  EXPECT_EQ(six_->fit_samples().size(),
            static_cast<std::size_t>(std::count(founders_->begin(), founders_->end(), uint8_t{1})));

  // Centroids fitted by least squares on the founders: score ~ q' C.
  const int32_t n = data_->individual_ct;
  const int32_t pop_ct = data_->population_ct;
  const auto founder_ct = static_cast<Eigen::Index>(six_->fit_samples().size());
  Eigen::MatrixXd q(founder_ct, pop_ct);
  Eigen::MatrixXd s(founder_ct, 2);
  for (Eigen::Index row = 0; row < founder_ct; ++row) {
    const int64_t i = six_->fit_samples()[static_cast<std::size_t>(row)];
    for (int32_t k = 0; k < pop_ct; ++k) q(row, k) = data_->ancestry[static_cast<std::size_t>(i * pop_ct + k)];
    for (int32_t c = 0; c < 2; ++c) s(row, c) = six_->scores(i)[static_cast<std::size_t>(1 + c)];
  }
  const Eigen::MatrixXd centroids = q.colPivHouseholderQr().solve(s);
  double spread = 0.0;
  for (int32_t a = 0; a < pop_ct; ++a)
    for (int32_t b = a + 1; b < pop_ct; ++b) spread = std::max(spread, (centroids.row(a) - centroids.row(b)).norm());
  double founder_sum = 0.0;
  double rest_sum = 0.0;
  int32_t rest_ct = 0;
  for (int32_t i = 0; i < n; ++i) {
    Eigen::RowVectorXd qi(pop_ct);
    for (int32_t k = 0; k < pop_ct; ++k) qi(k) = data_->ancestry[static_cast<std::size_t>(i * pop_ct + k)];
    const Eigen::RowVectorXd implied = qi * centroids;
    const double d0 = six_->scores(i)[1] - implied(0);
    const double d1 = six_->scores(i)[2] - implied(1);
    (is_founder(i) ? founder_sum : rest_sum) += d0 * d0 + d1 * d1;
    rest_ct += is_founder(i) ? 0 : 1;
  }
  const double founder_rms = std::sqrt(founder_sum / static_cast<double>(founder_ct));
  const double rest_rms = std::sqrt(rest_sum / rest_ct);
  EXPECT_LT(founder_rms, 0.05 * spread);
  EXPECT_LT(rest_rms, 0.05 * spread);
}

// Against the straightforward twin: the GRM built whole and decomposed, and
// each marker's least squares over the founders typed there, solved by QR.
TEST_F(StructuredSample, ComponentsAndCoefficientsMatchTheDirectComputation) {
  const std::span<const int64_t> fit = two_->fit_samples();
  const auto fit_ct = static_cast<Eigen::Index>(fit.size());
  const ks::AlleleFreqs freqs = ks::count_allele_freqs(codes(), *founders_);
  std::vector<int32_t> kept;
  for (int32_t m = 0; m < data_->marker_ct; ++m) {
    const double p = freqs.freqs[static_cast<std::size_t>(m)];
    if (std::min(p, 1.0 - p) >= ks::kAncestryMinMaf) kept.push_back(m);
  }
  ASSERT_EQ(two_->component_marker_ct(), static_cast<int64_t>(kept.size()));
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(fit_ct, static_cast<Eigen::Index>(kept.size()));
  for (Eigen::Index row = 0; row < fit_ct; ++row) {
    for (std::size_t col = 0; col < kept.size(); ++col) {
      const int8_t g = data_->genotypes[static_cast<std::size_t>(fit[static_cast<std::size_t>(row)] * data_->marker_ct + kept[col])];
      const double p = freqs.freqs[static_cast<std::size_t>(kept[col])];
      if (g >= 0) x(row, static_cast<Eigen::Index>(col)) = (g - 2.0 * p) / std::sqrt(2.0 * p * (1.0 - p));
    }
  }
  const Eigen::MatrixXd grm = x * x.transpose() / static_cast<double>(kept.size());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> direct(grm);
  for (Eigen::Index k = 0; k < 2; ++k) {
    const double value = direct.eigenvalues()(fit_ct - 1 - k);
    // The iteration's products are single precision.
    EXPECT_NEAR(two_->eigenvalues()[static_cast<std::size_t>(k)], value, 1e-6 * value);
    double dot = 0.0;
    for (Eigen::Index row = 0; row < fit_ct; ++row)
      dot += direct.eigenvectors()(row, fit_ct - 1 - k) * two_->scores(fit[static_cast<std::size_t>(row)])[static_cast<std::size_t>(1 + k)];
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-6);
  }

  int32_t fitted_ct = 0;
  int32_t with_missing_ct = 0;
  for (int32_t m = 0; m < data_->marker_ct; ++m) {
    const double p = freqs.freqs[static_cast<std::size_t>(m)];
    const std::span<const double> beta = two_->coefficients(static_cast<std::size_t>(m));
    if (!(p > 0.0 && p < 1.0)) {
      EXPECT_TRUE(std::isnan(beta[0])) << "marker " << m;
      continue;
    }
    ++fitted_ct;
    Eigen::MatrixXd z(fit_ct, 3);
    Eigen::VectorXd y(fit_ct);
    Eigen::Index typed_ct = 0;
    for (const int64_t i : fit) {
      const int8_t g = data_->genotypes[static_cast<std::size_t>(i * data_->marker_ct + m)];
      if (g < 0) continue;
      for (Eigen::Index c = 0; c < 3; ++c) z(typed_ct, c) = two_->scores(i)[static_cast<std::size_t>(c)];
      y(typed_ct++) = g / 2.0;
    }
    with_missing_ct += typed_ct < fit_ct ? 1 : 0;
    const Eigen::VectorXd expected = z.topRows(typed_ct).colPivHouseholderQr().solve(y.head(typed_ct));
    for (Eigen::Index c = 0; c < 3; ++c)
      ASSERT_NEAR(beta[static_cast<std::size_t>(c)], expected(c), 1e-9 * (1.0 + std::abs(expected(c)))) << "marker " << m;
  }
  EXPECT_GT(fitted_ct, data_->marker_ct * 9 / 10);
  EXPECT_GT(with_missing_ct, fitted_ct / 2);
}

// The fit set given as a mask fits as those individuals do alone, every one
// of them in order: the same components and coefficients, and for them the
// same scores.
TEST_F(StructuredSample, AMaskedFitSetFitsAsItsMembersAlone) {
  kin::sim::SimData alone = *data_;
  const std::span<const int64_t> fit = two_->fit_samples();
  alone.individual_ct = static_cast<int32_t>(fit.size());
  alone.genotypes.clear();
  for (const int64_t i : fit)
    alone.genotypes.insert(alone.genotypes.end(), data_->genotypes.begin() + i * data_->marker_ct,
                           data_->genotypes.begin() + (i + 1) * data_->marker_ct);
  const std::vector<uint8_t> bytes = bed_codes_of(alone);
  const ks::AncestryModel model = ks::fit_ancestry({bytes.data(), alone.individual_ct, alone.marker_ct}, {}, 2, 4);
  ASSERT_EQ(model.fit_samples().size(), fit.size());
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(model.eigenvalues()[k], two_->eigenvalues()[k]);
  for (std::size_t row = 0; row < fit.size(); ++row)
    for (std::size_t c = 0; c < 3; ++c)
      ASSERT_NEAR(model.scores(static_cast<int64_t>(row))[c], two_->scores(fit[row])[c], 1e-12);
  for (std::size_t m = 0; m < static_cast<std::size_t>(data_->marker_ct); ++m)
    for (std::size_t c = 0; c < 3; ++c) {
      const double expected = two_->coefficients(m)[c];
      if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(model.coefficients(m)[c]));
      } else {
        ASSERT_NEAR(model.coefficients(m)[c], expected, 1e-9);
      }
    }
}

// Each frequency lies in [clip, 1 - clip], or is NaN exactly where the marker
// is monomorphic among the founders.
TEST_F(StructuredSample, FrequenciesAreClippedOrNaNForMarkersLeftOut) {
  const ks::AlleleFreqs freqs = ks::count_allele_freqs(codes(), *founders_);
  const double clip = two_->clip_bound();
  EXPECT_EQ(clip, ks::kAncestryMinClip);
  std::vector<double> fitted(static_cast<std::size_t>(data_->marker_ct));
  int64_t clipped_ct = 0;
  int64_t nan_ct = 0;
  for (int32_t i = 0; i < data_->individual_ct; ++i) {
    two_->fill(i, fitted);
    for (int32_t m = 0; m < data_->marker_ct; ++m) {
      const double p = fitted[static_cast<std::size_t>(m)];
      const double pooled = freqs.freqs[static_cast<std::size_t>(m)];
      ASSERT_EQ(std::isnan(p), !(pooled > 0.0 && pooled < 1.0)) << i << ", " << m;
      if (std::isnan(p)) {
        ++nan_ct;
        continue;
      }
      ASSERT_GE(p, clip);
      ASSERT_LE(p, 1.0 - clip);
      clipped_ct += p == clip || p == 1.0 - clip ? 1 : 0;
    }
  }
  EXPECT_GT(nan_ct, 0);
  EXPECT_GT(clipped_ct, 0);
}

// The same fit on 1 and 7 threads differs by rounding only, and the same
// thread count gives the same bytes; six components, four of which are
// noise that the iteration leaves unsettled.
TEST_F(StructuredSample, ThreadsChangeOnlyTheRounding) {
  const ks::AncestryModel one = ks::fit_ancestry(codes(), *founders_, 6, 1);
  const ks::AncestryModel seven = ks::fit_ancestry(codes(), *founders_, 6, 7);
  const ks::AncestryModel again = ks::fit_ancestry(codes(), *founders_, 6, 4);
  std::vector<double> a(static_cast<std::size_t>(data_->marker_ct));
  std::vector<double> b(a.size());
  std::vector<double> c(a.size());
  double largest = 0.0;
  for (int32_t i = 0; i < data_->individual_ct; ++i) {
    one.fill(i, a);
    seven.fill(i, b);
    six_->fill(i, c);
    for (std::size_t m = 0; m < a.size(); ++m) {
      if (std::isnan(a[m])) {
        ASSERT_TRUE(std::isnan(b[m]));
        continue;
      }
      largest = std::max(largest, std::abs(a[m] - b[m]));
    }
    again.fill(i, b);
    for (std::size_t m = 0; m < a.size(); ++m)
      ASSERT_TRUE(b[m] == c[m] || (std::isnan(b[m]) && std::isnan(c[m])));
  }
  EXPECT_LT(largest, 1e-10);
  EXPECT_EQ(one.eigenvalues().size(), seven.eigenvalues().size());
  for (std::size_t k = 0; k < one.eigenvalues().size(); ++k)
    EXPECT_NEAR(one.eigenvalues()[k], seven.eigenvalues()[k], 1e-10 * one.eigenvalues()[k]);
}

// Against the pooled frequencies the outbred founders of a structured sample
// look inbred by about F_ST; against their own they centre on 0 with two
// components or six, and the children of full sibs (F = 1/4) keep their
// inbreeding. Without the leverage factor on E, F sits near -leverage / 2.
// (The other outbred individuals are left out: a child of parents of
// different ancestry proportions is more heterozygous than its mean
// frequencies say, so its F is below 0 in truth.)
TEST_F(StructuredSample, InbreedingWithOwnFrequenciesCentresOnZero) {
  const ks::AlleleFreqs pooled_freqs = ks::count_allele_freqs(codes(), *founders_);
  const std::vector<ks::IndividualInbreeding> pooled = ks::individual_inbreeding(codes(), pooled_freqs);
  for (const ks::AncestryModel* model : {two_.get(), six_.get()}) {
    const std::vector<ks::IndividualInbreeding> own = ks::individual_inbreeding(codes(), *model, 3);
    const std::vector<ks::IndividualInbreeding> plain = ks::individual_inbreeding(codes(), *model, {}, 3);
    double pooled_sum = 0.0;
    double own_sum = 0.0;
    double plain_sum = 0.0;
    double leverage_sum = 0.0;
    int32_t outbred_ct = 0;
    int32_t own_inbred_ct = 0;
    double inbred_sum = 0.0;
    int32_t inbred_ct = 0;
    for (int32_t i = 0; i < data_->individual_ct; ++i) {
      const auto idx = static_cast<std::size_t>(i);
      if (data_->inbreeding[idx] == 0.25) {
        inbred_sum += own[idx].f;
        ++inbred_ct;
      }
      if (!is_founder(i)) continue;
      pooled_sum += pooled[idx].f;
      own_sum += own[idx].f;
      plain_sum += plain[idx].f;
      leverage_sum += model->leverage(i);
      own_inbred_ct += ks::is_inbred(own[idx]) ? 1 : 0;
      ++outbred_ct;
    }
    SCOPED_TRACE(std::to_string(model->pc_ct()) + " components");
    EXPECT_GT(pooled_sum / outbred_ct, 0.03);
    EXPECT_NEAR(own_sum / outbred_ct, 0.0, 0.003);
    EXPECT_NEAR(plain_sum / outbred_ct, -0.5 * leverage_sum / outbred_ct, 0.003);
    EXPECT_LE(own_inbred_ct, outbred_ct / 50);
    ASSERT_GT(inbred_ct, 5);
    EXPECT_NEAR(inbred_sum / inbred_ct, 0.25, 0.04);
  }
}

// Frequencies the same for everyone at each marker (NaN for some markers):
// the per-individual path, on any thread count, gives the pooled estimate of
// a frequency read from a file (no n / (n - 1) factor) bit for bit.
class SharedFreqs final : public ks::IndividualFreqs {
 public:
  SharedFreqs(std::vector<double> freqs, int64_t individual_ct) : freqs_(std::move(freqs)), individual_ct_(individual_ct) {}
  std::size_t marker_ct() const noexcept override { return freqs_.size(); }
  int64_t individual_ct() const noexcept override { return individual_ct_; }
  void fill(int64_t, std::span<double> out) const override { std::copy(freqs_.begin(), freqs_.end(), out.begin()); }

 private:
  std::vector<double> freqs_;
  int64_t individual_ct_;
};

TEST_F(StructuredSample, OwnFrequencyPathMatchesThePooledOneForSharedFrequencies) {
  ks::AlleleFreqs file_freqs = ks::count_allele_freqs(codes(), {});
  file_freqs.allele_cts.clear();
  for (std::size_t m = 0; m < file_freqs.freqs.size(); m += 97) file_freqs.freqs[m] = std::nan("");
  const std::vector<ks::IndividualInbreeding> pooled = ks::individual_inbreeding(codes(), file_freqs);
  const SharedFreqs shared(file_freqs.freqs, data_->individual_ct);
  for (const int32_t thread_ct : {1, 5}) {
    const std::vector<ks::IndividualInbreeding> own = ks::individual_inbreeding(codes(), shared, {}, thread_ct);
    ASSERT_EQ(own.size(), pooled.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(own[i].f, pooled[i].f) << i;
      EXPECT_EQ(own[i].se, pooled[i].se) << i;
    }
  }
}

// A fit set no larger than K, too few common markers and K below 1 are
// refused with a message that says so.
TEST(AncestryFit, RefusesWhatCannotBeFitted) {
  kin::sim::SimConfig config;
  config.individual_ct = 40;
  config.marker_ct = 300;
  config.track_states = false;
  const kin::sim::SimData data = kin::sim::simulate(config);
  const std::vector<uint8_t> bytes = bed_codes_of(data);
  const kin::VariantMajorCodes codes{bytes.data(), data.individual_ct, data.marker_ct};
  const kin::VariantMajorCodes few_markers{bytes.data(), data.individual_ct, 60};
  std::vector<uint8_t> five(static_cast<std::size_t>(data.individual_ct), 0);
  std::fill(five.begin(), five.begin() + 5, uint8_t{1});
  struct Case {
    kin::VariantMajorCodes codes;
    std::vector<uint8_t> fit;
    int32_t pc_ct;
    std::string message;
  };
  const Case cases[] = {
      {codes, five, 5, "5 components need more than 5 unrelated individuals"},
      {codes, {}, 40, "40 components need more than 40"},
      {codes, {}, 0, "at least 1 component"},
      {few_markers, {}, 2, "the components need at least 100"},
      {codes, {1, 0}, 2, "2 entries for 40 samples"},
  };
  for (const Case& c : cases) {
    try {
      ks::fit_ancestry(c.codes, c.fit, c.pc_ct, 2);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const kin::Error& error) {
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    }
  }
  EXPECT_EQ(ks::fit_ancestry(codes, five, 4, 2).fit_samples().size(), 5u);
}

}  // namespace
