// The progress line of the built kinstate program: shown on standard error
// when that is a terminal and gone again when the run ends, however it ends;
// standard output and the result stay exactly as they are without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tools/simulator.hpp"

namespace {

using kin::test::read_file;
using kin::test::RunResult;
using kin::test::ScratchDir;

std::string program() { return kin::test::built_program("kinstate/kinstate"); }

// Runs program with standard error on a pseudo-terminal (output processing
// off, so the bytes arrive as written) and standard output on a pipe.
RunResult run_with_terminal_stderr(const std::vector<std::string>& args) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
  const std::string terminal = ::ptsname(master);
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const std::string path = program();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    const int null = ::open("/dev/null", O_RDONLY);
    termios modes{};
    if (slave < 0 || null < 0 || ::tcgetattr(slave, &modes) != 0) ::_exit(126);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &modes);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(out_pipe[0]);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_ct = 2;
  while (open_ct > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int idx = 0; idx < 2; ++idx) {
      if (fds[idx].fd < 0 || fds[idx].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[idx].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[idx]->append(buffer, static_cast<std::size_t>(got));
      } else {
        // A pty's master reads EIO once the program and its children are gone.
        ::close(fds[idx].fd);
        fds[idx].fd = -1;
        --open_ct;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// What a terminal shows after text: the lines ended by '\n', and the line the
// cursor is on, each with its trailing blanks dropped; '\r' returns to the
// start of the line and later characters overwrite earlier ones.
struct Screen {
  std::vector<std::string> lines;
  std::string current;
};

Screen screen_after(const std::string& text) {
  Screen screen;
  std::string line;
  std::size_t column = 0;
  const auto trimmed = [](std::string value) { return value.erase(value.find_last_not_of(' ') + 1); };
  for (char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      screen.lines.push_back(trimmed(line));
      line.clear();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  screen.current = trimmed(line);
  return screen;
}

std::string write_pedigree(const ScratchDir& dir) {
  kin::sim::SimConfig config;
  config.individual_ct = 60;
  config.marker_ct = 3000;
  config.missing_rate = 0.01;
  config.track_states = false;
  kin::sim::write_genotype_file(kin::sim::simulate(config), dir.file("geno.txt"));
  return dir.file("geno.txt");
}

TEST(ProgressLine, ShownOnATerminalAndClearedAtTheEnd) {
  ScratchDir dir;
  const std::string geno = write_pedigree(dir);
  const RunResult shown = run_with_terminal_stderr({geno, dir.file("tty.txt"), "60", "3000"});
  EXPECT_EQ(shown.exit_status, 0);
  EXPECT_EQ(shown.out, "allele freq done !\n");
  EXPECT_EQ(shown.err.rfind("\rkinstate: ", 0), 0u) << shown.err;
  EXPECT_NE(shown.err.find(" of 1,770 pairs ("), std::string::npos) << shown.err;
  const Screen screen = screen_after(shown.err);
  EXPECT_TRUE(screen.lines.empty());
  EXPECT_EQ(screen.current, "");

  const RunResult plain = kin::test::run(program(), {geno, dir.file("plain.txt"), "60", "3000"});
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.out, "allele freq done !\n");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(read_file(dir.file("tty.txt")), read_file(dir.file("plain.txt")));
}

TEST(ProgressLine, ClearedBeforeAnErrorMessage) {
  ScratchDir dir;
  const std::string geno = write_pedigree(dir);
  const RunResult failed = run_with_terminal_stderr({geno, "/dev/full", "60", "3000"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "allele freq done !\n");
  const Screen screen = screen_after(failed.err);
  EXPECT_EQ(screen.lines, std::vector<std::string>{"kinstate: /dev/full: cannot write: No space left on device"});
  EXPECT_EQ(screen.current, "");
}

}  // namespace
