#include "common/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/parse.hpp"

namespace kin {
namespace {

constexpr std::size_t kFlushSize = std::size_t{1} << 20;

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N
// names, or -1 for any other path.
int named_descriptor(std::string_view path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(prefix)) continue;
    std::optional<int32_t> fd = parse_int32(path.substr(prefix.size()));
    return fd && *fd >= 0 ? *fd : -1;
  }
  return -1;
}

mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::open(const std::string& path) {
  abandon();
  path_ = path;
  if (int named = named_descriptor(path); named >= 0) {
    // Share the caller's descriptor, so the text lands at its offset, among
    // whatever else goes there, instead of over it from offset 0.
    fd_ = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
    return fd_ >= 0;
  }
  // Through a symbolic link, the file it leads to is replaced, never the link.
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  } else if (struct stat link_st {}; ::lstat(path.c_str(), &link_st) == 0) {
    // A link that leads nowhere yet: create what it names.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  if (exists && ::access(target.c_str(), W_OK) != 0) return false;
  mode_ = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());

  std::string::size_type slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  temp_path_ = name.data();
  replace_path_ = target;
  return true;
}

void OutputFile::write(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kFlushSize) flush();
}

void OutputFile::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(put);
  }
  buffer_.clear();
}

std::string OutputFile::scratch_directory() const {
  if (temp_path_.empty()) return std::filesystem::temp_directory_path().string();
  std::string::size_type slash = replace_path_.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return replace_path_.substr(0, slash);
}

bool OutputFile::shares_file_with(int fd) const noexcept {
  struct stat mine {}, theirs {};
  return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::fstat(fd, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         mine.st_ino == theirs.st_ino;
}

void OutputFile::commit() {
  flush();
  if (!temp_path_.empty()) {
    if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) fail("cannot set the file mode");
    if (::fsync(fd_) != 0) fail("cannot write");
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int saved = errno;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
    throw Error(path_, 0, std::string("cannot write: ") + std::strerror(saved));
  }
  if (!temp_path_.empty()) {
    if (::rename(temp_path_.c_str(), replace_path_.c_str()) != 0) {
      int saved = errno;
      ::unlink(temp_path_.c_str());
      temp_path_.clear();
      throw Error(path_, 0, std::string("cannot replace: ") + std::strerror(saved));
    }
    temp_path_.clear();
  }
}

void OutputFile::fail(const char* what) {
  int saved = errno;
  abandon();
  throw Error(path_, 0, std::string(what) + ": " + std::strerror(saved));
}

void OutputFile::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  buffer_.clear();
}

}  // namespace kin
