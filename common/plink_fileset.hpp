// PLINK 1 binary filesets: PREFIX.fam (one sample per line), PREFIX.bim (one
// variant per line) and PREFIX.bed (the genotypes), as PLINK, KING, GCTA and
// GEMMA read them.
//
// .bed layout: the magic bytes 0x6c 0x1b, the mode byte 0x01 (SNP-major),
// then per variant ceil(N / 4) bytes, sample i in byte i / 4 at bits
// 2·(i % 4) and 2·(i % 4) + 1. The codes count A1 (the .bim's fifth column):
// 00 two copies, 10 one, 11 none, 01 missing. The bits past the last sample
// of a variant's last byte carry nothing and may be anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kin {

// One .fam line: family, individual and the sixth column (the phenotype) as
// written, and the parents' IIDs ("0" for none); the sex is not kept.
struct FamSample {
  std::string fid;
  std::string iid;
  std::string phenotype;
  std::string father = "0";
  std::string mother = "0";
};

// Every line of a .fam; blank lines are passed over. line_nos, when given,
// gets the line of each sample. Throws kin::Error for a line of fewer than
// six fields or a file that cannot be read.
std::vector<FamSample> read_fam(const std::string& path, std::vector<long>* line_nos = nullptr);

// One .bim line's variant ID and alleles (A1, the counted one, and A2).
struct BimVariant {
  std::string id;
  std::string a1;
  std::string a2;
};
// Every variant line of a .bim, with the checks of count_bim_variants.
std::vector<BimVariant> read_bim_variants(const std::string& path);

// Genotypes in the .bed's variant-major layout, without its header: what the
// .bed reader maps and what the VCF reader builds in memory.
struct VariantMajorCodes {
  const uint8_t* data = nullptr;
  int64_t sample_ct = 0;
  int64_t variant_ct = 0;

  std::size_t variant_bytes() const noexcept { return static_cast<std::size_t>((sample_ct + 3) / 4); }
  // The variant_bytes() bytes of one variant.
  std::span<const uint8_t> variant(int64_t variant_idx) const {
    return {data + static_cast<std::size_t>(variant_idx) * variant_bytes(), variant_bytes()};
  }
};

// The .bed code of a call with this many copies of A1 (0, 1 or 2), and of a
// missing call.
constexpr uint8_t bed_code_of_copies(int copies) { return static_cast<uint8_t>(copies == 2 ? 0 : copies == 1 ? 2 : 3); }
inline constexpr uint8_t kBedMissing = 1;
// The .bed code of sample sample_idx in one variant's bytes (four samples a
// byte, the first in the lowest two bits).
constexpr unsigned bed_code_at(std::span<const uint8_t> bytes, std::size_t sample_idx) {
  return (bytes[sample_idx / 4] >> (2 * (sample_idx % 4))) & 3u;
}

// The lines of a .bim, read once and kept in memory; blank lines are passed
// over. Throws kin::Error for a line of fewer than six fields or a file that
// cannot be read.
class BimFile {
 public:
  explicit BimFile(const std::string& path);
  const std::string& path() const noexcept { return path_; }
  int64_t size() const noexcept { return static_cast<int64_t>(starts_.size()) - 1; }
  // The six fields of variant idx (from 0): CHR, ID, cM, BP, A1, A2.
  void fields(int64_t idx, std::span<std::string_view, 6> fields) const;

 private:
  std::string path_;
  std::string text_;  // each line's fields, each ended by a tab
  std::vector<std::size_t> starts_;
};

// "0x6c", for messages about a .bed's bytes.
std::string hex_byte(uint8_t byte);

// The fileset's reader is open_plink_fileset (common/genotypes/formats.hpp,
// plink_reader.cpp).

}  // namespace kin
