#include "kinstate/records/allele_freqs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/error.hpp"
#include "common/parse.hpp"
#include "common/text_scanner.hpp"
#include "kinstate/records/split_work_internal.hpp"

namespace kin::kinstate {
namespace {

// Column positions of a frequency file's header.
struct FreqColumns {
  std::size_t id = 0;
  std::size_t first_allele = 0;   // .frq: A1; .afreq: REF
  std::size_t second_allele = 0;  // .frq: A2; .afreq: ALT
  std::size_t freq = 0;           // of first_allele (.frq) or second_allele (.afreq)
  bool freq_of_second = false;
  std::size_t field_ct = 0;       // at least this many fields per line
};

constexpr std::size_t kMaxFreqFields = 16;

FreqColumns freq_columns(std::span<const std::string_view> header, std::size_t field_ct, const TextScanner& file) {
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t idx = 0; idx < std::min(field_ct, header.size()); ++idx)
      if (header[idx] == name) return idx;
    return std::nullopt;
  };
  FreqColumns columns;
  if (column("SNP") && column("A1") && column("A2") && column("MAF")) {
    columns = {*column("SNP"), *column("A1"), *column("A2"), *column("MAF"), false, 0};
  } else if (column("ID") && column("REF") && column("ALT") && column("ALT_FREQS")) {
    columns = {*column("ID"), *column("REF"), *column("ALT"), *column("ALT_FREQS"), true, 0};
  } else {
    throw Error(file.path(), file.line(),
                "expected the header of a PLINK .frq (CHR SNP A1 A2 MAF NCHROBS) or .afreq "
                "(#CHROM ID REF ALT ALT_FREQS OBS_CT)");
  }
  columns.field_ct = 1 + std::max({columns.id, columns.first_allele, columns.second_allele, columns.freq});
  return columns;
}

// Kernel: a variant's .bed codes read 64 bits (32 samples) at a time, the
// last word of a variant filled with zero bytes and every lane past the last
// sample cleared by the mask. With lo and hi the low and high bit of each
// two-bit code in the even bit positions, a missing call (01) is lo & ~hi,
// and a typed call carries 2 - lo - hi copies (00 two, 10 one, 11 none), so
// three popcounts count a word. use_lanes holds the low bit of each used
// sample's lane. Built for any x86-64 and with POPCNT, picked by the loader
// (not under ThreadSanitizer, whose runtime starts after the resolver runs).
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define KIN_FREQ_CLONES
#else
#define KIN_FREQ_CLONES __attribute__((target_clones("popcnt", "default")))
#endif
KIN_FREQ_CLONES void count_variant_copies(const VariantMajorCodes& codes, std::span<const uint64_t> use_lanes,
                                          int64_t first_variant, int64_t end_variant, AlleleFreqs& out) {
  constexpr uint64_t kLowBits = 0x5555555555555555ULL;
  const std::size_t variant_bytes = codes.variant_bytes();
  const std::size_t whole_ct = variant_bytes / 8;
  for (int64_t variant_idx = first_variant; variant_idx < end_variant; ++variant_idx) {
    const uint8_t* bytes = codes.variant(variant_idx).data();
    int64_t typed_ct = 0;
    int64_t lacking_ct = 0;
    for (std::size_t word_idx = 0; word_idx < use_lanes.size(); ++word_idx) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + 8 * word_idx, word_idx < whole_ct ? 8 : variant_bytes - 8 * whole_ct);
      const uint64_t lo = word & kLowBits;
      const uint64_t hi = (word >> 1) & kLowBits;
      const uint64_t typed = ~(lo & ~hi) & use_lanes[word_idx];
      typed_ct += std::popcount(typed);
      lacking_ct += std::popcount(lo & typed) + std::popcount(hi & typed);
    }
    const auto v = static_cast<std::size_t>(variant_idx);
    out.allele_cts[v] = 2 * typed_ct;
    out.freqs[v] = typed_ct == 0 ? std::numeric_limits<double>::quiet_NaN()
                                 : static_cast<double>(2 * typed_ct - lacking_ct) / static_cast<double>(2 * typed_ct);
  }
}

// Variants counted as one piece of work by a thread.
constexpr int64_t kChunkVariantCt = 1024;

}  // namespace

AlleleFreqs count_allele_freqs(const VariantMajorCodes& codes, std::span<const uint8_t> use, int32_t thread_ct) {
  const auto variant_ct = static_cast<std::size_t>(codes.variant_ct);
  AlleleFreqs out{std::vector<double>(variant_ct), std::vector<int64_t>(variant_ct)};
  const auto sample_ct = static_cast<std::size_t>(codes.sample_ct);
  std::vector<uint64_t> use_lanes((sample_ct + 31) / 32, 0);
  for (std::size_t sample_idx = 0; sample_idx < sample_ct; ++sample_idx) {
    if (use.empty() || use[sample_idx] != 0) use_lanes[sample_idx / 32] |= uint64_t{1} << (2 * (sample_idx % 32));
  }
  split_work_in_chunks(codes.variant_ct, thread_ct, kChunkVariantCt, [&](int32_t, int64_t begin, int64_t end) {
    count_variant_copies(codes, use_lanes, begin, end, out);
  });
  return out;
}

std::vector<uint8_t> founder_mask(std::span<const FamSample> samples, int64_t& founder_ct) {
  std::unordered_set<std::string> present;
  present.reserve(samples.size());
  for (const FamSample& sample : samples) present.insert(sample.fid + '\t' + sample.iid);
  std::vector<uint8_t> mask(samples.size(), 1);
  founder_ct = 0;
  for (std::size_t idx = 0; idx < samples.size(); ++idx) {
    const FamSample& sample = samples[idx];
    for (const std::string* parent : {&sample.father, &sample.mother}) {
      if (*parent != "0" && present.count(sample.fid + '\t' + *parent) != 0) mask[idx] = 0;
    }
    founder_ct += mask[idx];
  }
  return mask;
}

std::vector<double> read_freq_file(const std::string& path, std::span<const BimVariant> variants) {
  std::unordered_map<std::string_view, std::size_t> variant_idx_of;
  variant_idx_of.reserve(variants.size());
  for (std::size_t idx = 0; idx < variants.size(); ++idx) variant_idx_of.emplace(variants[idx].id, idx);
  std::vector<double> freqs(variants.size(), std::numeric_limits<double>::quiet_NaN());

  TextScanner file(path);
  if (!file.is_open()) throw Error(path, 0, std::string("cannot open the frequency file: ") + std::strerror(errno));
  std::array<std::string_view, kMaxFreqFields> fields;
  std::optional<FreqColumns> columns;
  while (std::optional<std::string_view> line = file.next_line()) {
    const std::size_t field_ct = split_fields(*line, fields);
    if (field_ct == 0) continue;
    if (!columns) {
      columns = freq_columns(fields, field_ct, file);
      continue;
    }
    if (field_ct < columns->field_ct)
      throw Error(path, file.line(),
                  "expected at least " + std::to_string(columns->field_ct) + " fields, found " +
                      std::to_string(field_ct));
    const auto found = variant_idx_of.find(fields[columns->id]);
    if (found == variant_idx_of.end()) continue;
    const BimVariant& variant = variants[found->second];
    const std::string_view first = fields[columns->first_allele];
    const std::string_view second = fields[columns->second_allele];
    const std::optional<double> value = parse_double(fields[columns->freq]);
    if (!value || !(*value >= 0.0 && *value <= 1.0))
      throw Error(path, file.line(), "expected a frequency from 0 to 1, found " + quote_token(fields[columns->freq]));
    // The frequency of the .bim's A1: the file's counted allele is the second
    // column in .afreq (ALT), the first in .frq (A1).
    const std::string_view counted = columns->freq_of_second ? second : first;
    const std::string_view other = columns->freq_of_second ? first : second;
    if (counted == variant.a1 && other == variant.a2) {
      freqs[found->second] = *value;
    } else if (counted == variant.a2 && other == variant.a1) {
      freqs[found->second] = 1.0 - *value;
    } else {
      throw Error(path, file.line(),
                  "variant " + quote_token(variant.id) + " has the alleles " + quote_token(first) + " and " +
                      quote_token(second) + " here, but " + quote_token(variant.a1) + " and " +
                      quote_token(variant.a2) + " in the .bim");
    }
  }
  if (!columns) throw Error(path, 0, "expected a header line and frequencies, found an empty file");
  return freqs;
}

VariantMajorCodes keep_variants(const VariantMajorCodes& codes, std::span<const uint8_t> keep,
                                std::vector<uint8_t>& bytes) {
  const std::size_t variant_bytes = codes.variant_bytes();
  bytes.clear();
  int64_t kept_ct = 0;
  for (int64_t variant_idx = 0; variant_idx < codes.variant_ct; ++variant_idx) {
    if (keep[static_cast<std::size_t>(variant_idx)] == 0) continue;
    const std::span<const uint8_t> variant = codes.variant(variant_idx);
    bytes.insert(bytes.end(), variant.begin(), variant.begin() + static_cast<std::ptrdiff_t>(variant_bytes));
    ++kept_ct;
  }
  return {bytes.data(), codes.sample_ct, kept_ct};
}

}  // namespace kin::kinstate
