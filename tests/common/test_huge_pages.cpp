#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/huge_pages.hpp"

// Both sides of the huge-page threshold: aligned memory that holds what is
// written to every byte of it, freed with the size it was asked for; the
// mapped side reads as zeros before it is written.
TEST(HugePages, LargeBuffersHoldWhatIsWrittenOnBothSidesOfTheThreshold) {
  for (std::size_t bytes : {std::size_t{1}, std::size_t{4096}, kin::kHugePageMinBytes - 1, kin::kHugePageMinBytes,
                            kin::kHugePageMinBytes + 4097, std::size_t{9} << 20}) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<unsigned char*>(kin::allocate_large(bytes));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 64, 0u);
    if (bytes >= kin::kHugePageMinBytes) {
      for (std::size_t at = 0; at < bytes; at += 4093) ASSERT_EQ(memory[at], 0) << at;
    }
    for (std::size_t at = 0; at < bytes; ++at) memory[at] = static_cast<unsigned char>(at * 7);
    for (std::size_t at = 0; at < bytes; at += 4093) ASSERT_EQ(memory[at], static_cast<unsigned char>(at * 7)) << at;
    ASSERT_EQ(memory[bytes - 1], static_cast<unsigned char>((bytes - 1) * 7));
    kin::free_large(memory, bytes);
  }
  // A vector that grows across the threshold keeps its elements.
  std::vector<uint32_t, kin::HugePageAllocator<uint32_t>> grown;
  for (uint32_t value = 0; value < (3u << 20); ++value) grown.push_back(value);
  for (uint32_t value = 0; value < (3u << 20); value += 999) ASSERT_EQ(grown[value], value);
}
