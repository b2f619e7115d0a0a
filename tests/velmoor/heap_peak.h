// The peak of the heap in use while a test runs something, sampled every millisecond, for tests that bound memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace velmoor_test {

// Bytes allocated and not yet freed (freed memory the sanitizer still holds in quarantine does not count).
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class HeapPeak {
 public:
  HeapPeak() : baseline_(heap_in_use()), peak_(baseline_) {
    sampler_ = std::thread([this] {
      while (!stopping_) {
        const std::size_t now = heap_in_use();
        std::size_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  ~HeapPeak() { stop(); }

  // The largest growth over the heap in use at construction.
  std::size_t growth() {
    stop();
    return peak_ - baseline_;
  }

 private:
  void stop() {
    stopping_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  std::size_t baseline_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stopping_{false};
  std::thread sampler_;
};

}  // namespace velmoor_test
