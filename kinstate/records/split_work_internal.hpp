// Work cut into equal contiguous ranges, one a thread, or handed out in
// chunks to whichever thread is free.
#pragma once

#include <algorithm>
#include <atomic>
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
// Runs body(thread_idx) for thread_idx 0 .. used_ct - 1, the first on the
// calling thread; the first exception is rethrown after all have joined.
template <class Body>
void run_on_threads(int32_t used_ct, Body body) {
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(used_ct));
  auto run = [&](int32_t thread_idx) {
    try {
      body(thread_idx);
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

template <class Work>
void split_work(int64_t item_ct, int32_t thread_ct, Work work) {
  const auto used_ct = static_cast<int32_t>(std::clamp<int64_t>(item_ct, 1, std::max(1, thread_ct)));
  run_on_threads(used_ct, [&](int32_t thread_idx) {
    work(thread_idx, item_ct * thread_idx / used_ct, item_ct * (thread_idx + 1) / used_ct);
  });
}

// Runs work(thread_idx, begin, end) on up to thread_ct threads (at least
// one, the calling thread among them) for chunks [begin, end) of chunk_ct
// items, in order of begin, each to the next thread that is free; the first
// exception is rethrown after all have joined. For work whose result for an
// item does not depend on which thread took it: a thread that starts late or
// is slowed by the machine then takes fewer chunks in place of holding up
// the rest, as its fixed range would.
template <class Work>
void split_work_in_chunks(int64_t item_ct, int32_t thread_ct, int64_t chunk_ct, Work work) {
  chunk_ct = std::max<int64_t>(chunk_ct, 1);
  const int64_t whole_ct = (item_ct + chunk_ct - 1) / chunk_ct;
  const auto used_ct = static_cast<int32_t>(std::clamp<int64_t>(whole_ct, 1, std::max(1, thread_ct)));
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  run_on_threads(used_ct, [&](int32_t thread_idx) {
    try {
      for (;;) {
        const int64_t begin = next.fetch_add(chunk_ct, std::memory_order_relaxed);
        if (begin >= item_ct || failed.load(std::memory_order_relaxed)) return;
        work(thread_idx, begin, std::min(item_ct, begin + chunk_ct));
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      throw;
    }
  });
}

// The threads split_work(item_ct, thread_ct, ...) runs on.
inline int32_t split_thread_ct(int64_t item_ct, int32_t thread_ct) {
  return static_cast<int32_t>(std::clamp<int64_t>(item_ct, 1, std::max(1, thread_ct)));
}

}  // namespace kin::kinstate
