// Huge-page advice as the kernel records it: only the whole huge pages inside a large block are advised, so memory
// beside the block (other allocations sharing its pages) keeps its paging, and a block below the threshold is left
// alone.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/huge_pages.h"

namespace {

using platform::core::kHugePageSize;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMapping = 64 * kMiB;

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// The parts of [begin, end) that the kernel marks as advised onto huge pages.
std::vector<Range> advised_within(std::uintptr_t begin, std::uintptr_t end) {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<Range> advised;
  std::optional<Range> area;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("VmFlags:")) {
      std::istringstream flags(line.substr(8));
      bool huge = false;
      for (std::string flag; flags >> flag;) huge = huge || flag == "hg";
      if (huge && area && area->first < end && area->second > begin)
        advised.emplace_back(std::max(area->first, begin), std::min(area->second, end));
      area.reset();
      continue;
    }
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
    try {
      std::size_t used = 0;
      const auto first = std::stoull(line.substr(0, dash), &used, 16);
      if (used != dash) continue;
      const auto last = std::stoull(line.substr(dash + 1, space - dash - 1), &used, 16);
      if (used != space - dash - 1) continue;
      area = Range{first, last};
    } catch (const std::exception&) {
      // A field line, not an area's heading.
    }
  }
  return advised;
}

std::uintptr_t round_up(std::uintptr_t at) { return (at + kHugePageSize - 1) & ~(kHugePageSize - 1); }
std::uintptr_t round_down(std::uintptr_t at) { return at & ~(kHugePageSize - 1); }

struct AdviceCase {
  const char* name;
  bool from_huge_page;  // the block starts on a huge page; otherwise 3 MiB and 123 bytes into the mapping
  std::size_t bytes;
  bool advised;
};

TEST(HugePages, AdviceCoversTheWholeHugePagesInsideALargeBlockOnly) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "no transparent huge pages";
  const AdviceCase cases[] = {
      {"below the threshold", false, platform::core::kHugePageAdviceFrom - 1, false},
      {"unaligned start and size", false, 40 * kMiB + 77, true},
      {"whole huge pages", true, 32 * kMiB, true},
      {"whole huge pages and a part of one", true, 33 * kMiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* mapping = mmap(nullptr, kMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const auto base = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t begin = c.from_huge_page ? round_up(base) : base + 3 * kMiB + 123;
    ASSERT_LE(begin + c.bytes, base + kMapping);
    platform::core::advise_huge_pages(reinterpret_cast<void*>(begin), c.bytes);
    const auto advised = advised_within(base, base + kMapping);
    munmap(mapping, kMapping);
    if (c.advised) {
      EXPECT_EQ(advised, (std::vector<Range>{{round_up(begin), round_down(begin + c.bytes)}}));
    } else {
      EXPECT_TRUE(advised.empty());
    }
  }
}

}  // namespace
