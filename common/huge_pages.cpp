#include "common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace kin {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Whole huge pages, so that the kernel places the mapping on their
// boundaries and the last one is whole too.
std::size_t mapped_bytes(std::size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes < kHugePageMinBytes) return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{64});
  const std::size_t length = mapped_bytes(bytes);
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(memory, length, MADV_HUGEPAGE);
#endif
  return memory;
}

void free_large(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes < kHugePageMinBytes) {
    ::operator delete(memory, std::align_val_t{64});
    return;
  }
  ::munmap(memory, mapped_bytes(bytes));
}

}  // namespace kin
