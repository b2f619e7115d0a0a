// Identity tags: short keyed tags in multicast-DNS TXT records by which a device shows that it holds a given
// lockdown pairing without a connection being made.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlet::mdns {

using IdentityTag = std::array<std::uint8_t, 8>;

// HKDF-SHA512 (zero salt, no info) of the key to 32 bytes, then the first 8 bytes of HMAC-SHA256 of the identifier.
IdentityTag identity_tag(std::span<const std::uint8_t> key, std::string_view identifier);

// A TXT value as a tag: standard base64 with its padding, ASCII blanks allowed around it, exactly 8 bytes.
std::optional<IdentityTag> decode_tag_value(std::string_view text);

// Whether any candidate value is the identity tag of key and identifier.
bool matches_identity_tag(std::span<const std::uint8_t> key, std::string_view identifier,
                          const std::vector<std::string>& candidates);

}  // namespace quorlet::mdns
