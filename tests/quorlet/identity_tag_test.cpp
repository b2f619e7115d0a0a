// Identity tags against values computed with python3-cryptography's HKDF and HMAC.
#include <gtest/gtest.h>

#include "platform/plist/base64.h"
#include "quorlet/mdns/identity_tag.h"

namespace {

using namespace quorlet::mdns;

// Checks identity tags against fixed base64 values, then the strict decoding of a received tag
// text, then the search for a tag in a list of strings. The helper turns text into key bytes. The
// first key, identifier and tag come back in the later tests, so a change to that vector has to be
// made in all of them.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(IdentityTag, MatchesAnIndependentImplementation) {
  struct Case {
    std::string key, identifier, base64;
  };
  for (const auto& c :
       std::vector<Case>{{"5B3E7D2A-1C4F-4E8B-9A6D-0F2E1B3C4D5E", "device-identifier-1", "8ULpNCxIeJo="},
                         {"", "", "qWf9ZhRew0w="},
                         {"host", "", "U4qDw60SnWU="}}) {
    // An empty key and an empty identifier are valid input and still give a tag.
    const auto tag = identity_tag(bytes_of(c.key), c.identifier);
    EXPECT_EQ(platform::plist::base64_encode(tag), c.base64) << c.key;
  }
}

TEST(DecodeTagValue, AcceptsOnlyTheCanonicalEightByteForm) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Eight bytes are 64 bits, but eleven base64 characters carry 66, so the last two bits must be
  // zero: "o" is 40 (101000), while "p" is 41 (101001) and is refused.
  for (const auto& c : std::vector<Case>{{"8ULpNCxIeJo=", true},
                                         {" \t8ULpNCxIeJo=\r\n\f", true},
                                         {"8ULpNCxIeJo", false},       // padding left out
                                         {"8ULp NCxIeJo=", false},     // a blank inside
                                         {"8ULpNCxIeJp=", false},      // unused bits set
                                         {"8ULpNCxI", false},          // 6 bytes
                                         {"8ULpNCxIeJo8", false},      // 9 bytes
                                         {"8ULpNCxIeJo=AA==", false},  // 10 bytes
                                         {"", false},
                                         {"!ULpNCxIeJo=", false}}) {
    EXPECT_EQ(decode_tag_value(c.text).has_value(), c.accepted) << c.text;
  }
  EXPECT_EQ(platform::plist::base64_encode(*decode_tag_value(" 8ULpNCxIeJo= ")), "8ULpNCxIeJo=");
}

TEST(MatchesIdentityTag, FindsTheTagAmongOtherValues) {
  const auto key = bytes_of("5B3E7D2A-1C4F-4E8B-9A6D-0F2E1B3C4D5E");
  EXPECT_FALSE(matches_identity_tag(key, "device-identifier-1", {}));
  // Values that are no tag text, such as a name or a model, are passed over without ending the
  // search.
  EXPECT_TRUE(matches_identity_tag(key, "device-identifier-1", {"Living Room", "AppleTV6,2", "8ULpNCxIeJo="}));
  EXPECT_FALSE(matches_identity_tag(key, "device-identifier-2", {"8ULpNCxIeJo="}));
  EXPECT_FALSE(matches_identity_tag(bytes_of("other"), "device-identifier-1", {"8ULpNCxIeJo="}));
}

}  // namespace
