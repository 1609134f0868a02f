// Large buffers in transparent huge pages where the system offers them
// (madvise mode): a first touch of each 4 KB page costs a fault, about 3.5 µs
// each on the Zen 3 machines we run on (18 ms for 20 MB), against 2 ms for
// the same 20 MB in 2 MB pages. Smaller buffers come from operator new.
// Mapped memory reads as zeros; operator new's does not, so callers that
// need zeros still write them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace kin {

// At least this many bytes are mapped in huge pages.
inline constexpr std::size_t kHugePageMinBytes = std::size_t{4} << 20;

// bytes of memory, 64-byte aligned at least; throws std::bad_alloc.
void* allocate_large(std::size_t bytes);
// Frees what allocate_large(bytes) gave, with the same bytes.
void free_large(void* memory, std::size_t bytes) noexcept;

// For std::vector and the like.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() noexcept = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept { free_large(memory, count * sizeof(T)); }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// count elements of a trivial type, left as allocated (so that the thread
// that fills a part is the one that first touches its pages).
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= 64);

 public:
  LargeArray() = default;
  // Throws std::bad_alloc.
  explicit LargeArray(std::size_t count)
      : memory_(static_cast<T*>(allocate_large(count * sizeof(T))), Free{count * sizeof(T)}) {}
  T* get() const noexcept { return memory_.get(); }
  T& operator[](std::size_t idx) const noexcept { return memory_.get()[idx]; }

 private:
  struct Free {
    std::size_t bytes = 0;
    void operator()(T* memory) const noexcept { free_large(memory, bytes); }
  };
  std::unique_ptr<T, Free> memory_;
};

}  // namespace kin
