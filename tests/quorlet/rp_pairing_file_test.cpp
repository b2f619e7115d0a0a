/*
 * Pins down how a pairing file is made, exported and reset, and what HostInfo fills in by itself.
 * The identifier is worked out from the host name alone, while the key pair is drawn afresh, so
 * the tests compare two files of one name or one file before and after a change. Recording a
 * paired device adds to the file, and regenerating the keys takes that away again. The exported
 * plist is checked for its key order as well as its values.
 */
#include "quorlet/remote_pairing/rp_pairing_file.h"

#include <openssl/evp.h>

#include <set>

#include <gtest/gtest.h>

#include "platform/plist/reader.h"
#include "quorlet/remote_pairing/host_info.h"
#include "support/plist_keys.h"

namespace {

// A version 3 UUID is an MD5 hash of namespace and name, so fixed outputs can be compared. The
// third group starts with the version digit, as in 3ca4 and 3515.
TEST(UuidV3Dns, MatchesPublishedNameBasedUuids) {
  // Values of Python's uuid.uuid3(uuid.NAMESPACE_DNS, name).
  EXPECT_EQ(quorlet::remote_pairing::uuid_v3_dns("python.org"), "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  EXPECT_EQ(quorlet::remote_pairing::uuid_v3_dns("www.example.com"), "5df41881-3aed-3515-88a7-2f4a814cf09e");
}

TEST(RpPairingFile, SameNameGivesSameIdentifierAndFreshKeys) {
  auto first = quorlet::remote_pairing::RpPairingFile::generate("tallowick-a1b2c3");
  auto second = quorlet::remote_pairing::RpPairingFile::generate("tallowick-a1b2c3");
  EXPECT_EQ(first.identifier(), second.identifier());
  EXPECT_EQ(first.identifier(), quorlet::remote_pairing::uuid_v3_dns("tallowick-a1b2c3"));
  EXPECT_NE(first.public_key(), second.public_key());
  EXPECT_NE(first.private_key(), second.private_key());
  EXPECT_FALSE(first.alt_irk().has_value());
}

TEST(RpPairingFile, PublicKeyBelongsToThePrivateKey) {
  // Ed25519 private seeds and public keys are 32 raw bytes each, the length both calls below pass.
  auto file = quorlet::remote_pairing::RpPairingFile::generate("host");
  // Sign with the private seed and check with the public key: a mismatched pair fails.
  EVP_PKEY* signing = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, file.private_key().data(), 32);
  EVP_PKEY* verifying = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, file.public_key().data(), 32);
  ASSERT_NE(signing, nullptr);
  ASSERT_NE(verifying, nullptr);
  const unsigned char message[] = "pairing";
  unsigned char signature[64];
  // Goes in as the room in the buffer and comes back as the length written, which the verification
  // then uses.
  std::size_t signature_length = sizeof signature;
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the one-shot sign and
  // verify calls.
  ASSERT_EQ(EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, signing), 1);
  ASSERT_EQ(EVP_DigestSign(sign, signature, &signature_length, message, sizeof message), 1);
  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, nullptr, nullptr, verifying), 1);
  EXPECT_EQ(EVP_DigestVerify(verify, signature, signature_length, message, sizeof message), 1);
  EVP_MD_CTX_free(sign);
  EVP_MD_CTX_free(verify);
  EVP_PKEY_free(signing);
  EVP_PKEY_free(verifying);
}

TEST(RpPairingFile, ExportsItsKeysInOrderAndAltIrkOnlyWhenPresent) {
  auto file = quorlet::remote_pairing::RpPairingFile::generate("host");
  auto read = platform::plist::read(file.to_plist());
  ASSERT_TRUE(read.has_value());
  const auto* dictionary = read->as_dict();
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(testsupport::keys(*dictionary), (std::vector<std::string>{"public_key", "private_key", "identifier"}));
  EXPECT_EQ(*dictionary->find("public_key")->as_data(),
            platform::plist::Data(file.public_key().begin(), file.public_key().end()));
  EXPECT_EQ(*dictionary->find("identifier")->as_string(), file.identifier());

  // An alt_irk without a device record is enough to make the fourth key appear, after the other
  // three.
  file.set_paired_device(std::vector<std::uint8_t>(16, 0xab), std::nullopt);
  auto paired = file.to_dictionary();
  EXPECT_EQ(testsupport::keys(paired),
            (std::vector<std::string>{"public_key", "private_key", "identifier", "alt_irk"}));
}

TEST(RpPairingFile, RegenerateKeysKeepsTheIdentifierAndForgetsTheDevice) {
  auto file = quorlet::remote_pairing::RpPairingFile::generate("host");
  // A copy taken before the change, since regenerate_keys works in place.
  const auto before = file;
  // Both parts are set so that the checks below can tell clearing them from never having had them.
  file.set_paired_device(std::vector<std::uint8_t>(16, 1), quorlet::remote_pairing::PairedDevice{"device", {}});
  file.regenerate_keys();
  EXPECT_EQ(file.identifier(), before.identifier());
  EXPECT_NE(file.public_key(), before.public_key());
  EXPECT_NE(file.private_key(), before.private_key());
  EXPECT_FALSE(file.alt_irk().has_value());
  EXPECT_FALSE(file.paired_device().has_value());
  EXPECT_EQ(testsupport::keys(file.to_dictionary()),
            (std::vector<std::string>{"public_key", "private_key", "identifier"}));
}

TEST(HostInfo, MakeKeepsNameAndModelWithFreshKeyAndDefaults) {
  auto first = quorlet::remote_pairing::HostInfo::make("tallowick-0a1b2c", "Mac17,7");
  auto second = quorlet::remote_pairing::HostInfo::make("tallowick-0a1b2c", "Mac17,7");
  EXPECT_EQ(first.name, "tallowick-0a1b2c");
  EXPECT_EQ(first.model, "Mac17,7");
  EXPECT_TRUE(first.udid.empty());
  EXPECT_TRUE(first.identifier.empty());
  EXPECT_EQ(first.version, 26);
  EXPECT_NE(first.alt_irk, second.alt_irk);
  // The default name belongs to a HostInfo built without make, which takes its name from the
  // caller.
  EXPECT_EQ(quorlet::remote_pairing::HostInfo{}.name, "quorlet-rs");
}

}  // namespace
