// Helpers shared by the test suites: scratch directories, whole-file I/O and
// running a built program with its standard streams captured.
#pragma once

#include <string>
#include <vector>

namespace kin::test {

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes text to file(name) and returns that path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> list_dir(const std::string& path);

struct RunResult {
  int exit_status = -1;  // the exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs program with args, standard input from /dev/null, capturing both
// output streams.
RunResult run(const std::string& program, const std::vector<std::string>& args);

// Path of a built program, e.g. built_program("kinadj/kinadj"), from the
// KIN_BUILD_DIR environment variable that the test runner sets.
std::string built_program(const std::string& relative);

}  // namespace kin::test
