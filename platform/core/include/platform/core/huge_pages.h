// Large blocks that a decoder fills from end to end right after reserving them are better backed by huge pages:
// filling one then costs one page fault per 2 MiB instead of one per 4 KiB, and for a block of a hundred MiB those
// faults are most of the time the decode takes. Advice only: where the system has huge pages switched off or none
// ready, nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::core {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
// Blocks this large the C library maps on their own (its largest threshold for that), so the advice stays off the
// smaller blocks that share its heap.
inline constexpr std::size_t kHugePageAdviceFrom = std::size_t{32} << 20;

// The whole huge pages inside the block.
inline void advise_huge_pages(void* data, std::size_t bytes) {
  if (bytes < kHugePageAdviceFrom) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageSize - 1);
  // A refusal leaves the pages as they were, which is only slower.
  if (last > first) static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
}

// The room the vector has reserved.
template <class T>
void advise_huge_pages(std::vector<T>& items) {
  advise_huge_pages(items.data(), items.capacity() * sizeof(T));
}

}  // namespace platform::core
