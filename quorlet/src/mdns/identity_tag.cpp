/*
 * Computes an 8-byte keyed tag for an identifier and checks whether a list of base64 texts
 * contains it. The key first goes through HKDF, and the derived key then drives an HMAC over the
 * identifier. Matching decodes each candidate strictly and compares raw bytes, so a malformed
 * candidate is passed over and does not end the search.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

#include "platform/plist/base64.h"
#include "quorlet/mdns/identity_tag.h"

namespace quorlet::mdns {

namespace {

// Returns the first N bytes of the MAC. A digest shorter than N throws, since the copy would
// otherwise include bytes HMAC never wrote.
template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* digest, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  // HMAC's key may be empty; OpenSSL wants a non-null pointer all the same.
  static const std::uint8_t kNoKey = 0;
  if (!HMAC(digest, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            mac.data(), &length) ||
      length < N)
    throw std::runtime_error("HMAC failed");
  std::array<std::uint8_t, N> out{};
  std::copy_n(mac.begin(), N, out.begin());
  return out;
}

// RFC 5869 with the zero salt and no info; 32 bytes need one expansion block.
std::array<std::uint8_t, 32> hkdf_sha512(std::span<const std::uint8_t> key) {
  const std::array<std::uint8_t, 64> zero_salt{};
  // Extract step: the salt is the HMAC key and the input key is the message. Swapping them would
  // change the tags.
  const auto pseudorandom_key = hmac<64>(EVP_sha512(), zero_salt, key);
  // With no info and no previous block, the expansion message is just the counter byte 1; 32 of
  // the 64 output bytes are kept.
  const std::array<std::uint8_t, 1> first_block{1};
  return hmac<32>(EVP_sha512(), pseudorandom_key, first_block);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

IdentityTag identity_tag(std::span<const std::uint8_t> key, std::string_view identifier) {
  const auto derived = hkdf_sha512(key);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(identifier.data());
  return hmac<8>(EVP_sha256(), derived, std::span(bytes, identifier.size()));
}

// Eight bytes encode to 12 characters, the last one "=", so the same text without its "=" yields
// nullopt.
std::optional<IdentityTag> decode_tag_value(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  auto bytes = platform::plist::base64_decode(text);
  // Only the canonical form counts: padding written, no blanks inside, unused bits zero.
  if (!bytes || bytes->size() != 8 || platform::plist::base64_encode(*bytes) != text) return std::nullopt;
  IdentityTag tag{};
  std::copy_n(bytes->begin(), tag.size(), tag.begin());
  return tag;
}

bool matches_identity_tag(std::span<const std::uint8_t> key, std::string_view identifier,
                          const std::vector<std::string>& candidates) {
  // Computed once for the whole list; a candidate that decodes to nullopt never equals it.
  const auto wanted = identity_tag(key, identifier);
  for (const auto& candidate : candidates)
    if (decode_tag_value(candidate) == wanted) return true;
  return false;
}

}  // namespace quorlet::mdns
