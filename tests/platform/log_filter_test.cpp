/*
 * Pins down how log directives are parsed and matched, when the console uses colour, and what a
 * console line or a bounded text looks like. The filter tests parse a directive list and probe it
 * with pairs of level and target; the environment test shows when a variable's value replaces the
 * default list. The console tests go from the choice of colour to the finished line, including how
 * control characters are escaped and long messages cut. The tests that depend on the environment
 * set their variable through ScopedEnv in a block of its own, so that one case does not run into
 * the next.
 */
#include "platform/log/filter.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log/bounded_text.h"
#include "platform/log/console.h"
#include "support/scoped_env.h"

namespace {

using platform::log::Filter;
using platform::log::Level;

// One question to a filter and the answer it must give.
struct Probe {
  Level level;
  std::string_view target;
  bool enabled;
};

void expect_probes(const Filter& filter, const std::vector<Probe>& probes) {
  for (const auto& p : probes) {
    // The message names level and target, since a failure here would otherwise point at this
    // shared line and not at the probe.
    EXPECT_EQ(filter.enabled(p.level, p.target), p.enabled) << platform::log::level_word(p.level) << " " << p.target;
  }
}

TEST(LogFilter, DefaultDirectives) {
  auto filter = Filter::parse("warn,tallowick=debug,quorlet=info");
  ASSERT_TRUE(filter);
  expect_probes(*filter, {
                             {Level::Debug, "tallowick::backend::worker", true},
                             {Level::Debug, "tallowick", true},
                             {Level::Trace, "tallowick::backend::worker", false},
                             {Level::Debug, "quorlet", false},
                             {Level::Debug, "quorlet::services::lockdown", false},
                             {Level::Info, "quorlet::usbmuxd", true},
                             {Level::Info, "velmoor::adapter", false},
                             {Level::Warn, "velmoor::adapter", true},
                             {Level::Error, "anything", true},
                             // Prefixes match whole path segments only.
                             {Level::Info, "quorletx", false},
                             {Level::Debug, "tallowickish::x", false},
                         });
}

TEST(LogFilter, MostSpecificTargetWins) {
  // The order of the list does not matter, and blanks around a directive are dropped. For
  // quorlet::services::afc the longest matching target is quorlet::services, so "off" beats
  // quorlet=error. The target ending in lockdownx is no child of lockdown and falls to the same
  // "off".
  auto filter = Filter::parse("quorlet::services::lockdown=trace, info ,quorlet=error,quorlet::services=off");
  ASSERT_TRUE(filter);
  expect_probes(*filter, {
                             {Level::Trace, "quorlet::services::lockdown", true},
                             {Level::Trace, "quorlet::services::lockdownx", false},
                             {Level::Error, "quorlet::services::afc", false},
                             {Level::Error, "quorlet::usbmuxd", true},
                             {Level::Warn, "quorlet::usbmuxd", false},
                             {Level::Info, "velmoor", true},
                             {Level::Debug, "velmoor", false},
                         });
  // The threshold is the most verbose one of the whole list, here trace, even though a single
  // target asks for it.
  EXPECT_EQ(filter->max_threshold(), static_cast<std::uint8_t>(Level::Trace));
}

TEST(LogFilter, LaterDirectiveForTheSameTargetWins) {
  // This holds for bare levels too: error replaces debug, so other targets lose Warn, while
  // tallowick keeps its later warn.
  auto filter = Filter::parse("tallowick=trace,tallowick=warn,debug,error");
  ASSERT_TRUE(filter);
  expect_probes(*filter, {
                             {Level::Info, "tallowick::ui", false},
                             {Level::Warn, "tallowick::ui", true},
                             {Level::Warn, "other", false},
                             {Level::Error, "other", true},
                         });
}

TEST(LogFilter, WithoutABareLevelUnnamedTargetsAreOff) {
  auto filter = Filter::parse("tallowick=info");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Info, "tallowick::backend"));
  EXPECT_FALSE(filter->enabled(Level::Error, "quorlet"));
  // An empty list parses and lets nothing through.
  auto empty = Filter::parse(" , ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->enabled(Level::Error, "quorlet"));
}

TEST(LogFilter, LevelWordsIgnoreCase) {
  auto filter = Filter::parse("WARN,Quorlet=Debug");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Debug, "Quorlet::x"));
  EXPECT_FALSE(filter->enabled(Level::Debug, "quorlet::x")) << "targets are case-sensitive";
  // The lower-case target does not match Quorlet, so the bare WARN decides: Warn passes and Debug
  // does not.
  EXPECT_TRUE(filter->enabled(Level::Warn, "quorlet::x"));
}

TEST(LogFilter, UnparsableDirectives) {
  // A word without "=" is read as a level, which is why "tallowick" alone fails. One bad directive
  // rejects the whole list, as "quorlet=inf" does after two good ones.
  for (std::string_view text :
       {"verbose", "tallowick=loud", "=debug", "tallowick=", "tallowick", "a b=info", "quorlet:usbmuxd=info",
        "quorlet::=info", "::quorlet=info", "quorlet:::x=info", "warn,tallowick=debug,quorlet=inf", "a=b=c"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

using testsupport::ScopedEnv;

TEST(LogFilter, EnvironmentFallsBackToDefaultUnlessItParses) {
  constexpr const char* kVar = "TALLOWICK_LOG_FILTER_TEST";
  const auto quorlet_debug = [&] {
    // The default stops quorlet at info, so a Debug line that passes can only come from the
    // variable's own filter. The variable is read anew on each call.
    return platform::log::filter_from_env(kVar, "warn,quorlet=info").enabled(Level::Debug, "quorlet");
  };
  {
    ScopedEnv env(kVar, nullptr);
    EXPECT_FALSE(quorlet_debug());
  }
  {
    ScopedEnv env(kVar, "quorlet=debug");
    EXPECT_TRUE(quorlet_debug());
  }
  {
    ScopedEnv env(kVar, "quorlet=chatty");
    EXPECT_FALSE(quorlet_debug());
    // Info passing tells the default apart from a filter that lets nothing through, which would
    // also have refused Debug.
    EXPECT_TRUE(platform::log::filter_from_env(kVar, "warn,quorlet=info").enabled(Level::Info, "quorlet"));
  }
  {
    // A blank value gives the default, although Filter::parse accepts the list " , " as one that
    // enables nothing.
    ScopedEnv env(kVar, "  ");
    EXPECT_TRUE(platform::log::filter_from_env(kVar, "warn,quorlet=info").enabled(Level::Info, "quorlet"));
  }
}

TEST(LogConsole, NoColorSwitch) {
  {
    ScopedEnv env("NO_COLOR", nullptr);
    EXPECT_TRUE(platform::log::colour_from_env());
  }
  {
    // A variable that is set but empty leaves colours on; it takes a value such as "1" to turn
    // them off.
    ScopedEnv env("NO_COLOR", "");
    EXPECT_TRUE(platform::log::colour_from_env());
  }
  {
    ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(platform::log::colour_from_env());
  }
  {
    ScopedEnv env("NO_COLOR", "\xff\xfe");
    EXPECT_TRUE(platform::log::colour_from_env()) << "a value that is not text leaves colours on";
  }
}

TEST(LogConsole, ColourOnlyOnATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int terminal = -1;
  int terminal_peer = -1;
  // openpty stores the master end first, so terminal is the slave end, which isatty reports as a
  // terminal. The test thus does not depend on where its own output goes.
  ASSERT_EQ(::openpty(&terminal_peer, &terminal, nullptr, nullptr, nullptr), 0);
  {
    ScopedEnv env("NO_COLOR", nullptr);
    EXPECT_TRUE(platform::log::colour_for_console(terminal));
    EXPECT_FALSE(platform::log::colour_for_console(pipe_fds[1])) << "a pipe or file keeps no escape codes";
  }
  {
    ScopedEnv env("NO_COLOR", "1");
    // The variable overrules the terminal; colour needs both to allow it.
    EXPECT_FALSE(platform::log::colour_for_console(terminal));
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], terminal, terminal_peer}) ::close(fd);
}

TEST(LogConsole, LineFormat) {
  using namespace std::chrono;
  auto when = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{123456};
  // The level is right-aligned in five columns, hence two spaces before INFO and one before ERROR.
  // The time is UTC with six fractional digits.
  EXPECT_EQ(platform::log::console_line(when, Level::Info, "quorlet::usbmuxd", "listening", false),
            "2026-01-02T03:04:05.123456Z  INFO quorlet::usbmuxd: listening");
  EXPECT_EQ(platform::log::console_line(when, Level::Error, "t", "m", false), "2026-01-02T03:04:05.123456Z ERROR t: m");
  std::string coloured = platform::log::console_line(when, Level::Warn, "t", "m", true);
  // The colour codes enclose the padded level word and are reset right after it, so they do not
  // run on into the message.
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
  EXPECT_TRUE(coloured.ends_with(" m"));
}

// Messages carry device names, mDNS names and device errors; a terminal must not act on what they hold.
TEST(LogConsole, ControlCharactersInAMessageAreWrittenAsEscapes) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 1 / 2};
  // The bytes c2 9b are U+009B, which some terminals take as the start of a control sequence; its
  // literal is split because the digits after it would join the hex escape. Bytes that are not
  // UTF-8 become U+FFFD one by one. The explicit length 9 keeps the NUL inside the string.
  // Newline, tab and accented letters pass unchanged, while the characters that override text
  // direction are escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b]0;title\x07\x1b[2Jcleared", "\\x1b]0;title\\x07\\x1b[2Jcleared"},
      {"fake\rline", "fake\\x0dline"},
      {"c1 \xc2\x9b"
       "31m and del \x7f",
       "c1 \\u{9b}31m and del \\x7f"},
      {"bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},
      {std::string("nul \0 too", 9), "nul \\x00 too"},
      {"two\nlines\tand a tab, caf\u00e9", "two\nlines\tand a tab, caf\u00e9"},
      {"iPhone \u202etsilp.live\u202c", "iPhone \\u{202e}tsilp.live\\u{202c}"},
  };
  for (const auto& [message, shown] : cases) {
    for (bool colour : {false, true}) {
      const std::string line = platform::log::console_line(when, Level::Info, "t", message, colour);
      EXPECT_TRUE(line.ends_with(" " + shown)) << line;
    }
  }
}

// A device can put tens of megabytes into one message; the console writes the start of it and says what it left out.
TEST(LogConsole, ALongMessageIsCutBetweenCharacters) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 1 / 2};
  constexpr std::size_t kMax = platform::log::kMaxMessageBytes;
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::string euro = "\u20ac";  // three bytes
  // With kMax - 1 letters before it, the three-byte euro sign has one byte of room. It is dropped
  // whole, so the note counts 3 bytes. The counts refer to the message before escaping.
  const Case cases[] = {
      {std::string(kMax, 'a'), std::string(kMax, 'a')},
      {std::string(kMax + 1, 'a'), std::string(kMax, 'a') + "... (1 more bytes not shown)"},
      {std::string(kMax - 1, 'a') + euro, std::string(kMax - 1, 'a') + "... (3 more bytes not shown)"},
      {std::string(16 << 20, 'b'),
       std::string(kMax, 'b') + "... (" + std::to_string((16 << 20) - kMax) + " more bytes not shown)"},
      // Escapes make the kept part at most four times as long.
      {std::string(kMax + 10, '\x01'),
       [] {
         std::string escaped;
         for (std::size_t i = 0; i < kMax; ++i) escaped += "\\x01";
         return escaped + "... (10 more bytes not shown)";
       }()},
  };
  for (const auto& [message, shown] : cases) {
    for (bool colour : {false, true}) {
      const std::string line = platform::log::console_line(when, Level::Info, "t", message, colour);
      // Only the tail is printed on failure, as a line can be very long.
      EXPECT_TRUE(line.ends_with(" " + shown)) << message.size() << " " << line.substr(line.size() - 60);
      // One kept control byte grows to four characters, as \x01 does; the 100 leaves room for the
      // time, level, target and closing note.
      EXPECT_LE(line.size(), 4 * kMax + 100);
    }
  }
}

TEST(BoundedText, KeepsWhatFitsAndSaysWhereItWasCut) {
  using platform::log::BoundedText;
  struct Case {
    std::vector<std::string> pieces;
    std::size_t max_bytes;
    std::string text;
    bool full;
  };
  // In the third case four bytes are used, so "efgh" fits and "i" is cut. The note names the limit
  // and not the length kept: "abcdef" plus a three-byte character would make 9, so six bytes stay
  // under "cut at 8 bytes". In the last case 7 + 3 fills the limit of 10 exactly and nothing is
  // cut.
  const Case cases[] = {
      {{}, 8, "", false},
      {{"abcd", "efgh"}, 8, "abcdefgh", false},
      {{"abcd", "efghi", "j"}, 8, "abcdefgh... (cut at 8 bytes)", true},
      // Nothing after the first piece that did not fit, even a piece that would.
      {{"abcdefghi", "", "x"}, 8, "abcdefgh... (cut at 8 bytes)", true},
      {{"abcdef", "\u20ac"}, 8, "abcdef... (cut at 8 bytes)", true},
      {{"abcdefg", "\u20ac"}, 10, "abcdefg\u20ac", false},
  };
  for (const auto& c : cases) {
    BoundedText text(c.max_bytes);
    for (const auto& piece : c.pieces) text += piece;
    // full() is asked first because take() moves the text out.
    EXPECT_EQ(text.full(), c.full) << c.text;
    EXPECT_EQ(std::move(text).take(), c.text);
  }
  BoundedText chars(2);
  chars += 'a';
  chars += 'b';
  EXPECT_EQ(chars.room(), 0u);
  // No room left is not yet full: full() turns true once something has been refused, here by the
  // third character.
  EXPECT_FALSE(chars.full());
  chars += 'c';
  EXPECT_TRUE(chars.full());
  EXPECT_EQ(std::move(chars).take(), "ab... (cut at 2 bytes)");
}

}  // namespace
