#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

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

TEST(OutputFile, ReplacesTheFileALinkLeadsToAndKeepsTheLink) {
  ScratchDir dir;
  std::string real = dir.write("real.txt", "old\n");
  std::string link = dir.file("link.txt");
  ASSERT_EQ(::symlink("real.txt", link.c_str()), 0);
  kin::OutputFile out;
  ASSERT_TRUE(out.open(link));
  out.write("new\n");
  out.commit();
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(real), "new\n");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"link.txt", "real.txt"}));
}

TEST(OutputFile, ADescriptorPathSharesTheDescriptorAndItsOffset) {
  // /dev/fd/N onto a regular file: text goes after what the descriptor has
  // written already, and nothing in /dev is created or replaced.
  ScratchDir dir;
  std::string sink = dir.file("sink.txt");
  int fd = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  {
    kin::OutputFile out;
    ASSERT_TRUE(out.open("/dev/fd/" + std::to_string(fd)));
    EXPECT_TRUE(out.shares_file_with(fd));
    EXPECT_FALSE(out.shares_file_with(STDIN_FILENO));
    out.write("result\n");
    out.commit();
  }
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  ::close(fd);
  EXPECT_EQ(read_file(sink), "before\nresult\nafter\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"sink.txt"});

  kin::OutputFile closed;
  EXPECT_FALSE(closed.open("/dev/fd/" + std::to_string(fd)));
}

TEST(OutputFile, ScratchFilesGoBesideAReplacedResultAndToTheTempDirOtherwise) {
  ScratchDir dir;
  std::string real = dir.write("real.txt", "x");
  ASSERT_EQ(::symlink(real.c_str(), dir.file("link.txt").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("new.txt"), dir.path()}, {real, dir.path()}, {dir.file("link.txt"), dir.path()},
      {"plain.txt", "."}, {"/dev/null", std::filesystem::temp_directory_path().string()},
      {"/dev/stdout", std::filesystem::temp_directory_path().string()}};
  for (const auto& [target, want] : cases) {
    kin::OutputFile out;
    ASSERT_TRUE(out.open(target)) << target;
    EXPECT_EQ(out.scratch_directory(), want) << target;
  }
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
