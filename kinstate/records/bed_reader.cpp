#include "kinstate/records/bed_reader.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "common/process.hpp"
#include "common/error.hpp"
#include "common/huge_pages.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"

namespace kin::kinstate {
namespace {

constexpr std::size_t kLineWords = 8;                 // record words of a 64-byte line
constexpr std::size_t kQuadBytes = kQuadSamples / 4;  // of one variant
// Zeroed words in huge pages where the system has them: the lines of a
// chunk stand a record apart, a page apart with small pages.
class HugeBuffer {
 public:
  explicit HugeBuffer(std::size_t word_ct) : bytes_(std::max<std::size_t>(word_ct * sizeof(uint64_t), 1)) {
    try {
      words_ = static_cast<uint64_t*>(allocate_large(bytes_));
    } catch (const std::bad_alloc&) {
      throw_out_of_memory("the buffer that transposes the .bed", bytes_);
    }
    if (bytes_ < kHugePageMinBytes) std::memset(words_, 0, bytes_);
  }
  ~HugeBuffer() { free_large(words_, bytes_); }
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;
  uint64_t* data() const noexcept { return words_; }

 private:
  std::size_t bytes_;
  uint64_t* words_ = nullptr;
};

}  // namespace

std::vector<std::string> record_identifiers(std::span<const FamSample> samples, bool& joined) {
  std::unordered_set<std::string_view> seen;
  joined = false;
  for (const FamSample& sample : samples) {
    if (!seen.insert(sample.iid).second) {
      joined = true;
      break;
    }
  }
  std::vector<std::string> identifiers;
  identifiers.reserve(samples.size());
  for (const FamSample& sample : samples) identifiers.push_back(joined ? sample.fid + "_" + sample.iid : sample.iid);
  return identifiers;
}

namespace {

// The .bed is read in order, eight groups of 32 variants (a chunk, one
// 64-byte line of each record) at a time, the next group fetched ahead
// while one is transposed. Each group is transposed 128 samples at a time
// for every sample of the block into a staging area (L2) that holds the
// chunk's eight words of each sample together; each line then goes to its
// record with non-temporal stores, which skip reading in lines that are
// about to be overwritten (records stand a multiple of a line apart for
// that). The block holds as many samples as fit block_bytes of records (all
// of them in the usual case), so the codes are read once per block; its
// records then go to the sink in order, written to the store from the block.
//
// chunk_of(first_variant, variant_ct) gives the codes of a chunk's variants,
// variant_bytes apart; contiguous says that the next chunk follows in memory
// (so that its first group may be fetched ahead).
template <class ChunkOf>
void read_blocks(std::size_t sample_ct, std::size_t variant_ct, ChunkOf chunk_of, bool contiguous,
                 std::span<const std::string> identifiers, RecordSink& sink, std::size_t block_samples) {
  const std::size_t word_ct = packed_word_ct(variant_ct);
  const std::size_t record_stride = (word_ct + kLineWords - 1) / kLineWords * kLineWords;
  const std::size_t variant_bytes = (sample_ct + 3) / 4;
  HugeBuffer records(block_samples * record_stride);
  std::vector<uint64_t> staging(block_samples * kLineWords);
  // The tiles at the end of a variant or past the last variant, copied
  // whole; codes past either end are 11, which recodes to 0.
  std::array<uint8_t, kTile * kQuadBytes> edge_tile;
  const ReaderKernels& kernels = reader_kernels();

  for (std::size_t first_sample = 0; first_sample < sample_ct; first_sample += block_samples) {
    const std::size_t block_ct = std::min(block_samples, sample_ct - first_sample);
    for (std::size_t chunk_word = 0; chunk_word < word_ct; chunk_word += kLineWords) {
      const std::size_t chunk_ct = std::min(kLineWords, word_ct - chunk_word);
      const uint8_t* chunk = chunk_of(chunk_word * kTile, std::min(kLineWords * kTile, variant_ct - chunk_word * kTile));
      for (std::size_t word_pos = 0; word_pos < chunk_ct; ++word_pos) {
        const std::size_t first_variant = (chunk_word + word_pos) * kTile;
        const std::size_t tile_variant_ct = std::min(kTile, variant_ct - first_variant);
        const uint8_t* group = chunk + word_pos * kTile * variant_bytes;
        if (first_variant + 2 * kTile <= variant_ct && (contiguous || word_pos + 1 < chunk_ct)) {
          const uint8_t* next = group + kTile * variant_bytes + first_sample / 4;
          const std::size_t ahead_bytes = kTile * variant_bytes - first_sample / 4;
          for (std::size_t line = 0; line < ahead_bytes; line += 64) __builtin_prefetch(next + line);
        }
        for (std::size_t tile_sample = 0; tile_sample < block_ct; tile_sample += kQuadSamples) {
          const std::size_t byte_pos = (first_sample + tile_sample) / 4;
          const std::size_t byte_ct = std::min(kQuadBytes, variant_bytes - byte_pos);
          const std::size_t out_ct = std::min(kQuadSamples, block_ct - tile_sample);
          uint64_t* to = &staging[tile_sample * kLineWords + word_pos];
          if (tile_variant_ct == kTile && byte_ct == kQuadBytes) {
            kernels.recode_and_transpose(group + byte_pos, variant_bytes, out_ct, to, kLineWords);
          } else {
            edge_tile.fill(0xff);
            for (std::size_t row = 0; row < tile_variant_ct; ++row)
              std::memcpy(&edge_tile[row * kQuadBytes], group + row * variant_bytes + byte_pos, byte_ct);
            kernels.recode_and_transpose(edge_tile.data(), kQuadBytes, out_ct, to, kLineWords);
          }
        }
      }
      for (std::size_t record_pos = 0; record_pos < block_ct; ++record_pos) {
        uint64_t* to = records.data() + record_pos * record_stride + chunk_word;
        const uint64_t* from = &staging[record_pos * kLineWords];
        if (chunk_ct == kLineWords) {
          for (std::size_t half = 0; half < kLineWords; half += 2) {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + half));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + half), words);
          }
        } else {
          std::memcpy(to, from, chunk_ct * sizeof(uint64_t));
        }
      }
    }
    _mm_sfence();
    sink.append_block(identifiers.subspan(first_sample, block_ct), records.data(), record_stride);
  }
}

// As many samples as fit block_bytes of records of variant_ct markers, in
// whole quads, at least one quad and no more than the samples need.
std::size_t block_samples_of(std::size_t sample_ct, std::size_t variant_ct, std::size_t block_bytes) {
  const std::size_t word_ct = packed_word_ct(variant_ct);
  const std::size_t record_stride = (word_ct + kLineWords - 1) / kLineWords * kLineWords;
  const std::size_t fitting =
      block_bytes / (std::max<std::size_t>(record_stride, 1) * sizeof(uint64_t)) / kQuadSamples * kQuadSamples;
  return std::min(std::max(fitting, kQuadSamples), (sample_ct + kQuadSamples - 1) / kQuadSamples * kQuadSamples);
}

}  // namespace

void read_bed(const VariantMajorCodes& codes, std::span<const std::string> identifiers, RecordSink& sink,
              std::size_t block_bytes) {
  const auto sample_ct = static_cast<std::size_t>(codes.sample_ct);
  const auto variant_ct = static_cast<std::size_t>(codes.variant_ct);
  const auto chunk_of = [&codes](std::size_t first_variant, std::size_t) {
    return codes.variant(static_cast<int64_t>(first_variant)).data();
  };
  read_blocks(sample_ct, variant_ct, chunk_of, true, identifiers, sink,
              block_samples_of(sample_ct, variant_ct, block_bytes));
}

bool read_bed_stream(GenotypeInput& input, int64_t site_ct, std::span<const std::string> identifiers,
                     RecordSink& sink, std::size_t block_bytes) {
  const std::size_t sample_ct = input.samples().size();
  const auto variant_ct = static_cast<std::size_t>(site_ct);
  const std::size_t block_samples = block_samples_of(sample_ct, variant_ct, block_bytes);
  if (sample_ct == 0 || block_samples < sample_ct) return false;
  const std::size_t variant_bytes = (sample_ct + 3) / 4;
  std::vector<uint8_t> chunk(kLineWords * kTile * variant_bytes);
  const auto chunk_of = [&](std::size_t first_variant, std::size_t chunk_variant_ct) {
    Site site;
    for (std::size_t pos = 0; pos < chunk_variant_ct; ++pos) {
      if (!input.next(site))
        throw Error(input.sites_path(), 0,
                    "gave " + std::to_string(first_variant + pos) + " sites of the " + std::to_string(site_ct) +
                        " it listed");
      std::memcpy(chunk.data() + pos * variant_bytes, site.codes.data(), variant_bytes);
    }
    return static_cast<const uint8_t*>(chunk.data());
  };
  read_blocks(sample_ct, variant_ct, chunk_of, false, identifiers, sink, block_samples);
  Site past;
  if (input.next(past))
    throw Error(input.sites_path(), 0, "gave more sites than the " + std::to_string(site_ct) + " it listed");
  return true;
}

}  // namespace kin::kinstate
