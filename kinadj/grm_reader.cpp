#include "kinadj/grm_reader.hpp"

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "common/error.hpp"
#include "common/parse.hpp"
#include "common/text_scanner.hpp"

namespace kin::kinadj {
namespace {

std::string count_text(std::uint64_t count) { return std::to_string(count); }

class Descriptor {
 public:
  explicit Descriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw Error(path, 0, std::string("cannot open: ") + std::strerror(errno));
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Little-endian values of one width read in order through a block.
class ValueStream {
 public:
  ValueStream(const std::string& path, int fd, std::size_t value_bytes)
      : path_(path), fd_(fd), value_bytes_(value_bytes), block_(std::size_t{1} << 20) {}

  double next() {
    if (pos_ + value_bytes_ > end_) refill();
    double value;
    if (value_bytes_ == sizeof(float)) {
      std::uint32_t bits;
      std::memcpy(&bits, block_.data() + pos_, sizeof bits);
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
      value = static_cast<double>(std::bit_cast<float>(bits));
    } else {
      std::uint64_t bits;
      std::memcpy(&bits, block_.data() + pos_, sizeof bits);
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
      value = std::bit_cast<double>(bits);
    }
    pos_ += value_bytes_;
    return value;
  }
  void skip(std::uint64_t value_ct) {
    std::uint64_t bytes = value_ct * value_bytes_;
    std::uint64_t buffered = end_ - pos_;
    if (bytes <= buffered) {
      pos_ += static_cast<std::size_t>(bytes);
      return;
    }
    if (::lseek(fd_, static_cast<off_t>(bytes - buffered), SEEK_CUR) < 0)
      throw Error(path_, 0, std::string("cannot read: ") + std::strerror(errno));
    pos_ = end_ = 0;
  }

 private:
  void refill() {
    std::size_t kept = end_ - pos_;
    std::memmove(block_.data(), block_.data() + pos_, kept);
    end_ = kept;
    pos_ = 0;
    while (end_ < value_bytes_) {
      ssize_t got = ::read(fd_, block_.data() + end_, block_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        throw Error(path_, 0, got < 0 ? std::string("cannot read: ") + std::strerror(errno) : "the file ended early");
      end_ += static_cast<std::size_t>(got);
    }
  }

  const std::string& path_;
  int fd_;
  std::size_t value_bytes_;
  std::vector<char> block_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

std::vector<std::int64_t> match_grm_ids(const std::string& id_path, const SampleIds& samples) {
  // A tab never occurs inside an identifier, so it separates FID and IID in
  // the keys.
  std::unordered_map<std::string, std::uint32_t> index, iid_index;
  index.reserve(samples.size());
  for (std::size_t idx = 0; idx < samples.size(); ++idx) {
    if (samples.fid[idx].empty())
      iid_index.emplace(samples.iid[idx], static_cast<std::uint32_t>(idx));
    else
      index.emplace(samples.fid[idx] + '\t' + samples.iid[idx], static_cast<std::uint32_t>(idx));
  }
  // With IIDs alone (a "#IID" header), each is matched to the sample of
  // that IID whatever its FID, as long as only one sample has it.
  std::unordered_map<std::string, std::int64_t> by_iid_alone;
  TextScanner scanner(id_path, Decompression::kDetect);
  if (!scanner.is_open()) throw Error(id_path, 0, std::string("cannot open: ") + std::strerror(errno));
  std::vector<std::int64_t> sample_of;
  std::vector<bool> seen(samples.size(), false);
  bool iid_only = false;
  bool first = true;
  std::array<std::string_view, 2> fields;
  while (std::optional<std::string_view> line = scanner.next_line()) {
    const std::size_t field_ct = split_fields(*line, fields);
    if (field_ct == 0) continue;
    if (first && fields[0].starts_with('#')) {
      first = false;
      iid_only = fields[0] == "#IID";
      if (iid_only)
        for (std::size_t idx = 0; idx < samples.size(); ++idx) {
          auto [place, added] = by_iid_alone.emplace(samples.iid[idx], static_cast<std::int64_t>(idx));
          if (!added) place->second = -1;
        }
      continue;
    }
    first = false;
    std::int64_t sample_idx = -1;
    if (iid_only) {
      if (auto place = by_iid_alone.find(std::string(fields[0])); place != by_iid_alone.end())
        sample_idx = place->second;
    } else {
      if (field_ct < 2) throw Error(id_path, scanner.line(), "expected a FID and an IID, found the FID alone");
      std::string key(fields[0]);
      key += '\t';
      key += fields[1];
      if (auto place = index.find(key); place != index.end())
        sample_idx = place->second;
      else if (auto by_iid = iid_index.find(std::string(fields[1])); by_iid != iid_index.end())
        sample_idx = by_iid->second;
    }
    if (sample_idx >= 0 && seen[static_cast<std::size_t>(sample_idx)]) sample_idx = -1;
    if (sample_idx >= 0) seen[static_cast<std::size_t>(sample_idx)] = true;
    sample_of.push_back(sample_idx);
  }
  check_every_sample_present(id_path, seen, samples);
  return sample_of;
}

namespace {

// Every value of the lower triangle (with the diagonal) of a binary matrix,
// as put(row_sample, col_sample, value) for the individuals that are
// samples, row_sample >= col_sample in the file's order.
template <typename Put>
void read_binary_values(const std::string& path, BinaryLayout layout, const std::vector<std::int64_t>& sample_of,
                        const std::string& what_ids, Put put) {
  Descriptor file(path);
  const std::uint64_t row_ct = sample_of.size();
  const std::uint64_t value_ct = layout.square ? row_ct * row_ct : row_ct * (row_ct + 1) / 2;
  const std::uint64_t expected_bytes = value_ct * layout.value_bytes;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw Error(path, 0, std::string("cannot read: ") + std::strerror(errno));
  if (static_cast<std::uint64_t>(info.st_size) != expected_bytes)
    throw Error(path, 0,
                "expected " + count_text(expected_bytes) + " bytes (the " +
                    (layout.square ? std::string("square") : std::string("lower triangle")) + " of the " +
                    count_text(row_ct) + " individuals of " + what_ids + " in " +
                    (layout.value_bytes == 4 ? "float32" : "float64") + "), found " +
                    count_text(static_cast<std::uint64_t>(info.st_size)));
  ValueStream values(path, file.get(), layout.value_bytes);
  for (std::uint64_t row_idx = 0; row_idx < row_ct; ++row_idx) {
    const std::int64_t row_sample = sample_of[row_idx];
    for (std::uint64_t col_idx = 0; col_idx <= row_idx; ++col_idx) {
      const double value = values.next();
      const std::int64_t col_sample = sample_of[col_idx];
      if (row_sample < 0 || col_sample < 0) continue;
      put(static_cast<std::size_t>(row_sample), static_cast<std::size_t>(col_sample), value);
    }
    if (layout.square && row_idx + 1 < row_ct) values.skip(row_ct - row_idx - 1);
  }
}

}  // namespace

template <typename Entry>
void read_binary_matrix(const std::string& path, BinaryLayout layout, const std::vector<std::int64_t>& sample_of,
                        const std::string& what_ids, BasicKinshipMatrix<Entry>& matrix) {
  // Each value into the lower triangle of the samples' order (row by row
  // when the file's order is theirs), then the upper triangle copied from it
  // in tiles: a mirror entry written with each value is a cache line of its
  // own, which took 3.4 s of a 20,000-individual run.
  read_binary_values(path, layout, sample_of, what_ids, [&matrix](std::size_t row, std::size_t col, double value) {
    if (row < col) std::swap(row, col);
    matrix.row(row)[col] = static_cast<Entry>(value);
  });
  mirror_lower_triangle(matrix);
}

template void read_binary_matrix<double>(const std::string&, BinaryLayout, const std::vector<std::int64_t>&,
                                         const std::string&, KinshipMatrix&);
template void read_binary_matrix<float>(const std::string&, BinaryLayout, const std::vector<std::int64_t>&,
                                        const std::string&, KinshipMatrix32&);

namespace {

template <typename Entry>
BasicKinshipMatrix<Entry> read_grm_binary_as(const std::string& prefix, const SampleIds& samples) {
  std::vector<std::int64_t> sample_of = match_grm_ids(prefix + ".grm.id", samples);
  const std::string bin_path = prefix + ".grm.bin";
  auto matrix = allocate_kinship_matrix<Entry>(bin_path, samples.size(), true);
  read_binary_matrix(bin_path, {sizeof(float), false}, sample_of, prefix + ".grm.id", matrix);
  return matrix;
}

}  // namespace

KinshipMatrix read_grm_binary(const std::string& prefix, const SampleIds& samples) {
  return read_grm_binary_as<double>(prefix, samples);
}

KinshipMatrix32 read_grm_binary32(const std::string& prefix, const SampleIds& samples) {
  return read_grm_binary_as<float>(prefix, samples);
}

SparseKinship read_grm_binary_sparse(const std::string& prefix, const SampleIds& samples, double zero_below) {
  std::vector<std::int64_t> sample_of = match_grm_ids(prefix + ".grm.id", samples);
  std::vector<double> diagonal(samples.size(), 1.0);
  std::vector<SparseKinship::Entry> entries;
  read_binary_values(prefix + ".grm.bin", {sizeof(float), false}, sample_of, prefix + ".grm.id",
                     [&](std::size_t row, std::size_t col, double value) {
                       if (row == col) {
                         diagonal[row] = value;
                       } else if (!(std::fabs(value) < zero_below)) {
                         // Kept: at or above the threshold, or not a number
                         // (which the finite check reports).
                         entries.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), value});
                       }
                     });
  return SparseKinship(std::move(diagonal), entries);
}

KinshipMatrix read_grm_text(const std::string& prefix, const SampleIds& samples) {
  return read_grm_text(prefix, prefix + ".grm.gz", samples);
}

KinshipMatrix read_grm_text(const std::string& prefix, const std::string& text_path, const SampleIds& samples) {
  std::vector<std::int64_t> sample_of = match_grm_ids(prefix + ".grm.id", samples);
  TextScanner scanner(text_path, Decompression::kDetect);
  if (!scanner.is_open()) throw Error(text_path, 0, std::string("cannot open: ") + std::strerror(errno));
  KinshipMatrix matrix = allocate_kinship_matrix(text_path, samples.size(), true);

  const std::uint64_t grm_ct = sample_of.size();
  const std::uint64_t expected_ct = grm_ct * (grm_ct + 1) / 2;
  // Which entries of the triangle have been given: each exactly once.
  std::vector<bool> given(expected_ct, false);
  std::uint64_t line_ct = 0;
  auto field_error = [&](std::string_view what, std::string_view found) {
    throw Error(text_path, scanner.line(), "expected " + std::string(what) + ", found " + quote_token(found));
  };
  std::array<std::string_view, 4> fields;
  while (std::optional<std::string_view> line = scanner.next_line()) {
    const std::size_t field_ct = split_fields(*line, fields);
    if (field_ct == 0) continue;
    if (field_ct < 4) field_error("4 fields (i j markers value)", *line);
    std::optional<std::int32_t> first = parse_int32(fields[0]);
    std::optional<std::int32_t> second = parse_int32(fields[1]);
    if (!first || *first < 1 || static_cast<std::uint64_t>(*first) > grm_ct)
      field_error("an individual's place in .grm.id (1 to " + count_text(grm_ct) + ")", fields[0]);
    if (!second || *second < 1 || *second > *first)
      field_error("an individual's place in .grm.id (1 to the first field)", fields[1]);
    std::optional<double> value = parse_double(fields[3]);
    if (!value) field_error("a number", fields[3]);
    const auto row = static_cast<std::uint64_t>(*first - 1), col = static_cast<std::uint64_t>(*second - 1);
    const std::uint64_t place = row * (row + 1) / 2 + col;
    if (given[place])
      throw Error(text_path, scanner.line(),
                  "the entry of " + std::string(fields[0]) + " and " + std::string(fields[1]) +
                      " is given twice; each pair of .grm.id's individuals has one line");
    given[place] = true;
    ++line_ct;
    const std::int64_t first_sample = sample_of[row];
    const std::int64_t second_sample = sample_of[col];
    if (first_sample >= 0 && second_sample >= 0)
      put_symmetric(matrix, static_cast<std::size_t>(first_sample), static_cast<std::size_t>(second_sample), *value);
  }
  if (line_ct != expected_ct) {
    std::uint64_t missing = 0;
    while (given[missing]) ++missing;
    std::uint64_t row = 0;
    while ((row + 1) * (row + 2) / 2 <= missing) ++row;
    throw Error(text_path, 0,
                "expected " + count_text(expected_ct) + " lines (the lower triangle of the " + count_text(grm_ct) +
                    " individuals of " + prefix + ".grm.id), found " + count_text(line_ct) + "; the first missing is " +
                    count_text(row + 1) + " " + count_text(missing - row * (row + 1) / 2 + 1));
  }
  return matrix;
}

SparseKinship read_grm_sparse(const std::string& prefix, const SampleIds& samples) {
  std::vector<std::int64_t> sample_of = match_grm_ids(prefix + ".grm.id", samples);
  const std::string sp_path = prefix + ".grm.sp";
  TextScanner scanner(sp_path, Decompression::kDetect);
  if (!scanner.is_open()) throw Error(sp_path, 0, std::string("cannot open: ") + std::strerror(errno));
  const std::uint64_t grm_ct = sample_of.size();
  std::vector<double> diagonal(samples.size(), 1.0);
  std::vector<bool> diagonal_given(samples.size(), false);
  struct Listed {
    SparseKinship::Entry entry;
    long line;
  };
  std::vector<Listed> listed;
  std::array<std::string_view, 3> fields;
  auto place_of = [&](std::string_view field) {
    std::optional<std::int32_t> place = parse_int32(field);
    if (!place || *place < 0 || static_cast<std::uint64_t>(*place) >= grm_ct)
      throw Error(sp_path, scanner.line(),
                  "expected an individual's place in .grm.id (0 to " + count_text(grm_ct - 1) + "), found " +
                      quote_token(field));
    return static_cast<std::size_t>(*place);
  };
  while (std::optional<std::string_view> line = scanner.next_line()) {
    const std::size_t field_ct = split_fields(*line, fields);
    if (field_ct == 0) continue;
    if (field_ct != 3)
      throw Error(sp_path, scanner.line(), "expected 3 fields (i j value), found " + std::to_string(field_ct));
    const std::size_t first = place_of(fields[0]), second = place_of(fields[1]);
    std::optional<double> value = parse_double(fields[2]);
    if (!value) throw Error(sp_path, scanner.line(), "expected a number, found " + quote_token(fields[2]));
    const std::int64_t first_sample = sample_of[first], second_sample = sample_of[second];
    if (first_sample < 0 || second_sample < 0) continue;
    const auto first_idx = static_cast<std::uint32_t>(first_sample), second_idx = static_cast<std::uint32_t>(second_sample);
    if (first_idx == second_idx) {
      if (diagonal_given[first_idx])
        throw Error(sp_path, scanner.line(), "the diagonal of " + std::string(fields[0]) + " is given twice");
      diagonal[first_idx] = *value;
      diagonal_given[first_idx] = true;
    } else if (*value != 0.0) {
      listed.push_back({{std::min(first_idx, second_idx), std::max(first_idx, second_idx), *value}, scanner.line()});
    }
  }
  std::sort(listed.begin(), listed.end(), [](const Listed& left, const Listed& right) {
    if (left.entry.first_idx != right.entry.first_idx) return left.entry.first_idx < right.entry.first_idx;
    if (left.entry.second_idx != right.entry.second_idx) return left.entry.second_idx < right.entry.second_idx;
    return left.line < right.line;
  });
  std::vector<SparseKinship::Entry> entries;
  entries.reserve(listed.size());
  for (const Listed& pair : listed) {
    if (!entries.empty() && entries.back().first_idx == pair.entry.first_idx &&
        entries.back().second_idx == pair.entry.second_idx)
      throw Error(sp_path, pair.line,
                  "the pair " + quote_token(samples.iid[pair.entry.first_idx]) + ", " +
                      quote_token(samples.iid[pair.entry.second_idx]) + " is given twice");
    entries.push_back(pair.entry);
  }
  return SparseKinship(std::move(diagonal), entries);
}

}  // namespace kin::kinadj
