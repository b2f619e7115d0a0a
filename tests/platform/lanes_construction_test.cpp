// The lanes' construction when an allocation fails: every allocation it makes is failed in turn, and each failure
// must reach the caller and leave no lane running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>

#include <asio/io_context.hpp>

#include "platform/async/lanes.h"
#include "support/thread_count.h"
#include "support/watched_thread.h"

namespace {
// Allocations on this thread up to and including the one that fails; 0 when none is to fail.
thread_local std::size_t allocations_to_failure = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (allocations_to_failure != 0 && --allocations_to_failure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

// Makes the lanes of a fresh context with its `n`th allocation failing, on a thread of its own: whether they were
// made, or nullopt when that is still not over after 30 s.
std::optional<bool> make_lanes_failing_allocation(std::size_t n) {
  testsupport::WatchedThread<bool> maker([n] {
    asio::io_context context;
    allocations_to_failure = n;
    bool made = false;
    try {
      (void)asio::use_service<platform::async::Lanes>(context);
      made = true;
    } catch (const std::bad_alloc&) {
    }
    allocations_to_failure = 0;
    return made;
  });
  return maker.result_within(30s);
}

// A failure after some lanes started stops and joins them before it reaches the caller, however late it comes.
TEST(LanesConstruction, EachFailingAllocationReachesTheCallerAndLeavesNoLaneRunning) {
  const testsupport::StartedThreads started;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    const auto made = make_lanes_failing_allocation(n);
    ASSERT_TRUE(made.has_value()) << "the construction did not end";
    ASSERT_TRUE(started.become(0));
    if (*made) break;
  }
}

}  // namespace
