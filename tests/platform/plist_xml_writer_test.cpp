// The XML writer's exact layout, its options, and what it refuses to write.
#include "platform/plist/xml_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/plist/base64.h"
#include "platform/plist/date.h"
#include "platform/plist/reader.h"

namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;

// Records a failure when the writer refuses the value and then returns an empty string, so the
// caller goes on without reading a missing result. ASSERT_TRUE could not be used here, as it needs
// a function returning void.
std::string write(const Value& value, const platform::plist::XmlOptions& options = {}) {
  auto xml = platform::plist::write_xml(value, options);
  EXPECT_TRUE(xml) << xml.error().message;
  return xml.value_or("");
}

TEST(PlistXmlWriter, WritesTheConventionalDocument) {
  const Value value = Dictionary{
      {"Name", "a<b & c>d"},
      {"Count", -3},
      {"Big", std::numeric_limits<std::uint64_t>::max()},
      {"Ratio", 0.25},
      {"On", true},
      {"Off", false},
      {"When", *platform::plist::parse_date("2024-05-01T12:00:00Z")},
      {"Blob", Data{1, 2, 3}},
      {"List", Array{Dictionary{}, Array{}, ""}},
      {"k&<>", Dictionary{{"Inner", 1}}},
  };
  // The top value is not indented below the plist element; each container then adds one tab. Empty
  // containers collapse to a single tag while an empty string keeps both, and the base64 lines
  // stand at the same indent as their data tags.
  EXPECT_EQ(
      write(value),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Name</key>\n"
      "\t<string>a&lt;b &amp; c&gt;d</string>\n"
      "\t<key>Count</key>\n"
      "\t<integer>-3</integer>\n"
      "\t<key>Big</key>\n"
      "\t<integer>18446744073709551615</integer>\n"
      "\t<key>Ratio</key>\n"
      "\t<real>0.25</real>\n"
      "\t<key>On</key>\n"
      "\t<true/>\n"
      "\t<key>Off</key>\n"
      "\t<false/>\n"
      "\t<key>When</key>\n"
      "\t<date>2024-05-01T12:00:00Z</date>\n"
      "\t<key>Blob</key>\n"
      "\t<data>\n"
      "\tAQID\n"
      "\t</data>\n"
      "\t<key>List</key>\n"
      "\t<array>\n"
      "\t\t<dict/>\n"
      "\t\t<array/>\n"
      "\t\t<string></string>\n"
      "\t</array>\n"
      "\t<key>k&amp;&lt;&gt;</key>\n"
      "\t<dict>\n"
      "\t\t<key>Inner</key>\n"
      "\t\t<integer>1</integer>\n"
      "\t</dict>\n"
      "</dict>\n"
      "</plist>\n");
}

TEST(PlistXmlWriter, OptionsLeaveOutTheFrameAndChooseTheIndent) {
  const Value value = Array{Array{true}};
  // Without the frame the output is the bare value, still ending in a line break.
  EXPECT_EQ(write(value, {.indent = "  ", .declaration = false, .doctype = false, .root = false}),
            "<array>\n  <array>\n    <true/>\n  </array>\n</array>\n");
  // An empty indent removes only the leading white space; the line breaks stay.
  EXPECT_EQ(
      write(value, {.indent = "", .declaration = false, .doctype = true, .root = true}),
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<array>\n<array>\n<true/>\n</array>\n</array>\n</plist>\n");
}

TEST(PlistXmlWriter, WrapsDataNearColumn76AtEveryDepth) {
  const Data blob(200, 0xAB);
  const std::string encoded = platform::plist::base64_encode(blob);
  // At depth 0 a line holds 76 characters (57 bytes); one tab takes 8 columns, so depth 2 leaves 60 (45 bytes);
  // very deep lines never drop below 16 characters (12 bytes).
  struct Case {
    Value value;
    // The number of arrays around the blob, which is also the number of tabs before its lines.
    std::size_t depth;
    // Characters of base64 in a full line, not counting the indent.
    std::size_t line;
  };
  Value deep = blob;
  for (int i = 0; i < 9; ++i) deep = Array{deep};
  // Depth 2 leaves 76 - 2 * 8 = 60 characters. Depth 9 would leave 76 - 72 = 4, so the minimum of
  // 16 applies.
  const std::vector<Case> cases = {{blob, 0, 76}, {Array{Array{blob}}, 2, 60}, {deep, 9, 16}};
  for (const auto& c : cases) {
    const std::string xml = write(c.value, {.indent = "\t", .declaration = false, .doctype = false, .root = false});
    const std::string indent(c.depth, '\t');
    std::string expected_lines;
    // Four characters carry three bytes, so a line of 76 takes 76 / 4 * 3 = 57 bytes and the 200
    // bytes split into 57, 57, 57 and 29. As a full line holds a multiple of three bytes, padding
    // can appear only on the last one.
    for (std::size_t bytes = c.line / 4 * 3, pos = 0; pos < blob.size(); pos += bytes)
      expected_lines +=
          indent + platform::plist::base64_encode(std::span(blob).subspan(pos, std::min(bytes, blob.size() - pos))) +
          "\n";
    const std::string block = indent + "<data>\n" + expected_lines + indent + "</data>\n";
    EXPECT_NE(xml.find(block), std::string::npos) << xml;
    // The line breaks and tabs inside the data must not change the bytes when they are read again.
    auto back = platform::plist::read({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_FALSE(encoded.empty());
}

TEST(PlistXmlWriter, RealsUseTheShortestFormThatReadsBack) {
  // A whole number loses its fraction, but the real element still tells it from an integer.
  // Comparing text also makes the NaN case possible, as NaN is not equal to itself.
  const std::vector<std::pair<double, std::string>> cases = {{3.0, "3"},
                                                             {0.1, "0.1"},
                                                             {-2.5, "-2.5"},
                                                             {1e300, "1e+300"},
                                                             {5e-324, "5e-324"},
                                                             {std::numeric_limits<double>::infinity(), "inf"},
                                                             {-std::numeric_limits<double>::infinity(), "-inf"},
                                                             {std::nan(""), "nan"}};
  for (const auto& [number, text] : cases) {
    const std::string xml = write(number, {.indent = "\t", .declaration = false, .doctype = false, .root = false});
    EXPECT_EQ(xml, "<real>" + text + "</real>\n");
  }
}

TEST(PlistXmlWriter, CarriageReturnsSurviveARoundTrip) {
  const Value value = Dictionary{{"a\rb", "line\r\nnext\rlast\n"}};
  const std::string xml = write(value);
  // XML parsers turn a bare carriage return, alone or before a line feed, into a line feed, so it
  // has to be written as a character reference. Line feeds need no such care and stay as they are.
  EXPECT_NE(xml.find("<string>line&#13;\nnext&#13;last\n</string>"), std::string::npos) << xml;
  auto back = platform::plist::read({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, value);
}

TEST(PlistXmlWriter, DatesKeepWholeSecondsRoundedDown) {
  // Rounding goes down and not toward zero: -0.5 becomes -1, the last second of 2000, where
  // truncation would give the first of 2001. The last case adds half a second to the final second
  // of 9999, which would leave the four-digit years if it were rounded up.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.999, "2001-01-01T00:00:00Z"},
      {-0.5, "2000-12-31T23:59:59Z"},
      {-978307200.0, "1970-01-01T00:00:00Z"},
      {*platform::plist::parse_date("9999-12-31T23:59:59Z").transform([](platform::plist::Date d) {
         return d.seconds;
       }) + 0.5,
       "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(
        write(platform::plist::Date{seconds}, {.indent = "", .declaration = false, .doctype = false, .root = false}),
        "<date>" + text + "</date>\n");
}

TEST(PlistXmlWriter, RefusesWhatXmlCannotCarry) {
  const auto year_one = platform::plist::parse_date("0001-01-01T00:00:00Z")->seconds;
  // The NUL key passes its length, 3, since a plain literal would end after the "a". One second
  // before year one falls in the year 0, and 1e12 seconds is more than 31 000 years after 2001.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"UID at the top", platform::plist::Uid{1}},
      {"UID deep inside", Dictionary{{"a", Array{1, Dictionary{{"b", platform::plist::Uid{2}}}}}}},
      {"string that is not UTF-8", std::string("\xFF\xFE")},
      {"control character in a string", std::string("bell\a")},
      {"NUL in a key", Dictionary{{std::string("a\0b", 3), 1}}},
      {"U+FFFF in a string", "\uFFFF"},
      {"date before the year 1", platform::plist::Date{year_one - 1}},
      {"date after the year 9999", platform::plist::Date{1e12}},
      {"date that is not a number", platform::plist::Date{std::nan("")}},
  };
  // Calls write_xml directly, because the write() helper would report the expected refusal as a
  // test failure.
  for (const auto& [name, value] : cases) EXPECT_FALSE(platform::plist::write_xml(value)) << name;
}

TEST(PlistXmlWriter, WhatItWritesReadsBackEqual) {
  Data bytes;
  // As 7 is odd, any 256 steps in a row pass through every byte value once, so the 1000 bytes
  // contain them all. The length is 3 * 333 + 1, which ends the base64 in a padded group.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  // The integers include both signed limits and 2^63, the first value of the unsigned kind,
  // because equality also compares the kind. The last text holds CDATA delimiters, which must come
  // back as plain characters.
  const Value value = Dictionary{
      {"ints", Array{0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}},
      {"reals", Array{0.1, -1e-300, 123456789.125, std::numeric_limits<double>::max()}},
      {"text", Array{"", " lead and trail ", "tab\there", "\u00e9\u2713\U0001F600", "]]> <![CDATA["}},
      {"bytes", bytes},
      {"nested", Dictionary{{"a", Dictionary{{"b", Array{Array{}, Dictionary{}}}}}}},
  };
  // The indent is white space between elements, so changing it must not alter what is read, not
  // even for the string with spaces of its own at both ends.
  for (const std::string indent : {"\t", "    ", ""}) {
    const std::string xml = write(value, {.indent = indent});
    auto back = platform::plist::read({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, value);
  }
}

}  // namespace
