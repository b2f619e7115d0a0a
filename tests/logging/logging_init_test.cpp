/*
 * Runs logging setup inside death-test child processes and judges it by their exit code and
 * standard error. A typical child fixes the environment, calls init, logs a few events and
 * compares the returned buffer's snapshot with what the filter should let through, then exits 0 on
 * a match. The environment is set before init, so that the setup under test sees it.
 */
#include "logging/logging.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

using platform::log::Level;
using tallowick::logging::LogEntry;

// Installing the pipeline is once per process, so each scenario runs in a child process of its own.
bool captured(const tallowick::logging::LogBuffer& buffer, std::string_view message) {
  // Compares the whole message text and ignores level and target, so callers check those
  // separately.
  for (const auto& entry : buffer.snapshot()) {
    if (entry.message == message) return true;
  }
  return false;
}

// Runs in the child after the environment is prepared and never returns. Three of the five events
// pass: debug under tallowick, info under quorlet and warn under velmoor. One step lower is
// dropped for the last two.
void default_filter_scenario() {
  auto buffer = tallowick::logging::init();
  LOG_DEBUG("tallowick::backend::worker", "worker {}", 1);
  LOG_DEBUG("quorlet::services::lockdown", "lockdown debug");
  LOG_INFO("quorlet::usbmuxd", "usbmuxd info");
  LOG_INFO("velmoor::adapter", "adapter info");
  LOG_WARN("velmoor::adapter", "adapter warn");
  // The size of 3 rules out duplicates and stray entries; the front entry also pins level, target
  // and order.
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

// The level word cannot be parsed, so the same scenario shows a fallback to the full default set.
TEST(LoggingInitDeathTest, DefaultDirectivesWhenUnparsable) {
  EXPECT_EXIT(
      {
        setenv("TALLOWICK_LOG", "tallowick=shouting", 1);
        setenv("NO_COLOR", "1", 1);
        default_filter_scenario();
      },
      ::testing::ExitedWithCode(0), "");
}

// The bare level covers targets without a directive of their own, so the tallowick debug event,
// which the defaults admit, is dropped here along with the warning. Had a dropped event evaluated
// its argument, built would end above 1.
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

// The pipe replaces standard output before init, and NO_COLOR is unset, so only the pipe can be
// the reason for plain text. Both write ends are closed before the read, so a missing line gives
// end of file and exit 1 instead of a hang.
TEST(LoggingInitDeathTest, ConsoleLinesIntoAPipeHaveNoColourCodes) {
  EXPECT_EXIT(
      {
        unsetenv("TALLOWICK_LOG");
        unsetenv("NO_COLOR");
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::exit(2);
        auto buffer = tallowick::logging::init();
        LOG_WARN("tallowick", "into a pipe");
        std::fflush(stdout);
        ::close(STDOUT_FILENO);
        ::close(fds[1]);
        std::string written(4096, '\0');
        const ssize_t got = ::read(fds[0], written.data(), written.size());
        written.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        const bool plain = written.find("WARN tallowick: into a pipe") != std::string::npos &&
                           written.find('\x1b') == std::string::npos;
        std::exit(plain ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The warning from dconf is recorded as Info while the one from Gtk stays Warn, and a null domain
// gives the bare target "glib". Comparing the whole vector also checks order and the formatting of
// %d.
void toolkit_messages_scenario() {
  setenv("TALLOWICK_LOG", "info", 1);
  setenv("NO_COLOR", "1", 1);
  auto buffer = tallowick::logging::init();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "no theme %d", 3);
  g_log("dconf", G_LOG_LEVEL_WARNING, "failed to commit changes to dconf");
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "below the filter");
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "no domain");
  const std::vector<LogEntry> expected{
      {Level::Warn, "glib::Gtk", "no theme 3"},
      {Level::Info, "glib::dconf", "failed to commit changes to dconf"},
      {Level::Info, "glib", "no domain"},
  };
  std::exit(buffer->snapshot() == expected ? 0 : 1);
}

TEST(LoggingInitDeathTest, ToolkitMessagesGoToOurLogNotToStandardError) {
  EXPECT_EXIT(toolkit_messages_scenario(), ::testing::ExitedWithCode(0), "^$");
}

// Only a std::logic_error from the second call leads to exit 0; a normal return falls through to
// exit 1.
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
