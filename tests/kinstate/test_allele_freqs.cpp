// Where the option form's allele frequencies come from: the founders of the
// .fam (PLINK's rule), every individual (--freq-from all), or a PLINK .frq or
// .afreq file (--read-freq), matched by variant ID and alleles.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <cstdio>
#include <string>
#include <vector>

#include "common/plink_fileset.hpp"
#include "kinstate/records/allele_freqs.hpp"
#include "kinstate/records/bed_reader.hpp"
#include "kinstate/records/inbreeding.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/records/record_sink.hpp"
#include "kinstate/records/structure_check.hpp"
#include "kinstate/screen/screen.hpp"
#include "kinstate/screen/unrelated_set.hpp"
#include "tests/kinstate/sim_store.hpp"
#include "tests/support/option_cases.hpp"
#include "tests/support/test_support.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::test::read_file;
using kin::test::RunResult;
using kin::test::ScratchDir;

std::string program() { return kin::test::built_program("kinstate/kinstate"); }

// A founder has no parent in the .fam: parents named but absent, or in
// another family, do not count.
TEST(FounderMask, ParentsPresentInTheSameFamilyMakeANonFounder) {
  const std::vector<kin::FamSample> samples = {
      {"F1", "a", "-9", "0", "0"},  {"F1", "b", "-9", "0", "0"}, {"F1", "c", "-9", "a", "b"},
      {"F1", "d", "-9", "a", "x"},  {"F1", "e", "-9", "x", "y"}, {"F2", "f", "-9", "a", "b"},
      {"F1", "g", "-9", "0", "c"},
  };
  int64_t founder_ct = 0;
  const std::vector<uint8_t> mask = kin::kinstate::founder_mask(samples, founder_ct);
  EXPECT_EQ(mask, (std::vector<uint8_t>{1, 1, 0, 0, 1, 1, 0}));
  EXPECT_EQ(founder_ct, 4);
}

// Five samples over three variants in .bed codes (the bytes of the .bed test):
// variant 1 holds 2, 1, 0, missing, 2; variant 2 holds 0, 0, 1, 2, missing;
// variant 3 is missing in all but the second.
TEST(AlleleFreqs, CountedOverTheChosenSamplesAsByHand) {
  const std::vector<uint8_t> bytes = {0x78, 0xfc, 0x2f, 0xfd, 0x5d, 0x01};
  const kin::VariantMajorCodes codes{bytes.data(), 5, 3};
  struct Case {
    std::vector<uint8_t> use;
    std::vector<double> freqs;
    std::vector<int64_t> allele_cts;
  };
  const Case cases[] = {
      {{}, {5.0 / 8, 3.0 / 8, 0.0}, {8, 8, 2}},
      {{1, 0, 1, 1, 1}, {4.0 / 6, 3.0 / 6, std::nan("")}, {6, 6, 0}},
      {{0, 1, 0, 0, 0}, {0.5, 0.0, 0.0}, {2, 2, 2}},
  };
  for (const Case& c : cases) {
    const kin::kinstate::AlleleFreqs got = kin::kinstate::count_allele_freqs(codes, c.use);
    ASSERT_EQ(got.freqs.size(), 3u);
    for (std::size_t v = 0; v < 3; ++v) {
      if (std::isnan(c.freqs[v])) {
        EXPECT_TRUE(std::isnan(got.freqs[v])) << v;
      } else {
        EXPECT_EQ(got.freqs[v], c.freqs[v]) << v;
      }
      EXPECT_EQ(got.allele_cts[v], c.allele_cts[v]) << v;
    }
  }
}

// The word-wise count against a count sample by sample, on random codes of
// sample counts around the 4-sample bytes and 32-sample words, with and
// without a choice of samples.
TEST(AlleleFreqs, WordCountMatchesTheCountBySample) {
  std::mt19937_64 rng(3);
  for (int64_t sample_ct : {1, 3, 4, 5, 31, 32, 33, 63, 64, 65, 200}) {
    const int64_t variant_ct = 7;
    const std::size_t variant_bytes = static_cast<std::size_t>((sample_ct + 3) / 4);
    std::vector<uint8_t> bytes(variant_bytes * variant_ct);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(rng());
    const kin::VariantMajorCodes codes{bytes.data(), sample_ct, variant_ct};
    std::vector<uint8_t> some(static_cast<std::size_t>(sample_ct));
    for (uint8_t& flag : some) flag = static_cast<uint8_t>(rng() % 2);
    for (const std::vector<uint8_t>& use : {std::vector<uint8_t>{}, some}) {
      const kin::kinstate::AlleleFreqs got = kin::kinstate::count_allele_freqs(codes, use);
      for (int64_t v = 0; v < variant_ct; ++v) {
        int64_t copies = 0, typed = 0;
        for (int64_t i = 0; i < sample_ct; ++i) {
          if (!use.empty() && use[static_cast<std::size_t>(i)] == 0) continue;
          const unsigned code = (codes.variant(v)[static_cast<std::size_t>(i / 4)] >> (2 * (i % 4))) & 3u;
          if (code == kin::kBedMissing) continue;
          copies += code == 0 ? 2 : code == 2 ? 1 : 0;
          ++typed;
        }
        const auto at = static_cast<std::size_t>(v);
        EXPECT_EQ(got.allele_cts[at], 2 * typed) << sample_ct << " samples, variant " << v;
        if (typed == 0) {
          EXPECT_TRUE(std::isnan(got.freqs[at]));
        } else {
          EXPECT_EQ(got.freqs[at], static_cast<double>(copies) / static_cast<double>(2 * typed));
        }
      }
    }
  }
}

std::string frequency(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A simulated fileset with its families' parents, and the frequency of A1 (the
// simulator's .bim: A1 "A", A2 "G") counted by hand over its founders.
class ReadFreq : public ::testing::Test {
 protected:
  static constexpr int32_t kN = 45;
  static constexpr int32_t kM = 800;

  void SetUp() override {
    data_ = kin::sim::simulate({.seed = 8, .individual_ct = kN, .marker_ct = kM, .missing_rate = 0.02});
    kin::sim::write_plink_fileset(data_, dir_.file("s"));
    for (int32_t m = 0; m < kM; ++m) {
      double copies = 0, alleles = 0;
      for (int32_t i = 0; i < kN; ++i) {
        const int g = data_.genotypes[static_cast<std::size_t>(i) * kM + m];
        if (data_.father_idx[static_cast<std::size_t>(i)] != kin::sim::kNoParent || g < 0) continue;
        copies += g;
        alleles += 2;
      }
      founder_freqs_.push_back(copies / alleles);
    }
    variants_ = kin::read_bim_variants(dir_.file("s.bim"));
  }

  RunResult run(const std::vector<std::string>& extra, const std::string& out) const {
    std::vector<std::string> args = {"--bfile", dir_.file("s"), "--out", dir_.file(out), "--em", "classic"};
    args.insert(args.end(), extra.begin(), extra.end());
    return kin::test::run(program(), args);
  }

  kin::sim::SimData data_;
  ScratchDir dir_;
  std::vector<double> founder_freqs_;
  std::vector<kin::BimVariant> variants_;
};

// The default counts the founders alone and says so; a PLINK 2 .afreq (ALT is
// A1) of the founders' frequencies gives the same rows byte for byte, and a
// .frq that names every other variant's alleles the other way round (the
// frequency then of A2) gives them to the last digit; --freq-from all differs.
TEST_F(ReadFreq, FoundersByDefaultAndTheSameFrequenciesReadFromAFile) {
  std::string afreq = "#CHROM\tID\tREF\tALT\tALT_FREQS\tOBS_CT\n";
  std::string frq = " CHR SNP A1 A2 MAF NCHROBS\n";
  for (int32_t m = 0; m < kM; ++m) {
    const kin::BimVariant& v = variants_[static_cast<std::size_t>(m)];
    const double p = founder_freqs_[static_cast<std::size_t>(m)];
    afreq += "1\t" + v.id + "\t" + v.a2 + "\t" + v.a1 + "\t" + frequency(p) + "\t40\n";
    frq += m % 2 == 0 ? "1 " + v.id + " " + v.a1 + " " + v.a2 + " " + frequency(p) + " 40\n"
                      : "1 " + v.id + " " + v.a2 + " " + v.a1 + " " + frequency(1 - p) + " 40\n";
  }
  const RunResult founders = run({}, "founders.txt");
  ASSERT_EQ(founders.exit_status, 0) << founders.err;
  int founder_ct = 0;
  for (int32_t father : data_.father_idx) founder_ct += father == kin::sim::kNoParent;
  EXPECT_EQ(kin::test::before_summary(founders.err), "kinstate: allele frequencies from the " + std::to_string(founder_ct) + " founders of " +
                              dir_.file("s") + ".fam (individuals without parents in it); --freq-from all counts all " +
                              std::to_string(kN) + "\n");
  const RunResult from_afreq = run({"--read-freq", dir_.write("f.afreq", afreq)}, "afreq.txt");
  ASSERT_EQ(from_afreq.exit_status, 0) << from_afreq.err;
  EXPECT_EQ(kin::test::before_summary(from_afreq.err), "");
  EXPECT_EQ(read_file(dir_.file("afreq.txt")), read_file(dir_.file("founders.txt")));

  const RunResult from_frq = run({"--read-freq", dir_.write("f.frq", frq)}, "frq.txt");
  ASSERT_EQ(from_frq.exit_status, 0) << from_frq.err;
  const std::string expected = read_file(dir_.file("founders.txt"));
  const std::string got = read_file(dir_.file("frq.txt"));
  ASSERT_EQ(got.size(), expected.size());
  int differing = 0;
  for (std::size_t k = 0; k < got.size(); ++k) differing += got[k] != expected[k];
  EXPECT_LE(differing, 3) << "a last digit may round the other way";

  const RunResult all = run({"--freq-from", "all"}, "all.txt");
  ASSERT_EQ(all.exit_status, 0) << all.err;
  EXPECT_EQ(kin::test::before_summary(all.err), "");
  EXPECT_NE(read_file(dir_.file("all.txt")), expected);
}

// The converged default draws each pair's lineages from the founders'
// counted alleles without replacement, and its log says so; the same
// frequencies read from a file carry no counts and keep their powers, and so
// does a count over everyone.
TEST_F(ReadFreq, ConvergedDefaultDrawsFromTheFoundersAlleles) {
  std::string afreq = "#CHROM\tID\tREF\tALT\tALT_FREQS\tOBS_CT\n";
  for (int32_t m = 0; m < kM; ++m) {
    const kin::BimVariant& v = variants_[static_cast<std::size_t>(m)];
    afreq += "1\t" + v.id + "\t" + v.a2 + "\t" + v.a1 + "\t" + frequency(founder_freqs_[static_cast<std::size_t>(m)]) +
             "\t40\n";
  }
  auto converged = [&](const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = {"--bfile", dir_.file("s"), "--out", dir_.file(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult result = kin::test::run(program(), args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return read_file(dir_.file(out + ".log")).find("drawn without replacement") != std::string::npos;
  };
  EXPECT_TRUE(converged({}, "draws.txt"));
  EXPECT_FALSE(converged({"--read-freq", dir_.write("f.afreq", afreq)}, "read.txt"));
  EXPECT_FALSE(converged({"--freq-from", "all"}, "all.txt"));
  EXPECT_NE(read_file(dir_.file("draws.txt")), read_file(dir_.file("read.txt")));
}

// Variants the file lacks are left out with a count: the rows are those of a
// fileset without them (PLINK 1.9 --exclude), read with the same file.
TEST_F(ReadFreq, VariantsMissingFromTheFileAreLeftOut) {
  std::string afreq = "#CHROM\tID\tREF\tALT\tALT_FREQS\tOBS_CT\n";
  std::string excluded;
  for (int32_t m = 0; m < kM; ++m) {
    const kin::BimVariant& v = variants_[static_cast<std::size_t>(m)];
    if (m % 7 == 3) {
      excluded += v.id + "\n";
      continue;
    }
    afreq += "1\t" + v.id + "\t" + v.a2 + "\t" + v.a1 + "\t" + frequency(founder_freqs_[static_cast<std::size_t>(m)]) +
             "\t40\n";
  }
  afreq += "1\tnot_in_the_bim\tA\tG\t0.5\t40\n";
  const std::string file = dir_.write("part.afreq", afreq);
  const RunResult part = run({"--read-freq", file}, "part.txt");
  ASSERT_EQ(part.exit_status, 0) << part.err;
  const int missing = kM / 7 + (kM % 7 > 3 ? 1 : 0);
  EXPECT_EQ(kin::test::before_summary(part.err), "kinstate: " + std::to_string(missing) + " of the " + std::to_string(kM) + " variants of " +
                          dir_.file("s") + ".bim are not in " + file + " and are left out\n");

  const RunResult subset = kin::test::run(
      "/usr/bin/plink1.9", {"--bfile", dir_.file("s"), "--exclude", dir_.write("excluded.txt", excluded),
                            "--keep-allele-order", "--make-bed", "--out", dir_.file("sub"), "--silent"});
  ASSERT_EQ(subset.exit_status, 0) << subset.err << subset.out;
  const RunResult sub = kin::test::run(program(), {"--bfile", dir_.file("sub"), "--out", dir_.file("sub.txt"), "--em",
                                                   "classic", "--read-freq", file});
  ASSERT_EQ(sub.exit_status, 0) << sub.err;
  EXPECT_EQ(read_file(dir_.file("part.txt")), read_file(dir_.file("sub.txt")));
}

// A file whose alleles are not the .bim's, a frequency out of range, a
// header of neither layout and options that do not go together stop the run
// before any result, naming the file, the line and the variant.
TEST_F(ReadFreq, BadFilesAndOptionsStopTheRun) {
  const kin::BimVariant& v = variants_[1];
  const std::string mismatch = dir_.write("mismatch.frq", "CHR SNP A1 A2 MAF NCHROBS\n1 " + variants_[0].id + " " +
                                                              variants_[0].a1 + " " + variants_[0].a2 + " 0.3 40\n1 " +
                                                              v.id + " C T 0.2 40\n");
  const std::string range = dir_.write("range.afreq", "#CHROM\tID\tREF\tALT\tALT_FREQS\tOBS_CT\n1\t" + v.id + "\t" +
                                                          v.a2 + "\t" + v.a1 + "\t1.5\t40\n");
  const std::string header = dir_.write("header.txt", "CHR SNP FREQ\n1 " + v.id + " 0.2\n");
  ScratchDir out_dir;
  const std::string out = out_dir.file("out");
  kin::test::expect_option_failures(
      "kinstate", out_dir,
      {
          {{"--bfile", dir_.file("s"), "--out", out, "--read-freq", mismatch},
           mismatch + ":3: variant \"" + v.id + "\" has the alleles \"C\" and \"T\" here, but \"" + v.a1 +
               "\" and \"" + v.a2 + "\" in the .bim"},
          {{"--bfile", dir_.file("s"), "--out", out, "--read-freq", range},
           range + ":2: expected a frequency from 0 to 1, found \"1.5\""},
          {{"--bfile", dir_.file("s"), "--out", out, "--read-freq", header},
           header + ":1: expected the header of a PLINK .frq (CHR SNP A1 A2 MAF NCHROBS) or .afreq "
                    "(#CHROM ID REF ALT ALT_FREQS OBS_CT)"},
          {{"--bfile", dir_.file("s"), "--out", out, "--read-freq", range, "--freq-from", "all"},
           "--read-freq and --freq-from both say where the frequencies come from; give one"},
          {{"--bfile", dir_.file("s"), "--out", out, "--freq-from", "parents"},
           "--freq-from: expected founders, unrelated or all, found \"parents\""},
      });
}

// No two kept individuals are related by KING-robust's kinship, everyone
// taken out has a kept relative (so none could come back), the related pairs
// are counted, and the set is the same on any thread count.
TEST(UnrelatedSet, NoTwoKeptAreRelatedAndEveryoneLeftOutHasAKeptRelative) {
  const kin::test::SimulatedStore data({.seed = 5, .individual_ct = 75, .marker_ct = 3000, .missing_rate = 0.01,
                                        .track_states = false});
  const kin::kinstate::PairScreen screen(data.store(), data.freqs());
  const int64_t n = screen.record_ct();
  std::vector<std::vector<uint8_t>> related(static_cast<std::size_t>(n), std::vector<uint8_t>(n, 0));
  int64_t related_ct = 0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i + 1; j < n; ++j) {
      const bool r = kin::kinstate::king_robust_kinship(screen.counts(i, j), screen.first_het_ct(i, j)) >= 0.0442;
      related[i][j] = related[j][i] = r;
      related_ct += r;
    }
  }
  int64_t found_ct = 0;
  const std::vector<uint8_t> kept = kin::kinstate::unrelated_set(screen, 0.0442, 3, found_ct);
  EXPECT_EQ(found_ct, related_ct);
  EXPECT_GT(related_ct, 0);
  int64_t kept_ct = 0;
  for (int64_t i = 0; i < n; ++i) {
    kept_ct += kept[i];
    bool has_kept_relative = false;
    for (int64_t j = 0; j < n; ++j) {
      if (j == i || !related[i][j]) continue;
      has_kept_relative = has_kept_relative || kept[j];
      if (kept[i]) {
        EXPECT_FALSE(kept[j]) << i << " and " << j << " are related and both kept";
      }
    }
    if (!kept[i]) {
      EXPECT_TRUE(has_kept_relative) << i << " was taken out without a kept relative";
    }
  }
  EXPECT_GT(kept_ct, n / 5);
  EXPECT_LT(kept_ct, n);
  int64_t again_ct = 0;
  EXPECT_EQ(kin::kinstate::unrelated_set(screen, 0.0442, 1, again_ct), kept);
}

// Without parents (a VCF) the default counts the unrelated set and says how
// many it kept: the rows are those of --freq-from unrelated, not those of
// --freq-from all.
TEST(UnrelatedSet, IsTheDefaultWithoutAPedigree) {
  const ScratchDir dir;
  kin::sim::write_vcf_file(kin::sim::simulate({.seed = 5, .individual_ct = 75, .marker_ct = 3000, .missing_rate = 0.01,
                                               .track_states = false}),
                           dir.file("s.vcf"));
  const auto run = [&](const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = {"--vcf", dir.file("s.vcf"), "--out", dir.file(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    return kin::test::run(program(), args);
  };
  const RunResult by_default = run({}, "default.txt");
  ASSERT_EQ(by_default.exit_status, 0) << by_default.err;
  EXPECT_TRUE(by_default.err.starts_with("kinstate: allele frequencies from ")) << by_default.err;
  EXPECT_NE(by_default.err.find(" of the 75 individuals, no two of them related by the screen (KING-robust kinship of "),
            std::string::npos)
      << by_default.err;
  const RunResult unrelated = run({"--freq-from", "unrelated"}, "unrelated.txt");
  ASSERT_EQ(unrelated.exit_status, 0) << unrelated.err;
  EXPECT_EQ(kin::test::before_summary(unrelated.err), kin::test::before_summary(by_default.err));
  EXPECT_EQ(read_file(dir.file("unrelated.txt")), read_file(dir.file("default.txt")));
  const RunResult all = run({"--freq-from", "all"}, "all.txt");
  ASSERT_EQ(all.exit_status, 0) << all.err;
  EXPECT_EQ(kin::test::before_summary(all.err), "");
  EXPECT_NE(read_file(dir.file("all.txt")), read_file(dir.file("default.txt")));
}

// Two ancestries of n / 2 individuals each at m unlinked markers, their
// frequencies drawn around a common one by the Balding-Nichols model with
// F_ST fst (0: one population), as .bed codes in bytes.
kin::VariantMajorCodes two_ancestries(int64_t n, int64_t m, double fst, uint64_t seed, std::vector<uint8_t>& bytes) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t variant_bytes = static_cast<std::size_t>((n + 3) / 4);
  bytes.assign(variant_bytes * static_cast<std::size_t>(m), 0);
  auto beta = [&](double a, double b) {
    const double x = std::gamma_distribution<double>(a, 1.0)(random);
    const double y = std::gamma_distribution<double>(b, 1.0)(random);
    return x / (x + y);
  };
  for (int64_t v = 0; v < m; ++v) {
    const double p0 = 0.1 + 0.8 * unit(random);
    double p[2] = {p0, p0};
    if (fst > 0) {
      for (double& q : p) q = beta(p0 * (1 - fst) / fst, (1 - p0) * (1 - fst) / fst);
    }
    for (int64_t i = 0; i < n; ++i) {
      const double q = p[i < n / 2 ? 0 : 1];
      const int copies = (unit(random) < q) + (unit(random) < q);
      bytes[static_cast<std::size_t>(v) * variant_bytes + static_cast<std::size_t>(i / 4)] |=
          static_cast<uint8_t>(kin::bed_code_of_copies(copies) << (2 * (i % 4)));
    }
  }
  return {bytes.data(), n, m};
}

// One population stays below the cut-off at every size tried; two ancestries
// at F_ST 0.01 (a few European populations apart) and more are found, and at
// 1,000 individuals, whose matrix keeps 2,000 markers, 0.005; too few
// individuals or markers give no verdict.
TEST(StructureCheck, FindsTwoAncestriesAndNotOne) {
  struct Case {
    int64_t n;
    int64_t m;
    double fst;
    bool structured;
  };
  const Case cases[] = {
      {100, 2000, 0.0, false}, {200, 5000, 0.0, false}, {600, 3000, 0.0, false},
      {200, 5000, 0.01, true}, {100, 2000, 0.05, true}, {600, 3000, 0.005, true},
      {1000, 5000, 0.0, false}, {1000, 5000, 0.005, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    const kin::VariantMajorCodes codes = two_ancestries(c.n, c.m, c.fst, 11, bytes);
    const kin::kinstate::AlleleFreqs freqs = kin::kinstate::count_allele_freqs(codes, {});
    const kin::kinstate::StructureCheck check = kin::kinstate::check_structure(codes, freqs.freqs, {});
    EXPECT_EQ(check.individual_ct, c.n);
    if (c.n == 1000) EXPECT_EQ(check.marker_ct, 2000);
    EXPECT_EQ(check.structured, c.structured)
        << c.n << " x " << c.m << ", F_ST " << c.fst << ": eigenvalue " << check.top_eigenvalue << ", edge "
        << check.null_edge;
  }
  std::vector<uint8_t> bytes;
  const kin::VariantMajorCodes small = two_ancestries(40, 3000, 0.05, 12, bytes);
  EXPECT_EQ(kin::kinstate::check_structure(small, kin::kinstate::count_allele_freqs(small, {}).freqs, {}).individual_ct,
            0);
}

// The frequencies, the power iteration and each individual's inbreeding come
// out the same, to the bit, on one thread and on several (more than the
// column blocks and the ranges of samples too).
TEST(StructureCheck, ThreadsChangeNothing) {
  std::vector<uint8_t> bytes;
  const kin::VariantMajorCodes codes = two_ancestries(301, 2500, 0.01, 13, bytes);
  const kin::kinstate::AlleleFreqs freqs = kin::kinstate::count_allele_freqs(codes, {});
  const kin::kinstate::StructureCheck one = kin::kinstate::check_structure(codes, freqs.freqs, {}, 1);
  const std::vector<kin::kinstate::IndividualInbreeding> one_f = kin::kinstate::individual_inbreeding(codes, freqs, 1);
  for (int32_t thread_ct : {2, 7, 100}) {
    const kin::kinstate::AlleleFreqs many_freqs = kin::kinstate::count_allele_freqs(codes, {}, thread_ct);
    EXPECT_EQ(many_freqs.freqs, freqs.freqs) << thread_ct;
    EXPECT_EQ(many_freqs.allele_cts, freqs.allele_cts) << thread_ct;
    const kin::kinstate::StructureCheck many = kin::kinstate::check_structure(codes, freqs.freqs, {}, thread_ct);
    EXPECT_EQ(many.top_eigenvalue, one.top_eigenvalue) << thread_ct;
    EXPECT_EQ(many.structured, one.structured) << thread_ct;
    const std::vector<kin::kinstate::IndividualInbreeding> many_f =
        kin::kinstate::individual_inbreeding(codes, freqs, thread_ct);
    for (std::size_t idx = 0; idx < one_f.size(); ++idx) {
      ASSERT_EQ(many_f[idx].f, one_f[idx].f) << thread_ct << " threads, individual " << idx;
      ASSERT_EQ(many_f[idx].se, one_f[idx].se) << thread_ct << " threads, individual " << idx;
    }
  }
  // The same from the individual-major records of those codes, with calls
  // missing here and there.
  for (std::size_t at = 5; at < bytes.size(); at += 97) bytes[at] = static_cast<uint8_t>(bytes[at] | 0x01);
  const kin::kinstate::AlleleFreqs missing_freqs = kin::kinstate::count_allele_freqs(codes, {});
  const std::vector<kin::kinstate::IndividualInbreeding> by_variant =
      kin::kinstate::individual_inbreeding(codes, missing_freqs, 3);
  const ScratchDir dir;
  kin::kinstate::PackedStore store(dir.path(), static_cast<int32_t>(codes.variant_ct));
  std::vector<std::string> identifiers;
  for (int64_t i = 0; i < codes.sample_ct; ++i) identifiers.push_back("s" + std::to_string(i));
  {
    kin::kinstate::RecordSink sink(store);
    kin::kinstate::read_bed(codes, identifiers, sink);
    std::vector<double> counted(static_cast<std::size_t>(codes.variant_ct));
    sink.finish(counted);
  }
  for (int32_t thread_ct : {1, 4}) {
    const std::vector<kin::kinstate::IndividualInbreeding> by_record =
        kin::kinstate::individual_inbreeding(store, missing_freqs, thread_ct);
    for (std::size_t idx = 0; idx < by_variant.size(); ++idx) {
      ASSERT_EQ(by_record[idx].f, by_variant[idx].f) << thread_ct << " threads, individual " << idx;
      ASSERT_EQ(by_record[idx].se, by_variant[idx].se) << thread_ct << " threads, individual " << idx;
    }
  }
}

// A run on two ancestries warns of the structure on standard error, after
// the unrelated set's note, and writes its result; one population gives the
// note alone.
TEST(StructureCheck, ARunWarnsOfTwoAncestries) {
  const ScratchDir dir;
  for (double fst : {0.0, 0.02}) {
    std::vector<uint8_t> bytes;
    two_ancestries(200, 3000, fst, 21, bytes);
    std::string bim, fam;
    for (int m = 1; m <= 3000; ++m) bim += "1 m" + std::to_string(m) + " 0 " + std::to_string(m) + " A G\n";
    for (int i = 1; i <= 200; ++i) fam += "f" + std::to_string(i) + " i" + std::to_string(i) + " 0 0 0 -9\n";
    dir.write("p.bim", bim);
    dir.write("p.fam", fam);
    dir.write("p.bed", std::string("\x6c\x1b\x01", 3) + std::string(bytes.begin(), bytes.end()));
    const RunResult run = kin::test::run(program(), {"--bfile", dir.file("p"), "--screen-out", dir.file("p.screen")});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::size_t warning = run.err.find("kinstate: warning: the genotypes show population structure: the first "
                                             "principal component of ");
    EXPECT_EQ(warning != std::string::npos, fst > 0) << fst << ": " << run.err;
    if (fst > 0) {
      EXPECT_NE(run.err.find("--ancestry-pcs K gives each individual frequencies of its own ancestry\n", warning),
                std::string::npos)
          << run.err;
    }
  }
}

}  // namespace
