#include "logging/logging.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

using platform::log::Level;
using tallowick::logging::LogEntry;

// Installing the pipeline is once per process, so each scenario runs in a child process of its own.
bool captured(const tallowick::logging::LogBuffer& buffer, std::string_view message) {
  for (const auto& entry : buffer.snapshot()) {
    if (entry.message == message) return true;
  }
  return false;
}

void default_filter_scenario() {
  auto buffer = tallowick::logging::init();
  LOG_DEBUG("tallowick::backend::worker", "worker {}", 1);
  LOG_DEBUG("quorlet::services::lockdown", "lockdown debug");
  LOG_INFO("quorlet::usbmuxd", "usbmuxd info");
  LOG_INFO("velmoor::adapter", "adapter info");
  LOG_WARN("velmoor::adapter", "adapter warn");
  bool ok = captured(*buffer, "worker 1") && !captured(*buffer, "lockdown debug") &&
            captured(*buffer, "usbmuxd info") && !captured(*buffer, "adapter info") &&
            captured(*buffer, "adapter warn") && buffer->snapshot().size() == 3 &&
            buffer->snapshot().front() == LogEntry{Level::Debug, "tallowick::backend::worker", "worker 1"};
  std::exit(ok ? 0 : 1);
}

TEST(LoggingInitDeathTest, DefaultDirectivesWhenUnset) {
  EXPECT_EXIT(
      {
        unsetenv("TALLOWICK_LOG");
        setenv("NO_COLOR", "1", 1);
        default_filter_scenario();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggingInitDeathTest, DefaultDirectivesWhenUnparsable) {
  EXPECT_EXIT(
      {
        setenv("TALLOWICK_LOG", "tallowick=shouting", 1);
        setenv("NO_COLOR", "1", 1);
        default_filter_scenario();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggingInitDeathTest, VariableOverridesDefaults) {
  EXPECT_EXIT(
      {
        setenv("TALLOWICK_LOG", "error,quorlet::services=trace", 1);
        setenv("NO_COLOR", "1", 1);
        auto buffer = tallowick::logging::init();
        int built = 0;
        const auto text = [&] { return fmt::format("built {}", ++built); };
        LOG_TRACE("quorlet::services::afc", "{}", text());
        LOG_DEBUG("tallowick::backend::worker", "{}", text());
        LOG_WARN("quorlet::usbmuxd", "{}", text());
        // Only the enabled event formatted its text.
        std::exit(built == 1 && buffer->snapshot().size() == 1 && captured(*buffer, "built 1") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggingInitDeathTest, ConsoleWritesToStandardOutput) {
  // The console line goes to standard output; death tests watch standard error, so look for silence there.
  EXPECT_EXIT(
      {
        unsetenv("TALLOWICK_LOG");
        setenv("NO_COLOR", "1", 1);
        auto buffer = tallowick::logging::init();
        LOG_WARN("tallowick", "to stdout");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(LoggingInitDeathTest, SecondInitIsABrokenInvariant) {
  EXPECT_EXIT(
      {
        auto buffer = tallowick::logging::init();
        try {
          tallowick::logging::init();
        } catch (const std::logic_error&) {
          std::exit(0);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
