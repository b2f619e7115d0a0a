// The cryptographic primitives of remote pairing, over OpenSSL 3: random bytes, HKDF and HMAC,
// X25519, Ed25519, ChaCha20-Poly1305, and the SHA-2 digests and AES-CBC of the TLS-PSK records.
//
// A primitive that OpenSSL cannot run at all (missing algorithm, allocation failure) is a broken invariant and
// throws std::runtime_error; outcomes that peer input decides (a tag that does not verify, a signature that does
// not hold, an all-zero shared secret) are values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <openssl/crypto.h>

namespace quorlet::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Fixed-size key material that is overwritten with zeros when it is dropped or replaced.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  explicit Secret(ByteView bytes) {  // the first N bytes; shorter input leaves the rest zero
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i) bytes_[i] = bytes[i];
  }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), N); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  operator ByteView() const noexcept { return bytes_; }
  const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }

  friend bool operator==(const Secret& a, const Secret& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Key material of any length (a pre-shared key, a text that carries a key), overwritten with zeros when it is
// dropped or replaced. Move-only, so that no copy is left for nobody to wipe.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  operator ByteView() const noexcept { return bytes_; }

 private:
  Bytes bytes_;
};

using Key32 = Secret<32>;
using Nonce = std::array<std::uint8_t, 12>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Bytes from the system random source. A source that cannot deliver is fatal: std::runtime_error "Error: ...".
void random_bytes(std::span<std::uint8_t> out);

enum class Hash : std::uint8_t { Sha1, Sha256, Sha384, Sha512 };

Bytes digest(Hash hash, ByteView data);

// RFC 5869. An empty salt is the zero salt.
Bytes hkdf(Hash hash, ByteView salt, ByteView ikm, ByteView info, std::size_t length);
Key32 hkdf_key(Hash hash, ByteView salt, ByteView ikm, ByteView info);
Bytes hmac(Hash hash, ByteView key, ByteView data);

// RFC 7748.
PublicKey x25519_public_key(const Key32& secret);
// Nothing when the result is all zero (a low-order peer key) or the peer key is refused.
std::optional<Key32> x25519(const Key32& secret, ByteView peer_public);

// RFC 8032, from the 32-byte seed.
PublicKey ed25519_public_key(const Key32& seed);
Signature ed25519_sign(const Key32& seed, ByteView message);
// False also for a key that is not 32 bytes or a signature that is not 64.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// RFC 8439 AEAD: the ciphertext followed by the 16-byte tag. Sealing fails only inside OpenSSL.
std::optional<Bytes> chacha20_poly1305_seal(const Key32& key, const Nonce& nonce, ByteView plaintext,
                                            ByteView aad = {});
// Nothing when the input is shorter than the tag or the tag does not verify.
std::optional<Bytes> chacha20_poly1305_open(const Key32& key, const Nonce& nonce, ByteView sealed, ByteView aad = {});

// AES-CBC with a 16- or 32-byte key and a 16-byte IV, without padding of its own: the input is whole blocks.
Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data);
Bytes aes_cbc_decrypt(ByteView key, ByteView iv, ByteView data);

}  // namespace quorlet::crypto
