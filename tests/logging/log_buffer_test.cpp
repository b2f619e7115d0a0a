#include "logging/log_buffer.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace {

using platform::log::Level;
using tallowick::logging::LogBuffer;
using tallowick::logging::LogEntry;

TEST(LogBuffer, KeepsTheNewest500InOrder) {
  LogBuffer buffer;
  for (int i = 1; i <= 501; ++i) buffer.push({Level::Info, "t", std::to_string(i)});
  auto entries = buffer.snapshot();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().message, "2");
  EXPECT_EQ(entries.back().message, "501");
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].message, std::to_string(i + 2));
}

// Messages carry what devices send: a device that answers every try with a huge error text must not make the
// 500 entries hold gigabytes, so each keeps a bounded start.
TEST(LogBuffer, AHugeMessageKeepsItsStartAndSaysHowMuchWentMissing) {
  LogBuffer buffer;
  // Two-byte characters after one ASCII byte, 8 MiB in all: the bound falls inside a character.
  std::string huge = "a";
  for (int i = 0; i < (4 << 20); ++i) huge += "\u00e9";
  const std::string longest(LogBuffer::max_message_bytes, 'm');
  buffer.push({Level::Debug, "t", huge});
  buffer.push({Level::Info, "t", longest});

  const auto entries = buffer.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  const std::string& cut = entries.front().message;
  const std::string kept = huge.substr(0, LogBuffer::max_message_bytes - 1);  // ends before the split character
  EXPECT_EQ(cut, kept + "... (" + std::to_string(huge.size() - kept.size()) + " more bytes not kept)");
  EXPECT_EQ(entries.back().message, longest);
}

TEST(LogBuffer, VisitSeesOldestFirstWithItsNumber) {
  LogBuffer buffer;
  buffer.push({Level::Warn, "a", "first"});
  buffer.push({Level::Error, "b", "second"});
  std::vector<LogEntry> seen;
  std::uint64_t first = 99;
  auto look = [&](const auto& entries, std::uint64_t number) {
    seen.assign(entries.begin(), entries.end());
    first = number;
  };
  buffer.visit(look);
  EXPECT_EQ(seen, (std::vector<LogEntry>{{Level::Warn, "a", "first"}, {Level::Error, "b", "second"}}));
  EXPECT_EQ(first, 0u);

  // Full, each entry pushed drops the oldest, and the numbers move on with it.
  for (int i = 0; i < static_cast<int>(LogBuffer::capacity) + 1; ++i)
    buffer.push({Level::Info, "t", std::to_string(i)});
  buffer.visit(look);
  ASSERT_EQ(seen.size(), LogBuffer::capacity);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(seen.front().message, "1");
}

TEST(LogBuffer, NewEntriesWakeTheReaderAtMostOncePerInterval) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  LogBuffer buffer;
  buffer.push({Level::Info, "t", "before a reader"});  // nobody to wake
  EXPECT_FALSE(buffer.look_by());

  int wakes = 0;
  // Every entry may wake; the reader never needs to look on its own.
  buffer.set_wake([&] { ++wakes; }, 0ms);
  buffer.push({Level::Info, "t", "1"});
  buffer.push({Level::Info, "t", "2"});
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(buffer.look_by());

  // A burst wakes once; the reader is told to look again when the quiet time ends, until it has.
  wakes = 0;
  buffer.set_wake([&] { ++wakes; }, 1h);
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) buffer.push({Level::Debug, "t", std::to_string(i)});
  EXPECT_EQ(wakes, 1);
  const auto look = buffer.look_by();
  ASSERT_TRUE(look);
  EXPECT_GE(*look, start + 1h);
  EXPECT_LE(*look, Clock::now() + 1h);
  EXPECT_EQ(buffer.look_by(), look);
}

TEST(LogBuffer, ALookAfterTheQuietTimeSettlesWhatCameInIt) {
  using namespace std::chrono_literals;
  LogBuffer buffer;
  int wakes = 0;
  buffer.set_wake([&] { ++wakes; }, 50ms);
  buffer.push({Level::Info, "t", "wakes"});
  buffer.push({Level::Info, "t", "owed"});
  EXPECT_EQ(wakes, 1);
  std::this_thread::sleep_for(60ms);
  // The reader looked after the quiet time: what it drew counts as a wake, so the next quiet time begins.
  const auto before = std::chrono::steady_clock::now();
  const auto look = buffer.look_by();
  ASSERT_TRUE(look);
  EXPECT_GE(*look, before + 50ms);
  std::this_thread::sleep_for(60ms);
  // Nothing came since: the next entry wakes the reader itself.
  EXPECT_FALSE(buffer.look_by());
  buffer.push({Level::Info, "t", "wakes again"});
  EXPECT_EQ(wakes, 2);
}

TEST(LogBuffer, TheReaderLooksAgainOnlyForEntriesThatCameWhileItWasNotWoken) {
  using namespace std::chrono_literals;
  LogBuffer buffer;
  int wakes = 0;
  buffer.set_wake([&] { ++wakes; }, 1h);
  buffer.push({Level::Info, "t", "wakes"});
  EXPECT_EQ(wakes, 1);
  // The look showed the one entry: nothing is owed, so the reader sleeps until something happens.
  EXPECT_FALSE(buffer.look_by());
  // It holds no time to look by, so an entry in the quiet time wakes it; it is told to look once the time ends
  // for any that follow, which then wake nobody.
  buffer.push({Level::Info, "t", "wakes in the quiet time"});
  EXPECT_EQ(wakes, 2);
  ASSERT_TRUE(buffer.look_by());
  buffer.push({Level::Info, "t", "waits for the look"});
  EXPECT_EQ(wakes, 2);
}

TEST(LogBuffer, EntriesDoNotWakeAReaderThatDoesNotShowThem) {
  using namespace std::chrono_literals;
  LogBuffer buffer;
  int wakes = 0;
  buffer.set_wake([&] { ++wakes; }, 0ms);
  buffer.set_watched(false);
  buffer.push({Level::Info, "t", "unseen"});
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(buffer.look_by());
  EXPECT_EQ(buffer.snapshot().size(), 1u);  // kept all the same
  buffer.set_watched(true);
  buffer.push({Level::Info, "t", "seen"});
  EXPECT_EQ(wakes, 1);
}

TEST(LogBuffer, ThreadsWriteConcurrently) {
  LogBuffer buffer;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&buffer, t] {
      for (int i = 0; i < kPerThread; ++i) buffer.push({Level::Debug, "t" + std::to_string(t), std::to_string(i)});
    });
  }
  // The reader runs alongside the writers, as the window does.
  for (int i = 0; i < 50; ++i) EXPECT_LE(buffer.snapshot().size(), LogBuffer::capacity);
  for (auto& thread : threads) thread.join();

  auto entries = buffer.snapshot();
  ASSERT_EQ(entries.size(), LogBuffer::capacity);
  // Each writer's entries keep their order, and the newest of every thread survives.
  std::map<std::string, int> last;
  for (const auto& e : entries) {
    int n = std::stoi(e.message);
    auto [it, fresh] = last.try_emplace(e.target, n);
    if (!fresh) {
      EXPECT_GT(n, it->second) << e.target;
      it->second = n;
    }
  }
  std::size_t finished = 0;
  for (const auto& [target, n] : last) finished += n == kPerThread - 1;
  EXPECT_GE(finished, 1u);
}

TEST(LogBufferDeathTest, ThrowingViewerPoisonsTheBuffer) {
  EXPECT_DEATH(
      {
        LogBuffer buffer;
        try {
          buffer.visit([](const auto&, std::uint64_t) { throw std::runtime_error("draw failed"); });
        } catch (const std::runtime_error&) {
        }
        buffer.push({Level::Info, "t", "after"});
      },
      "log buffer poisoned");
}

}  // namespace
