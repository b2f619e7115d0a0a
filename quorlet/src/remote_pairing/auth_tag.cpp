#include "quorlet/remote_pairing/auth_tag.h"

#include <openssl/crypto.h>

#include "platform/bytes/byte_writer.h"
#include "platform/core/siphash.h"
#include "platform/plist/base64.h"

namespace quorlet::remote_pairing {

std::array<std::uint8_t, 6> auth_tag(std::span<const std::uint8_t, 16> key, std::string_view identifier) {
  const std::uint64_t h =
      platform::core::siphash24(key, {reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()});
  // The low six bytes of the hash, most significant first.
  std::array<std::uint8_t, 8> whole{};
  platform::bytes::store_be<std::uint64_t>(whole, 0, h);
  std::array<std::uint8_t, 6> tag{};
  std::copy(whole.begin() + 2, whole.end(), tag.begin());
  return tag;
}

bool verify_auth_tag(std::span<const std::uint8_t> key, std::string_view identifier, std::string_view tag) {
  const auto decoded = platform::plist::base64_decode_canonical(tag);
  if (!decoded || key.size() != 16 || decoded->size() != 6) return false;
  const auto expected = auth_tag(key.first<16>(), identifier);
  return CRYPTO_memcmp(expected.data(), decoded->data(), expected.size()) == 0;
}

}  // namespace quorlet::remote_pairing
