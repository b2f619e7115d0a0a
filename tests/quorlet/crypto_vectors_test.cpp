// Published test vectors through the device library's cryptographic wrappers: RFC 8439 (ChaCha20-Poly1305),
// RFC 7748 (X25519), RFC 8032 (Ed25519), RFC 5869 (HKDF); HKDF-SHA512, which RFC 5869 has no vectors for, is
// checked against python3-cryptography.
#include "quorlet/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace {

using namespace quorlet::crypto;

// Turns pairs of hex digits into bytes, so "01ff" gives 0x01, 0xff and an empty string gives no
// bytes. The bound i + 1 < size leaves out an unpaired last character, which lets the output of a
// command that ends in a newline be passed straight in: 64 digits and a newline still give 32
// bytes. A pair that does not start as a number makes std::stoi throw, which fails the test.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Consecutive byte values, wrapping modulo 256 after 0xff. range(0xb0, 80) ends exactly at 0xff,
// since 0xb0 + 79 = 255, so the vectors below never wrap.
Bytes range(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A key is 32 bytes, so callers pass 64 hex digits.
Key32 key_of(std::string_view h) { return Key32(hex(h)); }

// Copies a fixed-size array into Bytes, so that results of any size N compare with the output of
// hex() under one type.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(Rfc8439, ChaCha20Poly1305AeadVector) {
  const Bytes plaintext = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const Key32 key(range(0x80, 32));
  const Nonce nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes expected = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(chacha20_poly1305_seal(key, nonce, plaintext, aad), expected);
  // Opening takes the sealed form whole, with the 16-byte tag still behind the ciphertext, and
  // must be given the same associated data as the sealing.
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, expected, aad), plaintext);

  Bytes damaged = expected;
  // The tag comes last, so this changes one bit of it (0x91 becomes 0x90) and leaves the
  // ciphertext intact.
  damaged.back() ^= 1;
  const struct {
    const char* name;
    Bytes sealed;
    Bytes aad;
  } refused[] = {{"tag", damaged, aad}, {"aad", expected, {}}, {"shorter than a tag", Bytes(15, 0), aad}};
  // The first two rows spoil one input each and keep the other valid, so a refusal can be put down
  // to that input. The third is 15 bytes, one less than a tag, so there is no ciphertext length to
  // work out from it.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(chacha20_poly1305_open(key, nonce, c.sealed, c.aad).has_value());
  }
}

// The scalars are given raw: the first begins with a5, whose low three bits are not clear, so the
// results match only if the wrapper clamps them. The second u ends in 93, with its top bit set,
// which X25519 has to ignore.
TEST(Rfc7748, X25519Vectors) {
  const struct {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's secret with Bob's public key, and Bob's with Alice's.
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    auto shared = x25519(key_of(c.scalar), hex(c.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(Bytes(shared->array().begin(), shared->array().end()), hex(c.out));
  }
  // Deriving a public key is the same multiplication with the fixed base point. The value expected
  // here is the u of the last row above, which ties the two functions together.
  EXPECT_EQ(bytes_of(x25519_public_key(key_of("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"))),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

// A clamped scalar is a multiple of 8, so it takes a point of small order to zero whatever the
// secret is. Such a result would be known to everybody, so x25519 must return no value instead of
// a key.
TEST(Rfc7748, LowOrderPeerKeysGiveNoSharedSecret) {
  const Key32 secret = key_of("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(point);
    EXPECT_FALSE(x25519(secret, hex(point)).has_value());
  }
  // The peer's key arrives as plain bytes, so its length is only known at run time: 31 bytes must
  // also give no value.
  EXPECT_FALSE(x25519(secret, Bytes(31, 9)).has_value());
}

TEST(Rfc8032, Ed25519Vectors) {
  const struct {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "e"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const Key32 seed = key_of(c.seed);
    EXPECT_EQ(bytes_of(ed25519_public_key(seed)), hex(c.public_key));
    // Ed25519 signing is deterministic, with no random nonce, so the signature can be compared
    // byte for byte.
    EXPECT_EQ(bytes_of(ed25519_sign(seed, hex(c.message))), hex(c.signature));
    EXPECT_TRUE(ed25519_verify(hex(c.public_key), hex(c.message), hex(c.signature)));
    Bytes damaged = hex(c.signature);
    // Byte 10 lies in the first half of the 64-byte signature, the encoded point R.
    damaged[10] ^= 0x40;
    EXPECT_FALSE(ed25519_verify(hex(c.public_key), hex(c.message), damaged));
    EXPECT_FALSE(ed25519_verify(hex(c.public_key), text("other"), hex(c.signature)));
  }
  // Wrong lengths are refused, one at a time: first a 31-byte key beside a signature of full
  // length, then a valid key beside a 63-byte signature.
  EXPECT_FALSE(ed25519_verify(Bytes(31, 1), {}, Bytes(64, 0)));
  EXPECT_FALSE(ed25519_verify(hex(cases[0].public_key), {}, Bytes(63, 0)));
}

// The lengths exercise the expand step beyond one 32-byte block: 42 bytes take two blocks, the
// second cut to 10, and 82 take three, the last cut to 18. The 80-byte salt is longer than
// SHA-256's 64-byte block, so HMAC has to hash it first.
TEST(Rfc5869, HkdfSha256Vectors) {
  const struct {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"basic", Bytes(22, 0x0b), range(0x00, 13), range(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs", range(0x00, 80), range(0x60, 80), range(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"zero-length salt and info",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The salt goes before the input key material here, the reverse of the struct's order. Both
    // are Bytes, so a swap would still compile and only show as a wrong result.
    EXPECT_EQ(hkdf(Hash::Sha256, c.salt, c.ikm, c.info, c.length), hex(c.okm));
  }
}

TEST(Hkdf, Sha512AgreesWithPythonCryptography) {
  const struct {
    const char* salt;
    const char* ikm;
    const char* info;
  } cases[] = {{"", "00000000000000000000000000000000000000000000000000000000000000", "ClientEncrypt-main"},
               {"Pair-Verify-Encrypt-Salt", "0102030405", "Pair-Verify-Encrypt-Info"},
               {"Pair-Setup-Encrypt-Salt", "ff", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt);
    // The values travel as arguments, which spares quoting them inside the script. With -c,
    // sys.argv[0] is "-c" itself, so the salt is argv[1]. An empty salt becomes None, which HKDF
    // treats as a salt of zeros one hash long, the same meaning an empty salt has in the wrapper.
    const std::string script = std::string(
        "import sys\nfrom cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "salt = sys.argv[1].encode() or None\n"
        "out = HKDF(algorithm=hashes.SHA512(), length=32, salt=salt, info=sys.argv[3].encode())"
        ".derive(bytes.fromhex(sys.argv[2]))\nprint(out.hex())\n");
    const auto done = testsupport::run({"/usr/bin/python3", "-c", script, c.salt, c.ikm, c.info});
    ASSERT_EQ(done.status, 0) << done.output;
    // Salt and info are passed as text and the key material as hex, just as the script decodes
    // them, and 32 must stay equal to the script's length.
    EXPECT_EQ(hkdf(Hash::Sha512, text(c.salt), hex(c.ikm), text(c.info), 32), hex(done.output));
  }
}

TEST(Hmac, Rfc4231Sha256Vector) {
  EXPECT_EQ(hmac(Hash::Sha256, Bytes(20, 0x0b), text("Hi There")),
            hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
}

// Both buffers start as zeros, so a call that wrote nothing would leave them equal and fail. Two
// real 32-byte draws coincide with a chance of 2^-256, so the test does not fail at random.
TEST(RandomBytes, FillsTheBuffer) {
  std::array<std::uint8_t, 32> first{}, second{};
  random_bytes(first);
  random_bytes(second);
  EXPECT_NE(first, second);
}

}  // namespace
