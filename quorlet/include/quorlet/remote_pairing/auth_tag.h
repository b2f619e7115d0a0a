// The keyed tag that remote-pairing services announce in their TXT records ("authTag"), so that a peer holding
// the identity-resolving key recognises them without connecting.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorlet::remote_pairing {

// The low 48 bits, big-endian, of SipHash-2-4 of the identifier under the 16-byte key.
std::array<std::uint8_t, 6> auth_tag(std::span<const std::uint8_t, 16> key, std::string_view identifier);
// False for text that is not canonical standard base64, a key that is not 16 bytes or a tag that is not 6.
bool verify_auth_tag(std::span<const std::uint8_t> key, std::string_view identifier, std::string_view tag);

}  // namespace quorlet::remote_pairing
