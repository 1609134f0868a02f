// One simulated data set in every genotype format the programs read: the
// simulator's text files and VCF, the BCF and bgzipped VCF that bcftools
// makes of that VCF, and the .bed/.bim/.fam that plink1.9 makes of it (ALT,
// the counted allele, kept as A1). Both tools come from Debian, installed by
// tools/install-deps.sh before the tests run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tools/simulator.hpp"

namespace kin::test {

struct FormatFiles {
  std::string genotypes;  // kinstate's text file
  std::string snps;       // kinadj's SNP file
  std::string vcf;
  std::string vcf_gz;
  std::string bcf;
  std::string bfile;  // prefix
};

// Runs program with args and fails the test when it does not exit with 0.
inline void run_tool(const std::string& program, const std::vector<std::string>& args) {
  const RunResult result = run(program, args);
  ASSERT_EQ(result.exit_status, 0) << program << ": " << result.err << result.out;
}

// The result file of an option-form run of program on the fileset bfile,
// written to out, with extra after --bfile and --out; fails the test when
// the run does not exit with 0.
inline std::string option_result(const std::string& program, const std::string& bfile, const std::string& out,
                                 const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--bfile", bfile, "--out", out};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult result = run(program, args);
  EXPECT_EQ(result.exit_status, 0) << program << ": " << result.err;
  return read_file(out);
}

inline FormatFiles write_formats(const sim::SimData& data, const ScratchDir& dir) {
  FormatFiles files{dir.file("g.txt"), dir.file("snps.txt"), dir.file("g.vcf"), dir.file("g.vcf.gz"),
                    dir.file("g.bcf"), dir.file("g")};
  sim::write_genotype_file(data, files.genotypes);
  sim::write_snp_file(data, files.snps);
  sim::write_vcf_file(data, files.vcf);
  run_tool("/usr/bin/bcftools", {"view", "--no-version", "-Ob", "-o", files.bcf, files.vcf});
  run_tool("/usr/bin/bcftools", {"view", "--no-version", "-Oz", "-o", files.vcf_gz, files.vcf});
  // The identifiers F<f>_<k> split at '_' into FID and IID, as a .fam keeps them.
  run_tool("/usr/bin/plink1.9", {"--vcf", files.vcf, "--keep-allele-order", "--allow-no-sex", "--make-bed",
                                 "--out", files.bfile, "--silent"});
  return files;
}

// A data set simulated from config (states not tracked) and written in every
// format, for a suite's fixture to make once; expected is the result the
// fixture's reference run gives.
struct FormatSuite {
  sim::SimData data;
  ScratchDir dir;
  FormatFiles files;
  std::string expected;
};

inline std::unique_ptr<FormatSuite> make_format_suite(sim::SimConfig config) {
  config.track_states = false;
  auto suite = std::make_unique<FormatSuite>();
  suite->data = sim::simulate(config);
  suite->files = write_formats(suite->data, suite->dir);
  return suite;
}

}  // namespace kin::test
