#include "platform/text/printable.h"

#include <gtest/gtest.h>

namespace {

using platform::text::printable_excerpt;
using platform::text::whole_characters_prefix;

TEST(WholeCharactersPrefix, NeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string kept;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\u00e9", 2, "a"},                      // the bound after the first of two bytes
      {"a\u20ac", 3, "a"},                      // after the second of three
      {"a\U0001F600", 4, "a"},                  // after the third of four
      {"a\U0001F600b", 5, "a\U0001F600"},       // right after a whole one
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // no character to keep whole: cut at the bound
      {"\xe2\x82\xac", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_characters_prefix(c.text, c.max), c.kept) << c.text << " " << c.max;
}

TEST(PrintableExcerpt, BoundedWithControlsAndBrokenBytesReplaced) {
  struct Case {
    std::string bytes;
    std::size_t max;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", 16, "plain"},
      {"line\nbreak\ttab\r", 16, "line?break?tab?"},
      {"\x1b[31mred", 16, "?[31mred"},
      {"del\x7f c1\xc2\x85\xc2\x9f end\xc2\xa0", 32, "del? c1?? end\u00a0"},  // U+00A0 is no control
      {"bad\xff", 16, "bad\uFFFD"},
      {"0123456789", 4, "0123..."},
      {"ab\u00e9", 3, "ab..."},
      {"\xff\xfe\xfd\xfc", 4, "\uFFFD..."},  // what replaces broken bytes is bounded too
      {"\xff\xfe", 6, "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_excerpt(c.bytes, c.max), c.shown) << c.bytes;
}

// They reorder how the text around them reads, so a name could pass for another one.
TEST(PrintableExcerpt, BidirectionalFormattingCharactersAreReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\u061cb", "a?b"},
      {"a\u200eb\u200fc", "a?b?c"},
      {"\u202a\u202b\u202c\u202d\u202e", "?????"},
      {"\u2066\u2067\u2068\u2069", "????"},
      {"iPhone \u202etsilp.live", "iPhone ?tsilp.live"},
      // Their neighbours are text, and a joiner holds emoji together.
      {"\u061b\u061d\u200d\u2029\u202f\u2065\u206a", "\u061b\u061d\u200d\u2029\u202f\u2065\u206a"},
      {"\U0001F469\u200d\U0001F4BB", "\U0001F469\u200d\U0001F4BB"},
      {"\xe2\x80", "\uFFFD"},  // a sequence cut short is no character at all
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(printable_excerpt(bytes, 64), shown) << bytes;
}

}  // namespace
