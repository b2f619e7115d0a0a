// The TXT-record tag of remote pairing: the SipHash "authTag" of the pairable-host advertisement.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "platform/plist/base64.h"
#include "quorlet/remote_pairing/auth_tag.h"
#include "quorlet/remote_pairing/host_info.h"

namespace {

using quorlet::remote_pairing::auth_tag;
using quorlet::remote_pairing::verify_auth_tag;

// Computes the remote pairing tag for a fixed key and identifier, then checks its text and what
// verification refuses. Making a tag takes a span of exactly 16 bytes, while verification accepts
// a key and a text of other lengths and has to refuse them itself. The last test follows the tag
// through the TXT properties of a host, which uses its own key.
const std::vector<std::uint8_t> kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::string kIdentifier = "5df41881-3aed-3515-88a7-2f4a814cf09e";

std::string tag_text(const std::vector<std::uint8_t>& key, const std::string& identifier) {
  // The span's length is not compared with the vector's, so a key passed here must hold at least
  // 16 bytes.
  const auto tag = auth_tag(std::span<const std::uint8_t, 16>(key.data(), 16), identifier);
  return platform::plist::base64_encode(tag);
}

TEST(AuthTag, IsSixBytesOfSipHashAsEightBase64Characters) {
  const std::string text = tag_text(kKey, kIdentifier);
  // Six bytes are 48 bits, which fill eight characters of 6 bits exactly, so no padding appears.
  EXPECT_EQ(text.size(), 8u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_TRUE(verify_auth_tag(kKey, kIdentifier, text));
  EXPECT_FALSE(verify_auth_tag(kKey, kIdentifier + "x", text));
}

// The same value is checked on devsim's side (devsim/tests/test_wifi.py), so the advertisement it makes verifies here.
TEST(AuthTag, MatchesTheSharedVector) {
  EXPECT_EQ(tag_text(kKey, kIdentifier), "vLQmGryN");
  EXPECT_TRUE(verify_auth_tag(kKey, kIdentifier, "vLQmGryN"));
}

TEST(AuthTag, VerificationRefusesOtherShapes) {
  const std::string text = tag_text(kKey, kIdentifier);
  auto longer = kKey;
  // The first 16 bytes still equal the right key, so this case fails if a long key is cut instead
  // of refused.
  longer.push_back(16);
  // Five bytes also encode to eight characters, "AQEBAQE=", so the text's length can't stand in
  // for the decoded size.
  const struct {
    const char* name;
    std::vector<std::uint8_t> key;
    std::string tag;
  } cases[] = {
      {"15-byte key", std::vector<std::uint8_t>(kKey.begin(), kKey.end() - 1), text},
      {"17-byte key", longer, text},
      {"5 bytes", kKey, platform::plist::base64_encode(std::vector<std::uint8_t>(5, 1))},
      {"9 bytes", kKey, platform::plist::base64_encode(std::vector<std::uint8_t>(9, 1))},
      {"leading blank", kKey, " " + text},
      {"trailing blank", kKey, text + " "},
      {"not base64", kKey, "!!!!!!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_auth_tag(c.key, kIdentifier, c.tag));
  }
}

TEST(HostInfo, TxtPropertiesAnnounceTheHostWithItsAuthTag) {
  const auto host = quorlet::remote_pairing::HostInfo::make("tallowick-0a1b2c", "Mac17,7");
  const auto txt = host.txt_properties(kIdentifier);
  // The expected tag is copied from the result because it depends on the host's key. The
  // comparison fixes the order and the other values; the verification after it checks the tag.
  const std::vector<std::pair<std::string, std::string>> want = {{"name", "tallowick-0a1b2c"},
                                                                 {"identifier", kIdentifier},
                                                                 {"authTag", txt[2].second},
                                                                 {"model", "Mac17,7"},
                                                                 {"flags", "1"},
                                                                 {"ver", "26"},
                                                                 {"minVer", "17"}};
  EXPECT_EQ(txt, want);
  EXPECT_TRUE(verify_auth_tag(host.alt_irk, kIdentifier, txt[2].second));
  EXPECT_FALSE(verify_auth_tag(host.alt_irk, "other", txt[2].second));
}

}  // namespace
