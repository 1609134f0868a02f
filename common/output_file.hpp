// A result file that appears only when the run has succeeded.
//
// When the target is a regular file, or does not exist yet, the text goes to a
// temporary file in the same directory, which commit() renames over the
// target: a run that fails leaves an existing result as it was and no partial
// new one. A symbolic link is followed, and the file it leads to is replaced.
// Any other target (a pipe, a terminal, a device) is written directly, since
// it cannot be replaced; /dev/stdout, /dev/stderr and /dev/fd/N share the
// process's own descriptor. Writes are buffered; every write and
// the final close are checked.
#pragma once

#include <string>
#include <string_view>

namespace kin {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // abandons an uncommitted temporary file
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares the target for writing. Returns false, with errno set, when it
  // cannot be written: its directory is missing or not writable, or the
  // target exists and is not writable.
  bool open(const std::string& path);
  bool is_open() const noexcept { return fd_ >= 0; }
  const std::string& path() const noexcept { return path_; }

  // Appends text; throws kin::Error when a write fails.
  void write(std::string_view text);

  // Writes what is buffered now, so that on a pipe or a terminal it comes
  // before what the process prints next; throws kin::Error when that fails.
  void flush();

  // A directory for the run's scratch files: the one the result is put in,
  // or the system's temporary directory when the target is written directly
  // (a pipe, /dev/stdout). Requires is_open().
  std::string scratch_directory() const;

  // True when the target is the file that descriptor fd writes to, as when
  // the result is /dev/stdout.
  bool shares_file_with(int fd) const noexcept;

  // Writes what is buffered, closes the file and puts it in place. Throws
  // kin::Error when any of that fails, after removing the temporary file.
  void commit();

  // Gives up: removes the temporary file, leaves the target untouched.
  void abandon() noexcept;

 private:
  [[noreturn]] void fail(const char* what);

  std::string path_;
  std::string temp_path_;     // empty when writing the target directly
  std::string replace_path_;  // what commit() renames the temporary file to
  int fd_ = -1;
  unsigned mode_ = 0;
  std::string buffer_;
};

}  // namespace kin
