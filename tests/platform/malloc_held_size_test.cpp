// What malloc holds for a block, as the decoders' budgets and the tests' allocation counter count it: small blocks in
// 16-byte steps, and a block that may be mapped on its own in whole pages.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <memory>

#include "platform/plist/budget.h"
#include "support/allocation_counter.h"

namespace {

using platform::plist::malloc_held_size;

struct HeldCase {
  std::size_t asked;
  std::size_t held;
};

// The C library's malloc of Debian 12 on x86-64 holds these, mapped blocks measured where it maps them.
constexpr HeldCase kCases[] = {
    {1, 24},
    {24, 24},
    {25, 40},
    {1000, 1000},
    {131048, 131048},  // the largest kept in the heap however malloc has run
    {131049, 135152},  // the smallest that may be mapped: 33 pages, 16 bytes of them its own
    {135144, 135152},
    {135152, 139248},  // with its 16 bytes, and the 8 malloc adds before rounding, one page more
    {200000, 200688},
    {1 << 20, 1052656},
    {40 << 20, 41947120},  // past the largest threshold malloc raises itself to: mapped in any case
};

TEST(MallocHeldSize, SmallBlocksInSixteenByteStepsAndMappedOnesInWholePages) {
  for (const HeldCase& c : kCases) EXPECT_EQ(malloc_held_size(c.asked), c.held) << c.asked << " bytes";
}

TEST(MallocHeldSize, ABudgetTakesABlockAtWhatMallocHolds) {
  for (const HeldCase& c : kCases) {
    platform::plist::DecodeBudget exact(0, 1, c.held, c.held + 1);
    EXPECT_TRUE(exact.take_allocation(c.asked)) << c.asked << " bytes";
    EXPECT_FALSE(exact.take(1)) << c.asked << " bytes";
    platform::plist::DecodeBudget short_by_one(0, 1, c.held - 1, c.held);
    EXPECT_FALSE(short_by_one.take_allocation(c.asked)) << c.asked << " bytes";
  }
}

// Without the sanitizers, malloc itself: a block holds no more than counted, and a mapped one exactly that.
TEST(MallocHeldSize, IsWhatMallocHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the address sanitizer blocks come from its own allocator";
#else
  for (const HeldCase& c : kCases) {
    const auto before = mallinfo2();
    void* block = std::malloc(c.asked);
    const auto after = mallinfo2();
    ASSERT_NE(block, nullptr);
    EXPECT_LE(malloc_usable_size(block), c.held) << c.asked << " bytes";
    if (after.hblks > before.hblks) {
      EXPECT_EQ(malloc_usable_size(block), c.held) << c.asked << " bytes";
      EXPECT_EQ(after.hblkhd - before.hblkhd, c.held + 16) << c.asked << " bytes";
    } else {
      EXPECT_LT(c.asked, 32u << 20) << "a block past the largest threshold was not mapped";
    }
    std::free(block);
  }
#endif
}

// The counter counts a block as malloc holds it in either build: under the sanitizers, whose blocks are as large as
// asked, at the most malloc would hold; without them its usable size, which is that most or less (a block past the
// first threshold comes from the heap once a larger mapped one was freed).
TEST(AllocationCounter, CountsABlockAsMallocHoldsIt) {
  for (const HeldCase& c : kCases) {
    const testsupport::allocations::PeakSince since;
    const auto block = std::make_unique_for_overwrite<char[]>(c.asked);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(since.added(), c.held) << c.asked << " bytes";
#else
    EXPECT_EQ(since.added(), malloc_usable_size(block.get())) << c.asked << " bytes";
    EXPECT_LE(since.added(), c.held) << c.asked << " bytes";
#endif
  }
}

}  // namespace
