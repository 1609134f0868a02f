// kinadj's SNP pass on several threads: the same rows, in the same order, as
// on one, with a GCTA binary GRM (held as float32) and with a dense text
// matrix, over more SNPs than one batch holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

using kin::test::read_file;
using kin::test::ScratchDir;

TEST(KinadjThreads, RowsAreTheSameOnAnyNumberOfThreads) {
  ScratchDir dir;
  const std::string prefix = dir.path() + "/";
  const auto sim = kin::test::run(kin::test::built_program("tools/kinsim"),
                                  {"--seed", "4", "--individuals", "80", "--markers", "2500", "--missing", "0.02",
                                   "--write", "plink,kinship", prefix});
  ASSERT_EQ(sim.exit_status, 0) << sim.err;
  const auto grm = kin::test::run(kin::test::built_program("kinstate/kinstate"),
                                  {"--bfile", prefix + "plink", "--out", prefix + "k.ks", "--grm", prefix + "g",
                                   "--threads", "2"});
  ASSERT_EQ(grm.exit_status, 0) << grm.err;
  for (const std::string& kinship : {prefix + "g", prefix + "kinship.txt"}) {
    SCOPED_TRACE(kinship);
    std::string one_thread;
    for (const std::string threads : {"1", "3", "7"}) {
      const std::string out = prefix + "assoc" + threads + ".tsv";
      const auto run = kin::test::run(kin::test::built_program("kinadj/kinadj"),
                                      {"--bfile", prefix + "plink", "--kinship", kinship, "--out", out, "--threads",
                                       threads});
      ASSERT_EQ(run.exit_status, 0) << run.err;
      const std::string rows = read_file(out);
      if (threads == "1") {
        one_thread = rows;
        // The header and a row for each of the 2,500 SNPs.
        EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2501);
      } else {
        EXPECT_EQ(rows, one_thread) << threads << " threads";
      }
    }
  }
}

}  // namespace
