#include "quorlet/remote_pairing/auth_tag.h"

#include <openssl/crypto.h>

#include "platform/plist/base64.h"
#include "quorlet/crypto.h"

namespace quorlet::remote_pairing {

std::array<std::uint8_t, 6> auth_tag(std::span<const std::uint8_t, 16> key, std::string_view identifier) {
  const std::uint64_t h =
      crypto::siphash24(key, {reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()});
  std::array<std::uint8_t, 6> tag{};
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(h >> (8 * (5 - i)));
  return tag;
}

bool verify_auth_tag(std::span<const std::uint8_t> key, std::string_view identifier, std::string_view tag) {
  const auto decoded = platform::plist::base64_decode_canonical(tag);
  if (!decoded || key.size() != 16 || decoded->size() != 6) return false;
  const auto expected = auth_tag(key.first<16>(), identifier);
  return CRYPTO_memcmp(expected.data(), decoded->data(), expected.size()) == 0;
}

}  // namespace quorlet::remote_pairing
