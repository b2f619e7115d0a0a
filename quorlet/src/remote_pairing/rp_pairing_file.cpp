/*
 * Holds this computer's pairing identity: an identifier derived from a name, an Ed25519 key pair
 * and, once paired, the peer's data. generate() creates it, regenerate_keys() renews the keys
 * under the same identifier, and to_plist() writes the stored form by way of to_dictionary().
 */
#include "quorlet/remote_pairing/rp_pairing_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <stdexcept>

#include "quorlet/crypto.h"
#include "quorlet/openssl_handles.h"
#include "quorlet/plist_text.h"

namespace quorlet::remote_pairing {

namespace {

platform::plist::Data to_data(const auto& bytes) { return platform::plist::Data(bytes.begin(), bytes.end()); }

}  // namespace

// The same name always gives the same identifier. The namespace bytes must be hashed before the
// name, or the result is not a version 3 UUID.
std::string uuid_v3_dns(std::string_view name) {
  static constexpr std::array<std::uint8_t, 16> kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, openssl::Deleter<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), kDnsNamespace.data(), kDnsNamespace.size()) != 1 ||
      EVP_DigestUpdate(context.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 16) {
    throw std::logic_error("MD5 failed: " + openssl::take_error_text());
  }
  // Version and variant bits overwrite part of the hash: 0xab in byte 6 becomes 0x3b, and 0xff in
  // byte 8 becomes 0xbf.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x30);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  // Thirty-six characters and the closing null.
  char text[37];
  uuid_unparse_lower(digest.data(), text);
  return text;
}

RpPairingFile RpPairingFile::generate(std::string_view name) {
  crypto::Key32 seed;
  crypto::random_bytes({seed.data(), seed.size()});
  return RpPairingFile(uuid_v3_dns(name), seed.array(), crypto::ed25519_public_key(seed));
}

// The stored peer belongs to the old keys, so it is dropped with them and the file counts as
// unpaired until set_paired_device() is called.
void RpPairingFile::regenerate_keys() {
  crypto::Key32 seed;
  crypto::random_bytes({seed.data(), seed.size()});
  OPENSSL_cleanse(private_key_.data(), private_key_.size());
  private_key_ = seed.array();
  public_key_ = crypto::ed25519_public_key(seed);
  alt_irk_.reset();
  paired_device_.reset();
}

RpPairingFile::~RpPairingFile() { OPENSSL_cleanse(private_key_.data(), private_key_.size()); }

platform::plist::Dictionary RpPairingFile::to_dictionary() const {
  platform::plist::Dictionary dictionary;
  dictionary.insert("public_key", to_data(public_key_));
  dictionary.insert("private_key", to_data(private_key_));
  dictionary.insert("identifier", identifier_);
  // The key is left out, not written empty, while no peer is stored.
  if (alt_irk_) dictionary.insert("alt_irk", to_data(*alt_irk_));
  return dictionary;
}

std::vector<std::uint8_t> RpPairingFile::to_plist() const {
  auto bytes = plist_to_xml_bytes(platform::plist::Value(to_dictionary()));
  // Data and strings always serialise; a failure here is a broken writer.
  if (!bytes) throw std::logic_error("remote pairing file did not serialise");
  return std::move(*bytes);
}

}  // namespace quorlet::remote_pairing
