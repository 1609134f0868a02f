#include "kinadj/packed_snp.hpp"

#include <bit>
#include <cstring>

#include "kinadj/codes.hpp"

namespace kin::kinadj {
namespace {

constexpr std::uint64_t kLowBits = 0x5555555555555555ULL;
constexpr std::size_t kWordIndividuals = 32;

// Word word_idx of the codes; the bytes past the end read as 0.
inline std::uint64_t load_word(std::span<const std::uint8_t> codes, std::size_t word_idx) {
  std::uint64_t word = 0;
  const std::size_t begin = word_idx * 8;
  std::memcpy(&word, codes.data() + begin, codes.size() - begin < 8 ? codes.size() - begin : 8);
  return word;
}

inline std::uint64_t missing_of(std::uint64_t word) {
  return word & ~(word >> 1) & kLowBits;
}

// The totals over the words that the counts come from.
struct WordTotals {
  std::uint64_t case_ct = 0, control_ct = 0, invalid_ct = 0;
  // popcount(hi & m) + popcount(lo & hi & m), m the cases or the controls:
  // the copies of A1 that their typed members lack.
  std::uint64_t case_lacking = 0, control_lacking = 0;
};

// Every word; built for any x86-64 and with POPCNT, picked once by the
// loader (not under ThreadSanitizer, whose runtime starts after the resolver
// runs). Per word five popcounts; no branch per individual. hi and lo & hi
// lie in the even bits, so one popcount of hi | (lo & hi) << 1 counts both.
// (An AVX2 build with vpshufb popcounts did not beat POPCNT in the screen
// kernel of kinstate on Zen 3, so there is none here.)
#if defined(__SANITIZE_THREAD__)
#define KIN_WORD_CLONES
#else
#define KIN_WORD_CLONES __attribute__((target_clones("popcnt", "default")))
#endif
KIN_WORD_CLONES WordTotals
count_words(std::span<const std::uint8_t> codes, const std::uint64_t* case_mask,
            const std::uint64_t* control_mask, const std::uint64_t* invalid_mask, std::size_t word_ct) {
  WordTotals totals;
  const std::size_t whole_ct = codes.size() / 8;
  for (std::size_t word_idx = 0; word_idx < word_ct; ++word_idx) {
    std::uint64_t word;
    if (word_idx < whole_ct)
      std::memcpy(&word, codes.data() + 8 * word_idx, 8);
    else
      word = load_word(codes, word_idx);
    const std::uint64_t hi = (word >> 1) & kLowBits;
    const std::uint64_t hom2 = word & hi;  // code 11: no copy of A1
    const std::uint64_t typed = ~missing_of(word);
    const std::uint64_t lacking = hi | (hom2 << 1);
    const std::uint64_t cases = case_mask[word_idx];
    const std::uint64_t controls = control_mask[word_idx];
    totals.case_ct += static_cast<std::uint64_t>(std::popcount(cases & typed));
    totals.control_ct += static_cast<std::uint64_t>(std::popcount(controls & typed));
    totals.invalid_ct += static_cast<std::uint64_t>(std::popcount(invalid_mask[word_idx] & typed));
    totals.case_lacking += static_cast<std::uint64_t>(std::popcount(lacking & (cases | cases << 1)));
    totals.control_lacking += static_cast<std::uint64_t>(std::popcount(lacking & (controls | controls << 1)));
  }
  return totals;
}

}  // namespace

PackedStatuses::PackedStatuses(std::span<const std::uint8_t> status_classes)
    : individual_ct_(status_classes.size()) {
  const std::size_t word_ct = (individual_ct_ + kWordIndividuals - 1) / kWordIndividuals;
  case_mask_.assign(word_ct, 0);
  control_mask_.assign(word_ct, 0);
  invalid_mask_.assign(word_ct, 0);
  for (std::size_t idx = 0; idx < individual_ct_; ++idx) {
    const std::uint64_t bit = std::uint64_t{1} << (2 * (idx % kWordIndividuals));
    std::vector<std::uint64_t>& mask = status_classes[idx] == kCaseClass      ? case_mask_
                                       : status_classes[idx] == kControlClass ? control_mask_
                                                                              : invalid_mask_;
    mask[idx / kWordIndividuals] |= bit;
  }
}

SnpStatistics PackedStatuses::count(std::span<const std::uint8_t> codes, PackedKernel kernel) const {
  SnpStatistics stats;
  if (kernel == PackedKernel::kPopcount) {
    const WordTotals totals =
        count_words(codes, case_mask_.data(), control_mask_.data(), invalid_mask_.data(), case_mask_.size());
    stats.case_ct = static_cast<std::int32_t>(totals.case_ct);
    stats.control_ct = static_cast<std::int32_t>(totals.control_ct);
    stats.invalid_ct = static_cast<std::int32_t>(totals.invalid_ct);
    stats.allele_sum_case = static_cast<std::int64_t>(2 * totals.case_ct - totals.case_lacking);
    stats.allele_sum_all = static_cast<std::int64_t>(2 * (totals.case_ct + totals.control_ct) -
                                                     totals.case_lacking - totals.control_lacking);
  } else {
    // One individual at a time, as the rules read.
    constexpr std::uint8_t kCopies[4] = {2, kMissingGenotype, 1, 0};
    for (std::size_t idx = 0; idx < individual_ct_; ++idx) {
      const std::uint8_t copies = kCopies[(codes[idx / 4] >> (2 * (idx % 4))) & 3];
      if (copies == kMissingGenotype) continue;
      const std::uint64_t bit = std::uint64_t{1} << (2 * (idx % kWordIndividuals));
      const std::size_t word_idx = idx / kWordIndividuals;
      if (case_mask_[word_idx] & bit) {
        ++stats.case_ct;
        stats.allele_sum_case += copies;
        stats.allele_sum_all += copies;
      } else if (control_mask_[word_idx] & bit) {
        ++stats.control_ct;
        stats.allele_sum_all += copies;
      } else {
        ++stats.invalid_ct;
      }
    }
  }
  settle_frequencies(stats);
  return stats;
}

template <typename MaskOf>
void PackedStatuses::take(std::span<const std::uint8_t> codes, bool typed, MaskOf mask_of,
                          std::span<std::uint32_t> idx_scratch, std::size_t& pos) const {
  const std::uint64_t flip = typed ? ~std::uint64_t{0} : 0;
  for (std::size_t word_idx = 0; word_idx < case_mask_.size(); ++word_idx) {
    std::uint64_t bits = (missing_of(load_word(codes, word_idx)) ^ flip) & mask_of(word_idx);
    while (bits != 0) {
      idx_scratch[pos++] = static_cast<std::uint32_t>(word_idx * kWordIndividuals +
                                                      static_cast<std::size_t>(std::countr_zero(bits)) / 2);
      bits &= bits - 1;
    }
  }
}

std::size_t PackedStatuses::list(std::span<const std::uint8_t> codes, bool typed,
                                 std::span<std::uint32_t> idx_scratch, std::size_t& total_ct) const {
  std::size_t pos = 0;
  take(codes, typed, [&](std::size_t word_idx) { return case_mask_[word_idx]; }, idx_scratch, pos);
  const std::size_t case_ct = pos;
  take(codes, typed, [&](std::size_t word_idx) { return control_mask_[word_idx]; }, idx_scratch, pos);
  total_ct = pos;
  return case_ct;
}

std::size_t PackedStatuses::list_valid(std::span<const std::uint8_t> codes, bool typed,
                                       std::span<std::uint32_t> idx_scratch) const {
  std::size_t pos = 0;
  take(codes, typed, [&](std::size_t word_idx) { return case_mask_[word_idx] | control_mask_[word_idx]; },
       idx_scratch, pos);
  return pos;
}

}  // namespace kin::kinadj
