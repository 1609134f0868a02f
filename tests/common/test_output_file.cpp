#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "common/error.hpp"
#include "common/output_file.hpp"
#include "tests/support/test_support.hpp"

namespace {

using kin::test::list_dir;
using kin::test::read_file;
using kin::test::ScratchDir;

TEST(OutputFile, CommitReplacesTheTargetAndLeavesNothingElse) {
  ScratchDir dir;
  std::string target = dir.write("out.txt", "old result\n");
  ::chmod(target.c_str(), 0640);
  {
    kin::OutputFile out;
    ASSERT_TRUE(out.open(target));
    out.write("new ");
    out.write(std::string(3 << 20, 'x'));  // more than one flush
    EXPECT_EQ(read_file(target), "old result\n");
    out.commit();
  }
  EXPECT_EQ(read_file(target), "new " + std::string(3 << 20, 'x'));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.txt"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OutputFile, AnUncommittedRunLeavesTheOldResultAlone) {
  ScratchDir dir;
  std::string target = dir.write("out.txt", "old result\n");
  {
    kin::OutputFile out;
    ASSERT_TRUE(out.open(target));
    out.write(std::string(2 << 20, 'y'));
  }
  EXPECT_EQ(read_file(target), "old result\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.txt"});

  {
    kin::OutputFile out;
    ASSERT_TRUE(out.open(dir.file("fresh.txt")));
    out.write("partial");
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(OutputFile, NewFileGetsTheUsualMode) {
  ScratchDir dir;
  mode_t previous = ::umask(022);
  kin::OutputFile out;
  ASSERT_TRUE(out.open(dir.file("new.txt")));
  out.write("x");
  out.commit();
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(OutputFile, OpenFailsWhereNothingCanBeWritten) {
  ScratchDir dir;
  kin::OutputFile out;
  EXPECT_FALSE(out.open(dir.file("no/such/dir/out.txt")));
  EXPECT_FALSE(out.open(dir.path()));  // a directory
}

TEST(OutputFile, WritesNonRegularTargetsDirectly) {
  kin::OutputFile out;
  ASSERT_TRUE(out.open("/dev/null"));
  out.write("discarded");
  out.commit();
}

TEST(OutputFile, AFullDeviceIsAnErrorNotASuccess) {
  kin::OutputFile out;
  if (!out.open("/dev/full")) GTEST_SKIP() << "no /dev/full";
  out.write("x");
  try {
    out.commit();
    FAIL() << "commit reported success";
  } catch (const kin::Error& e) {
    EXPECT_EQ(e.file(), "/dev/full");
    EXPECT_NE(e.message().find("cannot write"), std::string::npos) << e.what();
  }
}

}  // namespace
