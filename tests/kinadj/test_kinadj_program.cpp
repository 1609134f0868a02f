// End-to-end runs of the built kinadj program: standard output, standard
// error, exit status and the bytes of the result file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

using kin::test::list_dir;
using kin::test::read_file;
using kin::test::RunResult;
using kin::test::ScratchDir;

const char kUsage[] =
    "USAGE:./kinadj <phenotype_file> <K_mat> <SNP_file> <output file> <#individuals> "
    "<#markers>\n";
const char kHeader[] = "N AF_all AF_case Chi_square Kinadj_square\n";
const char kOldResult[] = "result of an earlier run\n";

// Seven individuals; the fourth has status 2, so each SNP that types it
// writes an ERROR line first. The matrix is the identity.
const char kPheno[] = "1\n1\n0\n2\n1\n0\n0\n";
const char kKinship[] =
    "1 0 0 0 0 0 0\n0 1 0 0 0 0 0\n0 0 1 0 0 0 0\n0 0 0 1 0 0 0\n"
    "0 0 0 0 1 0 0\n0 0 0 0 0 1 0\n0 0 0 0 0 0 1\n";
const char kSnps[] = "0121021\n0129921\n9999999\n0101010\n";
const char kFirstSnpLines[] = "ERROR\n6 0.500000 0.166667 5.333333  5.333333\n";
const std::string kResult = std::string(kHeader) + kFirstSnpLines +
                            "5 0.600000 0.250000 3.402778  3.402778\n"
                            "0 NA NA NA NA\n"
                            "ERROR\n6 0.166667 0.166667 0.000000  0.000000\n";

class KinadjProgram : public testing::Test {
 protected:
  void SetUp() override {
    pheno_ = dir_.write("pheno.txt", kPheno);
    kinship_ = dir_.write("kinship.txt", kKinship);
    snps_ = dir_.write("snps.txt", kSnps);
    result_ = dir_.file("result.txt");
  }

  RunResult kinadj(const std::vector<std::string>& args) {
    return kin::test::run(kin::test::built_program("kinadj/kinadj"), args);
  }
  RunResult kinadj_with_counts(const std::string& individuals, const std::string& markers) {
    return kinadj({pheno_, kinship_, snps_, result_, individuals, markers});
  }

  ScratchDir dir_;
  std::string pheno_, kinship_, snps_, result_;
};

TEST_F(KinadjProgram, ACompletedRunWritesTheResultAndNothingElse) {
  RunResult run = kinadj_with_counts("7", "4");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(result_), kResult);
  EXPECT_EQ(list_dir(dir_.path()),
            (std::vector<std::string>{"kinship.txt", "pheno.txt", "result.txt", "snps.txt"}));
}

TEST_F(KinadjProgram, TextAfterWhatTheRunNeedsIsNeverRead) {
  dir_.write("pheno.txt", std::string(kPheno) + "not a status\n");
  dir_.write("kinship.txt", std::string(kKinship) + "not a number\n");
  dir_.write("snps.txt", std::string(kSnps) + "bad line\n");
  dir_.write("result.txt", kOldResult);
  RunResult run = kinadj_with_counts("7", "4");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(result_), kResult);
  // Fewer markers: only the first lines count.
  EXPECT_EQ(kinadj_with_counts("7", "1").exit_status, 0);
  EXPECT_EQ(read_file(result_), std::string(kHeader) + kFirstSnpLines);
}

TEST_F(KinadjProgram, AWrongArgumentCountPrintsTheUsageLineAndCreatesNothing) {
  for (std::size_t arg_ct : {0u, 5u, 7u}) {
    std::vector<std::string> args{pheno_, kinship_, snps_, result_, "7", "4", "extra"};
    args.resize(arg_ct);
    RunResult run = kinadj(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_FALSE(kin::test::file_exists(result_));
  }
}

TEST_F(KinadjProgram, FailedOpensAreAllReportedInOrderAndNothingIsWritten) {
  std::string missing = dir_.file("missing.txt");
  std::string no_dir = dir_.file("no/such/dir/result.txt");
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {
      {{missing, kinship_, snps_, result_}, "Error opening phenotype file\n\n"},
      {{pheno_, missing, snps_, result_}, "Error opening K_mat file\n\n"},
      {{pheno_, kinship_, missing, result_}, "Error opening SNP file\n\n"},
      {{pheno_, kinship_, snps_, no_dir}, "Error creating output file\n"},
      {{missing, missing, missing, no_dir},
       "Error opening phenotype file\n\nError opening K_mat file\n\nError opening SNP file\n\n"
       "Error creating output file\n"},
  };
  dir_.write("result.txt", kOldResult);
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"7", "4"});
    RunResult run = kinadj(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(read_file(result_), kOldResult);
    EXPECT_EQ(list_dir(dir_.path()),
              (std::vector<std::string>{"kinship.txt", "pheno.txt", "result.txt", "snps.txt"}));
  }
}

TEST_F(KinadjProgram, NoMarkersGivesTheHeaderAloneAndNoIndividualsUntestableRows) {
  dir_.write("snps.txt", "not read\n");
  for (const char* markers : {"0", "-2"}) {
    RunResult run = kinadj_with_counts("7", markers);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file(result_), kHeader);
  }
  RunResult run = kinadj_with_counts("0", "3");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(result_), std::string(kHeader) + "0 NA NA NA NA\n0 NA NA NA NA\n0 NA NA NA NA\n");
}

struct MalformedCase {
  const char* name;
  const char* file;  // the input to replace, or "" for none
  const char* text;
  const char* individuals;
  const char* markers;
  const char* err;  // after "kinadj: ", with @ for the directory
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class KinadjMalformed : public KinadjProgram, public testing::WithParamInterface<MalformedCase> {};

TEST_P(KinadjMalformed, ReportsOneMessageAndLeavesThePriorResultAlone) {
  const MalformedCase& c = GetParam();
  if (*c.file != '\0') dir_.write(c.file, c.text);
  dir_.write("result.txt", kOldResult);
  RunResult run = kinadj_with_counts(c.individuals, c.markers);
  std::string err = c.err;
  if (std::size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, dir_.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "kinadj: " + err + "\n");
  EXPECT_EQ(read_file(result_), kOldResult);
  EXPECT_EQ(list_dir(dir_.path()),
            (std::vector<std::string>{"kinship.txt", "pheno.txt", "result.txt", "snps.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KinadjMalformed,
    testing::Values(
        MalformedCase{"IndividualsNotANumber", "", "", "seven", "4",
                      "#individuals: expected a whole decimal number from 0 to 2147483647, found \"seven\""},
        MalformedCase{"IndividualsNegative", "", "", "-7", "4",
                      "#individuals: expected a whole decimal number from 0 to 2147483647, found \"-7\""},
        MalformedCase{"MarkersNotANumber", "", "", "7", "4x",
                      "#markers: expected a whole decimal number from -2147483648 to 2147483647, found \"4x\""},
        MalformedCase{"PhenotypeShort", "pheno.txt", "1 1 0\n2 1 0\n", "7", "4",
                      "@/pheno.txt: expected 7 statuses (#individuals), found 6"},
        MalformedCase{"PhenotypeNotAnInteger", "pheno.txt", "1 1 0\nNA 1 0 0\n", "7", "4",
                      "@/pheno.txt:2: status 4: expected an integer (1 = case, 0 = control), found \"NA\""},
        MalformedCase{"MatrixShort", "kinship.txt", "1 0 0 0 0 0 0\n", "7", "4",
                      "@/kinship.txt: expected 49 numbers (7 rows of 7), found 7"},
        MalformedCase{"MatrixNotANumber", "kinship.txt", "1 0 0 0 0 0 0\n0 1 0 0 x 0 0\n", "7", "4",
                      "@/kinship.txt:2: row 2, column 5: expected a number, found \"x\""},
        MalformedCase{"SnpLineWithALetter", "snps.txt", "0121021\n01a1021\n", "7", "2",
                      "@/snps.txt:2: column 3: expected a genotype 0, 1, 2 or 9 (missing), found \"a\""},
        MalformedCase{"SnpLineWithAThree", "snps.txt", "0121031\n", "7", "1",
                      "@/snps.txt:1: column 6: expected a genotype 0, 1, 2 or 9 (missing), found \"3\""},
        MalformedCase{"SnpLineShort", "snps.txt", "0121021\n012102\n", "7", "2",
                      "@/snps.txt:2: expected 7 genotype characters (#individuals), found 6"},
        MalformedCase{"SnpFileShort", "snps.txt", "0121021\n0121021\n", "7", "4",
                      "@/snps.txt: expected 4 SNP lines (#markers), found 2"}),
    [](const testing::TestParamInfo<MalformedCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(KinadjProgram, APipeAsResultIsWrittenDirectly) {
  std::string fifo = dir_.file("result.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, without waiting for a writer; the few hundred
  // bytes of the result fit in the pipe, so the run ends before they are read.
  int read_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_fd, 0);
  RunResult run = kinadj({pheno_, kinship_, snps_, fifo, "7", "4"});
  std::string piped;
  char chunk[4096];
  for (ssize_t got; (got = ::read(read_fd, chunk, sizeof chunk)) > 0;)
    piped.append(chunk, static_cast<std::size_t>(got));
  ::close(read_fd);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(piped, kResult);
}

TEST_F(KinadjProgram, StandardOutputAsResultGetsTheRows) {
  RunResult run = kinadj({pheno_, kinship_, snps_, "/dev/stdout", "7", "4"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, kResult);
}

TEST_F(KinadjProgram, AFailedWriteIsAnError) {
  RunResult run = kinadj({pheno_, kinship_, snps_, "/dev/full", "7", "4"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kinadj: /dev/full: cannot write: No space left on device\n");
}

}  // namespace
