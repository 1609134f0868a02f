// Genotypes of one individual packed two bits per marker.
//
// Layout: marker m sits in word m / 32 at bits 2·(m % 32) and 2·(m % 32) + 1.
// Codes 0, 1 and 2 are copies of the counted allele; 3 (kMissingCode) is an
// untyped marker. The bits of the last word past the final marker are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kin::kinstate {

inline constexpr uint32_t kMissingCode = 3;
inline constexpr std::size_t kMarkersPerWord = 32;

constexpr std::size_t packed_word_ct(std::size_t marker_ct) {
  return (marker_ct + kMarkersPerWord - 1) / kMarkersPerWord;
}

inline uint32_t packed_get(std::span<const uint64_t> words, std::size_t marker_idx) {
  return static_cast<uint32_t>(words[marker_idx / kMarkersPerWord] >> (2 * (marker_idx % kMarkersPerWord))) & 3u;
}

inline void packed_set(std::span<uint64_t> words, std::size_t marker_idx, uint32_t code) {
  uint64_t& word = words[marker_idx / kMarkersPerWord];
  unsigned shift = static_cast<unsigned>(2 * (marker_idx % kMarkersPerWord));
  word = (word & ~(uint64_t{3} << shift)) | (uint64_t{code} << shift);
}

// Bit 2k of word to bit k, for k < 32: the low bits of the word's 32 codes
// (of its high bits with word >> 1).
inline uint64_t even_bits(uint64_t word) {
  uint64_t x = word & 0x5555555555555555ULL;
  x = (x | (x >> 1)) & 0x3333333333333333ULL;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFULL;
  return x;
}

}  // namespace kin::kinstate
