// kinstate's relatedness table, GRM and kinship matrix from a run of the
// option form: what each file holds, how they agree with each other and with
// the result, what PLINK makes of the GRM, and that nothing is written when
// an output cannot be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "kinstate/outputs/relatedness.hpp"
#include "tests/kinstate/float32_le.hpp"
#include "tests/support/option_cases.hpp"
#include "tests/support/test_support.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::test::fields_of;
using kin::test::lines_of;
using kin::test::read_file;
using kin::test::RunResult;
using kin::test::float32_le;
using kin::test::ScratchDir;

std::string program() { return kin::test::built_program("kinstate/kinstate"); }

// Two cycles of the family templates with missing genotypes, as a PLINK
// fileset with the families in the .fam, estimated once with every output.
class RelatednessOutputs : public ::testing::Test {
 protected:
  static constexpr int32_t kN = 60;
  static constexpr int32_t kM = 2000;

  static void SetUpTestSuite() {
    data_ = new kin::sim::SimData(
        kin::sim::simulate({.seed = 4, .individual_ct = kN, .marker_ct = kM, .missing_rate = 0.02}));
    dir_ = new ScratchDir;
    kin::sim::write_plink_fileset(*data_, dir_->file("study"));
    const RunResult run = kin::test::run(
        program(), {"--bfile", dir_->file("study"), "--out", dir_->file("study.kinstate"), "--kin0",
                    dir_->file("study.kin0"), "--grm", dir_->file("study"), "--kinship-matrix", dir_->file("k.txt")});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    ASSERT_EQ(kin::test::before_summary(run.err), "kinstate: allele frequencies from the " + std::to_string(founder_ct()) + " founders of " +
                           dir_->file("study") + ".fam (individuals without parents in it); --freq-from all counts all " +
                           std::to_string(kN) + "\n");
  }
  static int founder_ct() {
    int count = 0;
    for (int32_t father : data_->father_idx) count += father == kin::sim::kNoParent;
    return count;
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete data_;
  }

  static std::size_t lower(std::size_t i, std::size_t j) { return i >= j ? i * (i + 1) / 2 + j : lower(j, i); }

  static const kin::sim::SimData* data_;
  static const ScratchDir* dir_;
};

const kin::sim::SimData* RelatednessOutputs::data_ = nullptr;
const ScratchDir* RelatednessOutputs::dir_ = nullptr;

// The .fam's founders: the individuals whose parents are not in it.
std::vector<uint8_t> founders_of(const kin::sim::SimData& data) {
  std::vector<uint8_t> founders(static_cast<std::size_t>(data.individual_ct));
  for (std::size_t i = 0; i < founders.size(); ++i) founders[i] = data.father_idx[i] == kin::sim::kNoParent;
  return founders;
}

// Each individual's 1 - H / E, counted here marker by marker from the
// simulated genotypes with the founders' frequencies, E taking
// 2p(1 - p) · n / (n - 1) for p counted from n alleles.
std::vector<double> own_f_by_hand(const kin::sim::SimData& data) {
  const std::vector<uint8_t> founders = founders_of(data);
  const auto n = static_cast<std::size_t>(data.individual_ct);
  const auto m_ct = static_cast<std::size_t>(data.marker_ct);
  std::vector<double> het(n, 0.0), expected(n, 0.0);
  for (std::size_t m = 0; m < m_ct; ++m) {
    double copies = 0, alleles = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int g = data.genotypes[i * m_ct + m];
      if (!founders[i] || g < 0) continue;
      copies += g;
      alleles += 2;
    }
    const double p = copies / alleles;
    if (!(p > 0 && p < 1)) continue;
    const double h = 2 * p * (1 - p) * alleles / (alleles - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const int g = data.genotypes[i * m_ct + m];
      if (g < 0) continue;
      expected[i] += h;
      het[i] += g == 1;
    }
  }
  std::vector<double> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = 1 - het[i] / expected[i];
  return f;
}

// Row for row the pairs of the result, named by FID and IID. The screen's
// columns are counted here from the genotypes: NSNP typed in both, HETHET and
// IBS0 their proportions, KINSHIP KING-robust's between-family estimate. The
// EM's sums are those of the result's coefficients (six decimals, hence the
// tolerance), the relationship the one they give, and INBRED names the
// members whose own estimate passes the cut-off.
TEST_F(RelatednessOutputs, TableRowsAreTheResultsPairs) {
  const std::vector<std::string> result = lines_of(read_file(dir_->file("study.kinstate")));
  const std::vector<std::string> table = lines_of(read_file(dir_->file("study.kin0")));
  ASSERT_EQ(table.size(), result.size());
  EXPECT_EQ(table[0],
            "#FID1\tIID1\tFID2\tIID2\tNSNP\tHETHET\tIBS0\tKINSHIP\tPHI\tF1\tF2\tK0\tK1\tK2\tRELATIONSHIP\tINBRED\tITER"
            "\tLOGLIK");
  const std::vector<double> own_f = own_f_by_hand(*data_);
  std::size_t row = 1;
  for (int32_t i = 0; i < kN; ++i) {
    for (int32_t j = i + 1; j < kN; ++j, ++row) {
      const std::vector<std::string> r = fields_of(result[row], ' ');
      const std::vector<std::string> t = fields_of(table[row], '\t');
      ASSERT_EQ(t.size(), 18u) << table[row];
      ASSERT_EQ(t[0], "F" + std::to_string(data_->family_idx[i] + 1));
      ASSERT_EQ(t[1], r[0]);
      ASSERT_EQ(t[2], "F" + std::to_string(data_->family_idx[j] + 1));
      ASSERT_EQ(t[3], r[1]);
      int nsnp = 0, het_het = 0, ibs0 = 0, het_i = 0, het_j = 0;
      for (int32_t m = 0; m < kM; ++m) {
        const int a = data_->genotypes[static_cast<std::size_t>(i) * kM + m];
        const int b = data_->genotypes[static_cast<std::size_t>(j) * kM + m];
        if (a < 0 || b < 0) continue;
        ++nsnp;
        het_het += a == 1 && b == 1;
        ibs0 += a + b == 2 && a != 1;
        het_i += a == 1;
        het_j += b == 1;
      }
      const double smaller = std::min(het_i, het_j);
      const double king = (het_het - 2.0 * ibs0) / (2 * smaller) + 0.5 - (het_i + het_j) / (4 * smaller);
      ASSERT_EQ(std::stoi(t[4]), nsnp) << table[row];
      ASSERT_NEAR(std::stod(t[5]), static_cast<double>(het_het) / nsnp, 1e-6) << table[row];
      ASSERT_NEAR(std::stod(t[6]), static_cast<double>(ibs0) / nsnp, 1e-6) << table[row];
      ASSERT_NEAR(std::stod(t[7]), king, 1e-6) << table[row];

      kin::kinstate::Coefficients d{};
      for (std::size_t k = 0; k < d.size(); ++k) d[k] = std::stod(r[2 + k]);
      const kin::kinstate::Relatedness expected = kin::kinstate::relatedness_of(d);
      const kin::kinstate::Relatedness got{std::stod(t[8]),  std::stod(t[9]),  std::stod(t[10]),
                                           std::stod(t[11]), std::stod(t[12]), std::stod(t[13])};
      const double got_values[] = {got.phi, got.f1, got.f2, got.k0, got.k1, got.k2};
      const double want[] = {expected.phi, expected.f1, expected.f2, expected.k0, expected.k1, expected.k2};
      for (std::size_t k = 0; k < std::size(want); ++k) ASSERT_NEAR(got_values[k], want[k], 3e-6) << table[row];
      ASSERT_EQ(t[14], kin::kinstate::relationship_class_name(kin::kinstate::relationship_class_of(got)))
          << table[row];
      // The engines compute the log-likelihood where the table writes it.
      ASSERT_NE(t[17], "NA") << table[row];
      ASSERT_LT(std::stod(t[17]), 0.0) << table[row];
      const bool first_inbred = own_f[static_cast<std::size_t>(i)] >= 0.05;
      const bool second_inbred = own_f[static_cast<std::size_t>(j)] >= 0.05;
      // 2,000 markers: the cut-off is 3 SE, about 0.05; individuals near it
      // are not checked.
      if (std::abs(own_f[static_cast<std::size_t>(i)] - 0.05) > 0.01 &&
          std::abs(own_f[static_cast<std::size_t>(j)] - 0.05) > 0.01) {
        ASSERT_EQ(t[15], kin::kinstate::inbred_members(first_inbred, second_inbred)) << table[row];
      }
    }
  }
}

// The GRM holds what the table says (2 PHI off the diagonal, the EM's markers
// in the counts), the typed markers and 1 + the individual's own F on the
// diagonal, the .fam's FID and IID in its .grm.id; the text matrix is the
// same matrix.
TEST_F(RelatednessOutputs, GrmAndTextMatrixAgreeWithTheTable) {
  const std::vector<std::string> ids = lines_of(read_file(dir_->file("study.grm.id")));
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kN));
  EXPECT_EQ(ids[0], "F1\tF1_1");
  EXPECT_EQ(ids[kN - 1], "F10\tF10_3");
  const std::vector<float> grm = float32_le(read_file(dir_->file("study.grm.bin")));
  const std::vector<float> counts = float32_le(read_file(dir_->file("study.grm.N.bin")));
  ASSERT_EQ(grm.size(), static_cast<std::size_t>(kN * (kN + 1) / 2));
  ASSERT_EQ(counts.size(), grm.size());

  const std::vector<std::string> table = lines_of(read_file(dir_->file("study.kin0")));
  std::size_t row = 1;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kN); ++i) {
    for (std::size_t j = i + 1; j < static_cast<std::size_t>(kN); ++j, ++row) {
      const std::vector<std::string> t = fields_of(table[row], '\t');
      ASSERT_NEAR(grm[lower(i, j)], 2 * std::stod(t[8]), 2e-6) << table[row];
      // The EM's markers: typed in both, less those a genotype makes
      // impossible under the founders' frequencies.
      ASSERT_LE(counts[lower(i, j)], std::stof(t[4])) << table[row];
      ASSERT_GE(counts[lower(i, j)], std::stof(t[4]) - 20) << table[row];
    }
  }
  const std::vector<double> own_f = own_f_by_hand(*data_);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kN); ++i) {
    int typed = 0;
    for (std::size_t m = 0; m < static_cast<std::size_t>(kM); ++m) typed += data_->genotypes[i * kM + m] >= 0;
    EXPECT_EQ(counts[lower(i, i)], static_cast<float>(typed)) << i;
    EXPECT_NEAR(grm[lower(i, i)], 1.0 + own_f[i], 2e-6) << i;
  }

  const std::vector<std::string> matrix = lines_of(read_file(dir_->file("k.txt")));
  ASSERT_EQ(matrix.size(), static_cast<std::size_t>(kN));
  for (std::size_t i = 0; i < static_cast<std::size_t>(kN); ++i) {
    const std::vector<std::string> entries = fields_of(matrix[i], ' ');
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kN)) << i;
    for (std::size_t j = 0; j < static_cast<std::size_t>(kN); ++j)
      ASSERT_NEAR(std::stod(entries[j]), grm[lower(i, j)], 1e-6) << i << " " << j;
  }
}

// PLINK 2 computes the same KING table from the same fileset: NSNP, HETHET,
// IBS0 and KINSHIP of every pair agree (PLINK 2 writes pair (j, i) with
// fewer decimals), and PLINK 2 takes our table as a --king-table-subset,
// keeping exactly the pairs whose KINSHIP reaches the threshold.
TEST_F(RelatednessOutputs, Plink2ReadsTheTableAndAgreesWithItsColumns) {
  if (!kin::test::file_exists("/usr/bin/plink2")) GTEST_SKIP() << "plink2 is not installed";
  const ScratchDir out;
  const RunResult king = kin::test::run("/usr/bin/plink2", {"--bfile", dir_->file("study"), "--make-king-table",
                                                            "--out", out.file("plink"), "--silent"});
  ASSERT_EQ(king.exit_status, 0) << king.err << king.out;
  const std::vector<std::string> theirs = lines_of(read_file(out.file("plink.kin0")));
  const std::vector<std::string> ours = lines_of(read_file(dir_->file("study.kin0")));
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_EQ(theirs[0], "#FID1\tIID1\tFID2\tIID2\tNSNP\tHETHET\tIBS0\tKINSHIP");
  std::vector<std::vector<std::string>> by_pair(static_cast<std::size_t>(kN * kN));
  // Row (1, j) of ours names individual j second: the IIDs in file order.
  std::vector<std::string> iids;
  for (std::size_t row = 1; row < static_cast<std::size_t>(kN); ++row) iids.push_back(fields_of(ours[row], '\t')[3]);
  iids.insert(iids.begin(), fields_of(ours[1], '\t')[1]);
  auto idx = [&](const std::string& iid) {
    return static_cast<std::size_t>(std::find(iids.begin(), iids.end(), iid) - iids.begin());
  };
  for (std::size_t row = 1; row < theirs.size(); ++row) {
    std::vector<std::string> t = fields_of(theirs[row], '\t');
    by_pair[idx(t[1]) * kN + idx(t[3])] = t;
    by_pair[idx(t[3]) * kN + idx(t[1])] = t;
  }
  int64_t related_ct = 0;
  for (std::size_t row = 1; row < ours.size(); ++row) {
    const std::vector<std::string> o = fields_of(ours[row], '\t');
    const std::vector<std::string>& t = by_pair[idx(o[1]) * kN + idx(o[3])];
    ASSERT_EQ(t.size(), 8u) << ours[row];
    EXPECT_EQ(o[4], t[4]) << ours[row];
    for (std::size_t k = 5; k < 8; ++k) EXPECT_NEAR(std::stod(o[k]), std::stod(t[k]), 1e-5) << ours[row];
    related_ct += std::stod(o[7]) >= 0.0884;
  }

  const RunResult subset = kin::test::run(
      "/usr/bin/plink2", {"--bfile", dir_->file("study"), "--make-king-table", "--king-table-subset",
                          dir_->file("study.kin0"), "0.0884", "--out", out.file("subset"), "--silent"});
  ASSERT_EQ(subset.exit_status, 0) << subset.err << subset.out;
  const std::vector<std::string> kept = lines_of(read_file(out.file("subset.kin0")));
  EXPECT_EQ(static_cast<int64_t>(kept.size()) - 1, related_ct);
  EXPECT_GT(related_ct, 0);
}

// A reader of tab-separated tables with a header (pandas' read_csv(sep="\t"),
// here Python's csv module) sees one record per pair, every one as wide as
// the header, the columns by their names.
TEST_F(RelatednessOutputs, TabReadersSeeTheColumnsByName) {
  if (!kin::test::file_exists("/usr/bin/python3") && !kin::test::file_exists("/usr/local/bin/python3"))
    GTEST_SKIP() << "python3 is not installed";
  const std::string script =
      "import csv, sys\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline=''), delimiter='\\t'))\n"
      "assert all(None not in r and None not in r.values() for r in rows)\n"
      "assert all(float(r['PHI']) == float(r['PHI']) for r in rows)\n"
      "print(len(rows), rows[0]['#FID1'], rows[0]['IID2'], rows[0]['RELATIONSHIP'], rows[0]['INBRED'])\n";
  const ScratchDir out;
  const std::string script_path = out.write("read.py", script);
  const RunResult run = kin::test::run("/usr/bin/env", {"python3", script_path, dir_->file("study.kin0")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> first = fields_of(lines_of(read_file(dir_->file("study.kin0")))[1], '\t');
  EXPECT_EQ(run.out, std::to_string(kN * (kN - 1) / 2) + " " + first[0] + " " + first[3] + " " + first[14] + " " +
                         first[15] + "\n");
}

// PLINK 1.9 reads the GRM by GCTA's layout: after its --rel-cutoff no two of
// the individuals it keeps are related above the cutoff in our matrix, and it
// keeps one of each family at most for the close relatives.
TEST_F(RelatednessOutputs, PlinkReadsTheGrm) {
  const ScratchDir out;
  const RunResult run = kin::test::run("/usr/bin/plink1.9", {"--grm-bin", dir_->file("study"), "--rel-cutoff", "0.1",
                                                             "--out", out.file("pruned"), "--silent"});
  ASSERT_EQ(run.exit_status, 0) << run.err << run.out;
  const std::vector<std::string> kept = lines_of(read_file(out.file("pruned.grm.id")));
  const std::vector<std::string> ids = lines_of(read_file(dir_->file("study.grm.id")));
  const std::vector<float> grm = float32_le(read_file(dir_->file("study.grm.bin")));
  std::vector<std::size_t> kept_idx;
  for (const std::string& line : kept) {
    std::size_t idx = 0;
    while (idx < ids.size() && ids[idx] != line) ++idx;
    ASSERT_LT(idx, ids.size()) << line;
    kept_idx.push_back(idx);
  }
  ASSERT_GT(kept_idx.size(), 10u);
  ASSERT_LT(kept_idx.size(), static_cast<std::size_t>(kN));
  for (std::size_t a = 0; a < kept_idx.size(); ++a) {
    for (std::size_t b = a + 1; b < kept_idx.size(); ++b)
      EXPECT_LE(grm[lower(kept_idx[a], kept_idx[b])], 0.1) << kept[a] << " " << kept[b];
  }
}

// An output that cannot be written stops the run before any work: one line
// naming it, an existing result left as it was, no other output made.
TEST(RelatednessOutputFailures, AnUnwritableOutputStopsTheRunAndWritesNothing) {
  const ScratchDir dir;
  kin::sim::write_plink_fileset(kin::sim::simulate({.seed = 2, .individual_ct = 8, .marker_ct = 50}), dir.file("s"));
  const std::string old_result = dir.write("old.txt", "an earlier result\n");
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  const Case cases[] = {
      {{"--kin0", dir.file("none/t.kin0")}, dir.file("none/t.kin0") + ": cannot be written: No such file or directory"},
      {{"--kin0", dir.file("t.kin0"), "--grm", dir.file("none/g")},
       dir.file("none/g") + ".grm.bin: cannot be written: No such file or directory"},
      {{"--kinship-matrix", dir.file("none/k.txt")},
       dir.file("none/k.txt") + ": cannot be written: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--bfile", dir.file("s"), "--out", old_result};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult run = kin::test::run(program(), args);
    EXPECT_EQ(run.exit_status, 1) << c.err;
    EXPECT_EQ(run.err, "kinstate: " + c.err + "\n");
    EXPECT_EQ(read_file(old_result), "an earlier result\n");
    EXPECT_EQ(kin::test::list_dir(dir.path()), (std::vector<std::string>{"old.txt", "s.bed", "s.bim", "s.fam"}));
  }
}

// A matrix needs every pair once, so it cannot go with a selection of pairs;
// the outputs beside the result need the result. Nothing is written.
TEST(RelatednessOutputFailures, MatricesRefuseASelectionOfPairs) {
  const ScratchDir dir;
  const std::string out = dir.file("r.txt");
  kin::test::expect_option_failures(
      "kinstate", dir,
      {
          {{"--bfile", "x", "--out", out, "--grm", dir.file("g"), "--pairs", "p.txt"},
           "--grm needs every pair of the sample, so it cannot go with --pairs"},
          {{"--bfile", "x", "--out", out, "--kinship-matrix", dir.file("k"), "--parallel", "2", "3"},
           "--kinship-matrix needs every pair of the sample, so it cannot go with --parallel"},
          {{"--bfile", "x", "--out", out, "--grm-sparse", dir.file("g"), "--parallel", "1", "2"},
           "--grm-sparse needs every pair of the sample, so it cannot go with --parallel"},
          {{"--bfile", "x", "--out", out, "--kin0", dir.file("t"), "--grm-zero-below", "0.02"},
           "--grm-zero-below goes with --grm, --kinship-matrix or --grm-sparse"},
          {{"--bfile", "x", "--out", out, "--grm", dir.file("g"), "--grm-zero-below", "x"},
           "--grm-zero-below: expected a finite number, found \"x\""},
          {{"--bfile", "x", "--screen-out", out, "--kin0", dir.file("t")},
           "--kin0 goes with --out FILE, beside the result"},
      });
}

// With --min-kinship the matrix still has every pair: the pairs the screen
// lets through their EM kinship, every other pair the screen's own estimate;
// the sparse GRM holds the kept pairs and the diagonal, with the dense one's
// values; --grm-zero-below writes 0 for the pairs below it.
TEST(MixedGrm, EmWhereTheScreenPassesScreenElsewhereAndTheSparseGrmAgrees) {
  constexpr int32_t kN = 90;
  constexpr double kMin = 0.0442;
  const ScratchDir dir;
  kin::sim::write_plink_fileset(
      kin::sim::simulate({.seed = 8, .individual_ct = kN, .marker_ct = 6000, .missing_rate = 0.01}), dir.file("s"));
  const auto kinstate = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = {"--bfile", dir.file("s"), "--em", "classic"};
    words.insert(words.end(), extra.begin(), extra.end());
    const RunResult run = kin::test::run(program(), words);
    ASSERT_EQ(run.exit_status, 0) << run.err;
  };
  kinstate({"--out", dir.file("all.ks"), "--grm", dir.file("all")});
  kinstate({"--screen-out", dir.file("screen.txt")});
  kinstate({"--out", dir.file("mix.ks"), "--min-kinship", "0.0442", "--grm", dir.file("mix"), "--grm-sparse",
            dir.file("mix")});
  kinstate({"--out", dir.file("zero.ks"), "--min-kinship", "0.0442", "--grm", dir.file("zero"), "--grm-zero-below",
            "0.0442", "--grm-sparse", dir.file("zsp")});
  const std::vector<float> all = float32_le(read_file(dir.file("all.grm.bin")));
  const std::vector<float> mix = float32_le(read_file(dir.file("mix.grm.bin")));
  const std::vector<float> zero = float32_le(read_file(dir.file("zero.grm.bin")));
  ASSERT_EQ(mix.size(), static_cast<std::size_t>(kN * (kN + 1) / 2));
  ASSERT_EQ(all.size(), mix.size());
  const auto lower = [](std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; };

  // The screen's kinship of every pair, and the pairs kept.
  std::vector<double> screen(mix.size(), std::nan(""));
  const std::vector<std::string> screen_rows = lines_of(read_file(dir.file("screen.txt")));
  const std::vector<std::string> ids = lines_of(read_file(dir.file("mix.grm.id")));
  std::vector<std::string> iids;
  for (const std::string& id : ids) iids.push_back(fields_of(id, '\t')[1]);
  const auto index_of = [&](const std::string& iid) {
    return static_cast<std::size_t>(std::find(iids.begin(), iids.end(), iid) - iids.begin());
  };
  for (std::size_t row = 1; row < screen_rows.size(); ++row) {
    const std::vector<std::string> f = fields_of(screen_rows[row], '\t');  // FID1 IID1 FID2 IID2 NSNP KINSHIP
    screen[lower(index_of(f[3]), index_of(f[1]))] = std::stod(f[5]);
  }
  std::vector<bool> kept(mix.size(), false);
  const std::vector<std::string> kept_rows = lines_of(read_file(dir.file("mix.ks")));
  for (std::size_t row = 1; row < kept_rows.size(); ++row) {
    const std::vector<std::string> f = fields_of(kept_rows[row], ' ');
    kept[lower(index_of(f[1]), index_of(f[0]))] = true;
  }
  int64_t em_ct = 0;
  int64_t screened_ct = 0;
  for (std::size_t i = 1; i < static_cast<std::size_t>(kN); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const std::size_t pos = lower(i, j);
      const bool is_em = mix[pos] == all[pos];
      const bool is_screen = std::abs(mix[pos] - 2.0 * screen[pos]) <= 2e-6;
      EXPECT_TRUE(is_em || is_screen) << i << " " << j << ": " << mix[pos];
      if (kept[pos]) {
        EXPECT_TRUE(is_em) << i << " " << j;
      }
      // A pair whose EM kinship reaches the threshold was let through.
      if (all[pos] >= 2 * kMin) {
        EXPECT_TRUE(is_em) << i << " " << j;
      }
      em_ct += is_em && !is_screen;
      screened_ct += is_screen && !is_em;
      EXPECT_EQ(zero[pos], mix[pos] < 2 * kMin ? 0.0F : mix[pos]) << i << " " << j;
    }
    EXPECT_EQ(zero[lower(i, i)], mix[lower(i, i)]);
    // The diagonal is each individual's own inbreeding, whichever pairs the
    // EM estimated.
    EXPECT_EQ(mix[lower(i, i)], all[lower(i, i)]);
  }
  EXPECT_GT(em_ct, 0);
  EXPECT_GT(screened_ct, 0);

  // The sparse GRM: lower triangle row by row, each kept pair and every
  // diagonal entry, with the dense matrix's values.
  for (const auto& [prefix, dense] : {std::pair{"mix", &mix}, std::pair{"zsp", &zero}}) {
    const std::vector<std::string> sparse = lines_of(read_file(dir.file(std::string(prefix) + ".grm.sp")));
    std::size_t line_idx = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kN); ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        if (j < i && !kept[lower(i, j)]) continue;
        ASSERT_LT(line_idx, sparse.size());
        const std::vector<std::string> f = fields_of(sparse[line_idx++], ' ');
        ASSERT_EQ(f.size(), 3U);
        EXPECT_EQ(f[0], std::to_string(i));
        EXPECT_EQ(f[1], std::to_string(j));
        EXPECT_NEAR(std::stod(f[2]), (*dense)[lower(i, j)], 1e-6) << i << " " << j;
      }
    }
    EXPECT_EQ(line_idx, sparse.size()) << prefix;
  }
  EXPECT_EQ(read_file(dir.file("zsp.grm.id")), read_file(dir.file("mix.grm.id")));
}

// The table goes with every selection; cut into pieces its rows join to the
// whole run's, the header in the first piece alone.
TEST(RelatednessTablePieces, JoinToTheWholeRun) {
  const ScratchDir dir;
  kin::sim::write_plink_fileset(kin::sim::simulate({.seed = 6, .individual_ct = 23, .marker_ct = 400}), dir.file("s"));
  const auto run_piece = [&](const std::vector<std::string>& extra, const std::string& name) {
    std::vector<std::string> args = {"--bfile", dir.file("s"), "--out", dir.file(name + ".txt"), "--kin0",
                                     dir.file(name + ".kin0")};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult run = kin::test::run(program(), args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return read_file(dir.file(name + ".kin0"));
  };
  const std::string whole = run_piece({}, "whole");
  std::string joined;
  for (const char* piece : {"1", "2", "3"}) joined += run_piece({"--parallel", piece, "3"}, std::string("p") + piece);
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1 + 23 * 22 / 2);
}

}  // namespace
