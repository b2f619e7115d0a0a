// The readable property-list text of the log and the XML bytes sent to the multiplexer.
#include "quorlet/plist_text.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "platform/log/bounded_text.h"
#include "platform/plist/date.h"
#include "platform/plist/reader.h"
#include "support/subprocess.h"

namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;

Dictionary device_list() {
  return Dictionary{
      {"DeviceList",
       Array{Dictionary{
           {"DeviceID", 3},
           {"Properties", Dictionary{{"ConnectionType", "Network"},
                                     {"NetworkAddress", Data{0x02, 0x00, 0xF2, 0x7E, 0xC0, 0xA8, 0x01, 0x05}}}}}}}};
}

const std::string kWorkedExample =
    "{\n"
    "DeviceList: [\n"
    "    {\n"
    "      DeviceID: 3,\n"
    "      Properties: {\n"
    "        ConnectionType: \"Network\",\n"
    "        NetworkAddress: Data(02 00 F2 7E C0 A8 01 05 Len: 8)\n"
    "      }\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(PlistText, DictionaryMatchesTheWorkedExample) {
  EXPECT_EQ(quorlet::pretty_print_dictionary(device_list()), kWorkedExample);
}

TEST(PlistText, ValueFormDiffersOnlyInTheSecondLinesBlanks) {
  std::string expected = kWorkedExample;
  expected.insert(2, "  ");
  EXPECT_EQ(quorlet::pretty_print_plist(device_list()), expected);
}

Data counting(std::size_t n) {
  Data data;
  for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(i + 0xF0));
  return data;
}

TEST(PlistText, PrintsEachKind) {
  struct Case {
    Value value;
    unsigned indent;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Array{}, 0, "[\n\n]"},
      {Array{}, 3, "[\n\n   ]"},
      {Dictionary{}, 0, "{\n\n}"},
      {Dictionary{}, 4, "{\n\n    }"},
      {Array{Array{1, 2}, 3}, 0, "[\n  [\n    1,\n    2\n  ],\n  3\n]"},
      {Dictionary{{"a", Array{true}}, {"b", false}}, 2, "{\n    a: [\n      true\n    ],\n    b: false\n  }"},
      {Data{}, 0, "Data( Len: 0)"},
      {counting(20), 0, "Data(F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF 00 01 02 03 Len: 20)"},
      {counting(21), 0, "Data(F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF 00 01 02 03... Len: 21)"},
      {Data(100000, 0xAB), 0, "Data(AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB... Len: 100000)"},
      {"say \"hi\"\nnext line", 0, "\"say \"hi\"\nnext line\""},
      {"", 0, "\"\""},
      {platform::plist::Uid{0}, 0, "Uid(?)"},
      {platform::plist::Uid{12345}, 0, "Uid(?)"},
      {true, 0, "true"},
      {-42, 0, "-42"},
      {std::numeric_limits<std::int64_t>::min(), 0, "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), 0, "18446744073709551615"},
      {*platform::plist::parse_date("2024-05-01T12:00:00Z"), 0, "Date(2024-05-01T12:00:00Z)"},
      {platform::plist::Date{0.75}, 0, "Date(2001-01-01T00:00:00Z)"},
      {platform::plist::Date{1e300}, 0, "Date(1" + std::string(300, '0') + " s from 2001-01-01T00:00:00Z)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorlet::pretty_print_indented(c.value, c.indent), c.text) << c.text;
}

TEST(PlistText, RealsAreShortestDecimalsWithoutExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {0.0, "0"},
      {100.0, "100"},
      {12.5e-3, "0.0125"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(quorlet::pretty_print_plist(number), text);
  const std::string smallest = quorlet::pretty_print_plist(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
  EXPECT_EQ(quorlet::pretty_print_plist(std::numeric_limits<double>::max()),
            "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(quorlet::pretty_print_plist(-1e300), "-1" + std::string(300, '0'));
  EXPECT_EQ(quorlet::pretty_print_plist(1.5e-300), "0." + std::string(299, '0') + "15");
}

// Python's shortest repr, normalised and printed in fixed notation, is an independent statement of the same rule.
TEST(PlistText, RealsAgreeWithPythonsShortestRepr) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  std::mt19937_64 random(20240501);
  std::vector<double> numbers;
  while (numbers.size() < 3000) {
    // Random bit patterns cover every exponent; uniform numbers cover the everyday range.
    const double bits = std::bit_cast<double>(random());
    if (std::isfinite(bits)) numbers.push_back(bits);
    numbers.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(random));
  }
  std::string dir = (std::filesystem::temp_directory_path() / "plist-text-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::filesystem::path input = std::filesystem::path(dir) / "numbers.txt";
  {
    std::ofstream out(input);
    for (double number : numbers) out << std::bit_cast<std::uint64_t>(number) << "\n";
  }
  const auto python = testsupport::run({"/usr/bin/python3", "-c",
                                        "import decimal, struct, sys\n"
                                        "for line in open(sys.argv[1]):\n"
                                        "    x = struct.unpack('<d', struct.pack('<Q', int(line)))[0]\n"
                                        "    print('{:f}'.format(decimal.Decimal(repr(x)).normalize()))\n",
                                        input.string()});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(python.status, 0) << python.output;
  std::istringstream expected(python.output);
  std::size_t mismatches = 0;
  for (double number : numbers) {
    std::string line;
    std::getline(expected, line);
    if (quorlet::pretty_print_plist(number) != line && ++mismatches <= 5)
      ADD_FAILURE() << quorlet::pretty_print_plist(number) << " != " << line;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(PlistText, DictionaryFormOfAnEmptyDictionary) {
  EXPECT_EQ(quorlet::pretty_print_dictionary(Dictionary{}), "{\n\n}");
  EXPECT_EQ(quorlet::pretty_print_dictionary(Dictionary{{"a", 1}, {"b", "x"}}), "{\na: 1,\nb: \"x\"\n}");
}

// A device's reply may hold tens of megabytes; its readable text keeps to the bound of a log message, as the start
// of the text the whole value would give, and is built without walking the rest.
TEST(PlistText, AValueOfMegabytesIsCutAtTheMessageBound) {
  constexpr std::size_t kMax = platform::log::kMaxMessageBytes;
  const std::string kNote = "... (cut at " + std::to_string(kMax) + " bytes)";
  const auto apps = [](int count) {
    Array list;
    for (int i = 0; i < count; ++i) list.push_back(Dictionary{{"CFBundleIdentifier", "com.example.app"}, {"n", i}});
    return Value(Dictionary{{"Apps", list}});
  };
  Value deep = Array{};
  for (std::size_t depth = 0; depth < platform::plist::kMaxDepth; ++depth) deep = Array{Dictionary{{"k", deep}}};
  // The second string is cut inside its second character.
  const std::string wide = "\u20ac\u20ac\u20ac";
  const Value near_end = Array{Value(std::string(kMax - 15, 'y')), Value(wide)};
  const std::string small_apps = quorlet::pretty_print_plist(apps(500));
  ASSERT_LT(small_apps.size(), kMax);
  struct Case {
    Value value;
    std::string start;  // of the kept text
    std::string end;
  };
  const Case cases[] = {
      {Value(std::string(16 << 20, 'x')), "\"" + std::string(kMax - 1, 'x'), "x"},
      {apps(5000), small_apps.substr(0, small_apps.size() - 6), ""},
      {deep, "[\n  {\n    k: [\n      {\n        k: [\n", ""},
      {near_end, "[\n  \"yyy", "\",\n  \"\u20ac"},
  };
  for (const auto& [value, start, end] : cases) {
    const std::string text = quorlet::pretty_print_plist(value);
    ASSERT_TRUE(text.ends_with(kNote)) << start.substr(0, 20);
    const std::string kept = text.substr(0, text.size() - kNote.size());
    EXPECT_LE(kept.size(), kMax);
    EXPECT_GE(kept.size() + 3, kMax);
    EXPECT_TRUE(kept.starts_with(start)) << start.substr(0, 20);
    EXPECT_TRUE(kept.ends_with(end)) << kept.substr(kept.size() - 20);
  }
  EXPECT_TRUE(quorlet::pretty_print_dictionary(*apps(5000).as_dict()).ends_with(kNote));
  // Just within the bound nothing is cut.
  EXPECT_EQ(quorlet::pretty_print_plist(Value(std::string(kMax - 2, 'z'))), "\"" + std::string(kMax - 2, 'z') + "\"");
}

// Keys that hold secrets show "<redacted>" in place of their values, at any depth, inside arrays too; the rest of
// the text is as without them.
TEST(PlistText, HiddenKeysShowRedacted) {
  const auto hidden = [](std::string_view key) { return key == "Key"; };
  const Dictionary record{{"Key", Data{0xAB, 0xCD}}, {"Name", "n"}};
  const Dictionary message{{"Key", Dictionary{{"Inner", 1}}}, {"List", Array{record}}, {"Other", 2}};
  const std::string expected =
      "{\n"
      "Key: \"<redacted>\",\n"
      "List: [\n"
      "    {\n"
      "      Key: \"<redacted>\",\n"
      "      Name: \"n\"\n"
      "    }\n"
      "  ],\n"
      "Other: 2\n"
      "}";
  EXPECT_EQ(quorlet::pretty_print_dictionary(message, hidden), expected);
  EXPECT_EQ(quorlet::pretty_print_plist(Value(record), hidden), "{\n  Key: \"<redacted>\",\n  Name: \"n\"\n}");
  EXPECT_NE(quorlet::pretty_print_dictionary(message).find("AB CD"), std::string::npos);
}

TEST(PlistXmlBytes, SameValueSameBytesInTheTabIndentedDocument) {
  const Value request = Dictionary{{"MessageType", "Listen"},
                                   {"ClientVersionString", "tallowick"},
                                   {"ProgName", "tallowick"},
                                   {"kLibUSBMuxVersion", 3}};
  auto first = quorlet::plist_to_xml_bytes(request);
  auto second = quorlet::plist_to_xml_bytes(request);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  const std::string text(first->begin(), first->end());
  EXPECT_EQ(
      text,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>MessageType</key>\n"
      "\t<string>Listen</string>\n"
      "\t<key>ClientVersionString</key>\n"
      "\t<string>tallowick</string>\n"
      "\t<key>ProgName</key>\n"
      "\t<string>tallowick</string>\n"
      "\t<key>kLibUSBMuxVersion</key>\n"
      "\t<integer>3</integer>\n"
      "</dict>\n"
      "</plist>\n");
  auto back = platform::plist::read(*first);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, request);
}

TEST(PlistXmlBytes, FailsForAUidAnywhereInside) {
  EXPECT_FALSE(quorlet::plist_to_xml_bytes(Dictionary{{"a", Array{1, platform::plist::Uid{7}}}}));
  EXPECT_FALSE(quorlet::plist_to_xml_bytes(platform::plist::Uid{7}));
}

}  // namespace
