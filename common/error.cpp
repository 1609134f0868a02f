#include "common/error.hpp"

#include <utility>

namespace kin {

Error::Error(std::string file, long line, std::string message)
    : file_(std::move(file)), line_(line), message_(std::move(message)) {
  if (!file_.empty()) {
    text_ = file_;
    if (line_ > 0) text_ += ':' + std::to_string(line_);
    text_ += ": ";
  }
  text_ += message_;
}

}  // namespace kin
