// Counts what the program allocates: a replacement of the global operator new and delete, and malloc-style functions
// for libraries that take their own allocator (the XML parser). Include it in exactly one file of an executable.
//
// Each block is counted as the C library's malloc holds it: its usable size. Under the sanitizers a block is exactly
// as large as asked, so counting that would miss the rounding a build without them pays, small blocks' 16-byte steps
// and the whole pages of one mapped on its own; there a block is counted as malloc would hold it at most, which is
// what the decoders' budgets count too.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/plist/budget.h"

namespace testsupport::allocations {

inline std::size_t held_size(void* p) {
#if defined(__SANITIZE_ADDRESS__)
  return platform::plist::malloc_held_size(malloc_usable_size(p));
#else
  return malloc_usable_size(p);
#endif
}

inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};

inline void* counted_malloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) return nullptr;
  const std::size_t size = held_size(p);
  const std::size_t now = live.fetch_add(size) + size;
  std::size_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return p;
}

inline void counted_free(void* p) {
  if (p) live.fetch_sub(held_size(p));
  std::free(p);
}

// The most that was live at once since the last call, beyond what was live at that call.
class PeakSince {
 public:
  PeakSince() : before_(live.load()) { peak = before_; }
  std::size_t added() const { return peak.load() - before_; }

 private:
  std::size_t before_;
};

}  // namespace testsupport::allocations

void* operator new(std::size_t n) {
  if (void* p = testsupport::allocations::counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { testsupport::allocations::counted_free(p); }
void operator delete[](void* p) noexcept { testsupport::allocations::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { testsupport::allocations::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { testsupport::allocations::counted_free(p); }
