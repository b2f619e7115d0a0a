// The base64 and date codecs under the property-list forms.
#include <gtest/gtest.h>

#include "platform/plist/base64.h"
#include "platform/plist/date.h"

namespace {

platform::plist::Data bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PlistBase64, MatchesTheStandardVectors) {
  // The lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two padding
  // characters, two give one, and none gives no padding.
  const std::vector<std::pair<std::string_view, std::string_view>> vectors = {{"", ""},
                                                                              {"f", "Zg=="},
                                                                              {"fo", "Zm8="},
                                                                              {"foo", "Zm9v"},
                                                                              {"foob", "Zm9vYg=="},
                                                                              {"fooba", "Zm9vYmE="},
                                                                              {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(platform::plist::base64_encode(bytes(plain)), encoded);
    EXPECT_EQ(platform::plist::base64_decode(encoded), bytes(plain));
  }
  // The bits regroup as 62, 63, 62, 63, so this covers the last two characters of the alphabet,
  // which the vectors above do not contain.
  EXPECT_EQ(platform::plist::base64_encode(platform::plist::Data{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(PlistBase64, DecodesWhiteSpaceAndMissingPaddingButNothingElse) {
  EXPECT_EQ(platform::plist::base64_decode(" Zm9v\n\tYmE=\r\n"), bytes("fooba"));
  EXPECT_EQ(platform::plist::base64_decode("Zm9vYmE"), bytes("fooba"));
  EXPECT_EQ(platform::plist::base64_decode("Zg"), bytes("f"));
  // Padding must be complete or absent: "Zg" passes, "Zg=" does not. A lone "Z" carries six bits,
  // too few for a byte, and the vertical tab is not among the white space skipped.
  for (std::string_view bad : {"Z", "Zg=", "Zg===", "Zm9v=", "=Zm9v", "Zg==Zg==", "Zm-v", "Zm9v\v"})
    EXPECT_EQ(platform::plist::base64_decode(bad), std::nullopt) << bad;
}

TEST(PlistBase64, CanonicalDecodingTakesOnlyWhatEncodingGives) {
  EXPECT_EQ(platform::plist::base64_decode_canonical("AAECAw=="), (platform::plist::Data{0, 1, 2, 3}));
  EXPECT_EQ(platform::plist::base64_decode_canonical(""), platform::plist::Data{});
  // The third and fourth groups of cases differ from valid text only in layout, but "Zh==" and
  // "Zm9=" have nonzero bits left over after the last byte: h is 33 = 100001, and its low four
  // bits belong to no byte.
  for (std::string_view bad : {"AAECAw", "AAECAx==", "AAEC Aw==", "AAECAw==\n", "Zh==", "Zm9=", "Zg="})
    EXPECT_EQ(platform::plist::base64_decode_canonical(bad), std::nullopt) << bad;
}

TEST(PlistDate, ConvertsKnownInstants) {
  // Seconds count from the start of 2001. The time from 1970 is 31 years with 8 leap days, 11323
  // days of 86400 seconds, hence -978307200.
  const std::vector<std::pair<std::string_view, double>> cases = {
      {"2001-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00Z", -978307200},
      {"2024-05-01T12:00:00Z", 736257600},
      {"2000-02-29T23:59:59Z", -26438401},
      {"2100-03-01T00:00:00Z", 3129235200},
      {"0001-01-01T00:00:00Z", -63113904000},
      {"9999-12-31T23:59:59Z", 252423993599},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(platform::plist::parse_date(text), platform::plist::Date{seconds}) << text;
    EXPECT_EQ(platform::plist::format_date(platform::plist::Date{seconds}), text);
  }
}

TEST(PlistDate, RefusesInvalidCalendarTimesAndForms) {
  for (std::string_view bad :
       {"1900-02-29T00:00:00Z", "2023-13-01T00:00:00Z", "2023-04-31T00:00:00Z", "2023-01-01T24:00:00Z",
        "2023-01-01T00:60:00Z", "2023-01-01T00:00:60Z", "0000-12-31T00:00:00Z", "2023-01-01T00:00:00",
        "2023-01-01T00:00:00+00:00", "2023-1-01T00:00:00Z", "2023-01-01t00:00:00Z", "+023-01-01T00:00:00Z"})
    EXPECT_EQ(platform::plist::parse_date(bad), std::nullopt) << bad;
  // Such instants have no four-digit year, so the result must be empty.
  EXPECT_EQ(platform::plist::format_date(platform::plist::Date{1e300}), std::nullopt);
  EXPECT_EQ(platform::plist::format_date(platform::plist::Date{-1e300}), std::nullopt);
}

}  // namespace
