// Work cut into equal contiguous ranges, one a thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace kin::kinstate {

// Runs work(thread_idx, begin, end) on min(thread_ct, item_ct) threads (at
// least one), the items [0, item_ct) cut into equal contiguous ranges, the
// calling thread taking the first; the first exception is rethrown after all
// have joined. The ranges depend on item_ct and thread_ct alone.
template <class Work>
void split_work(int64_t item_ct, int32_t thread_ct, Work work) {
  const auto used_ct = static_cast<int32_t>(std::clamp<int64_t>(item_ct, 1, std::max(1, thread_ct)));
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(used_ct));
  auto run = [&](int32_t thread_idx) {
    try {
      work(thread_idx, item_ct * thread_idx / used_ct, item_ct * (thread_idx + 1) / used_ct);
    } catch (...) {
      errors[static_cast<std::size_t>(thread_idx)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (int32_t thread_idx = 1; thread_idx < used_ct; ++thread_idx) threads.emplace_back(run, thread_idx);
  run(0);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

// The threads split_work(item_ct, thread_ct, ...) runs on.
inline int32_t split_thread_ct(int64_t item_ct, int32_t thread_ct) {
  return static_cast<int32_t>(std::clamp<int64_t>(item_ct, 1, std::max(1, thread_ct)));
}

}  // namespace kin::kinstate
