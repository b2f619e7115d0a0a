// Which "_remotepairing._tcp" advertisement the Wi-Fi route takes for a file, as a table of resolved services.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/wireless/route.h"

namespace {

using platform::mdns::ResolvedService;
using platform::mdns::TxtProperty;
using tallowick::backend::wireless::paired_device_matches;

// The published authTag vector: key 00..0f, this identifier.
constexpr const char* kIdentifier = "5df41881-3aed-3515-88a7-2f4a814cf09e";
// Belongs to kIdentifier under the sixteen-byte key below. A change to either calls for a new tag,
// or the matching rows fail.
constexpr const char* kTag = "vLQmGryN";

// Bytes count up from zero, so key(15) is the right key without its last byte and key(17) is the
// right key with a 16 added. Those rows therefore differ from a match in length alone.
std::vector<std::uint8_t> key(std::size_t size = 16) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// No value makes a property that is a bare name, which is distinct from one whose value is empty.
TxtProperty txt(std::string name, std::optional<std::string> value) {
  if (!value) return {std::move(name), std::nullopt};
  return {std::move(name), std::vector<std::uint8_t>(value->begin(), value->end())};
}

// Name, port and address are the same for each row, leaving the properties and the file's key to
// decide the result.
ResolvedService service(std::vector<TxtProperty> properties) {
  ResolvedService s{"Phone._remotepairing._tcp.local.", 49152, {}, std::move(properties)};
  s.addresses.push_back({asio::ip::make_address("10.0.0.2"), 2});
  return s;
}

TEST(WirelessMatch, TheTagMustBeThatOfTheServicesOwnIdentifierUnderTheFilesKey) {
  struct Case {
    const char* what;
    std::vector<TxtProperty> txt;
    std::vector<std::uint8_t> key;
    bool taken;
  };
  // The first three rows show that letter case, order and extra properties don't matter. The
  // others each spoil the identifier, the tag or the key and must be turned down.
  const std::vector<Case> cases{
      {"identifier and its tag", {txt("identifier", kIdentifier), txt("authTag", kTag)}, key(), true},
      {"keys in other letters", {txt("IDENTIFIER", kIdentifier), txt("AuthTag", kTag)}, key(), true},
      {"among other properties",
       {txt("flags", "0"), txt("authTag", kTag), txt("identifier", kIdentifier)},
       key(),
       true},
      {"tag of another identifier", {txt("identifier", "someone-else"), txt("authTag", kTag)}, key(), false},
      {"no authTag", {txt("identifier", kIdentifier)}, key(), false},
      {"no identifier", {txt("authTag", kTag)}, key(), false},
      {"bare authTag", {txt("identifier", kIdentifier), txt("authTag", std::nullopt)}, key(), false},
      {"tag not base64", {txt("identifier", kIdentifier), txt("authTag", "vLQm*ryN")}, key(), false},
      {"tag one byte short", {txt("identifier", kIdentifier), txt("authTag", "vLQmGg==")}, key(), false},
      {"file key of 15 bytes", {txt("identifier", kIdentifier), txt("authTag", kTag)}, key(15), false},
      {"file key of 17 bytes", {txt("identifier", kIdentifier), txt("authTag", kTag)}, key(17), false},
      {"another file key",
       {txt("identifier", kIdentifier), txt("authTag", kTag)},
       std::vector<std::uint8_t>(16, 7),
       false},
  };
  // A non-fatal check lets the remaining rows run after a mismatch, and the row's text says which
  // one failed.
  for (const auto& c : cases) EXPECT_EQ(paired_device_matches(service(c.txt), c.key), c.taken) << c.what;
}

}  // namespace
