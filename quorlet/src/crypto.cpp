/*
 * Wraps OpenSSL's digests, key derivation, MACs, key agreement, signatures and ciphers behind
 * functions that take byte views and return owned results. OpenSSL handles live in unique_ptr
 * types local to one call, so no object is kept between calls and early returns and exceptions
 * still free them. Failures take two roads. Where the library itself lets a local operation down,
 * broken() throws with OpenSSL's error text, while input from a peer that does not fit or verify
 * comes back as nullopt or false. The ChaCha20-Poly1305 pair returns nullopt for both.
 */
#include "quorlet/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "quorlet/openssl_handles.h"

namespace quorlet::crypto {

namespace {

using KdfPtr = std::unique_ptr<EVP_KDF, openssl::Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, openssl::Deleter<EVP_KDF_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, openssl::Deleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, openssl::Deleter<EVP_MAC_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, openssl::Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, openssl::Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, openssl::Deleter<EVP_CIPHER_CTX_free>>;

// Length of a Poly1305 tag, which seal appends to the ciphertext and open splits off again.
constexpr std::size_t kTagSize = 16;

// Being noreturn, it lets callers use their handles and lengths after the check without a return
// of their own. The text reads like "HKDF failed: ..." with OpenSSL's reason at the end.
[[noreturn]] void broken(const char* what) {
  throw std::runtime_error(std::string(what) + " failed: " + openssl::take_error_text());
}

// OSSL_PARAM_construct_utf8_string takes a plain char*, hence the casts. The results are string
// literals, so callers must not write through them. Sha512 leaves the switch and shares the last
// return, which also gives the function a value on every path.
char* digest_name(Hash hash) {
  switch (hash) {
    case Hash::Sha1: return const_cast<char*>("SHA1");
    case Hash::Sha256: return const_cast<char*>("SHA256");
    case Hash::Sha384: return const_cast<char*>("SHA384");
    case Hash::Sha512: break;
  }
  return const_cast<char*>("SHA512");
}

// Padding is switched off, so the caller pads and strips: 32 bytes in give 32 bytes out, and 20
// bytes throw. The key length picks the variant, 16 bytes for AES-128 and 32 for AES-256.
Bytes aes_cbc(bool encrypt, ByteView key, ByteView iv, ByteView data) {
  // Another key length selects AES-128 here too, but the check on the next line throws before the
  // cipher is used.
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  if ((key.size() != 16 && key.size() != 32) || iv.size() != 16 || data.size() % 16 != 0)
    throw std::runtime_error("AES-CBC: bad key, IV or input length");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // OpenSSL asks for room for one block more than the input; the resize at the end cuts the buffer
  // to what was written.
  Bytes out(data.size() + 16);
  int length = 0;
  int tail = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + length, &tail) != 1) {
    broken("AES-CBC");
  }
  out.resize(static_cast<std::size_t>(length + tail));
  return out;
}

// The parameter keeps the pointer and not a copy, so the viewed bytes must stay alive until the
// derivation has run. The cast is there because the constructor takes a non-const pointer, though
// the bytes are only read.
OSSL_PARAM octets(const char* name, ByteView bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

openssl::EvpPkeyPtr raw_private(int type, const Key32& secret) {
  openssl::EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  if (!key) broken("raw private key");
  return key;
}

PublicKey raw_public_of(const EVP_PKEY* key) {
  PublicKey out{};
  std::size_t length = out.size();
  // The length goes in as the room available and comes out as the size written, so a key of
  // another size is caught as well.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) broken("raw public key");
  return out;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  // An empty span returns without a call. On failure this throws, so a caller cannot go on with a
  // buffer that was not filled.
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("Error: system random source failed: " + openssl::take_error_text());
  }
}

Bytes digest(Hash hash, ByteView data) {
  const EVP_MD* md = EVP_get_digestbyname(digest_name(hash));
  // Sized for the largest digest and then cut to the real one: 64 bytes shrink to 32 for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) broken("digest");
  out.resize(length);
  return out;
}

// Runs extract and expand in one step. The standard caps the output at 255 digests, 8160 bytes for
// SHA-256, and a longer request fails and throws.
Bytes hkdf(Hash hash, ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) broken("HKDF");
  // Digest, key, salt, info and the end marker make five at most. Another parameter needs a larger
  // array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name(hash), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // An empty salt or info is left out altogether, so n trails behind and the end marker still
  // follows the last one used.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) broken("HKDF");
  return out;
}

Key32 hkdf_key(Hash hash, ByteView salt, ByteView ikm, ByteView info) {
  Bytes out = hkdf(hash, salt, ikm, info, 32);
  Key32 key(out);
  // The derived bytes also sit in this temporary buffer. OPENSSL_cleanse is used because a plain
  // memset just before the buffer is freed may be optimised away.
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

// Returns the full-length MAC of the chosen hash, 32 bytes for SHA-256, without truncation.
Bytes hmac(Hash hash, ByteView key, ByteView data) {
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx) broken("HMAC");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name(hash), 0),
                         OSSL_PARAM_construct_end()};
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
    broken("HMAC");
  }
  out.resize(length);
  return out;
}

// The temporary key handle lives to the end of the full expression, so the pointer from get() is
// valid throughout the call.
PublicKey x25519_public_key(const Key32& secret) { return raw_public_of(raw_private(EVP_PKEY_X25519, secret).get()); }

// Returns nullopt for a peer key that is the wrong size or refused, and throws when the local key
// or context cannot be set up. The result is the raw shared secret, with no derivation applied.
std::optional<Key32> x25519(const Key32& secret, ByteView peer_public) {
  if (peer_public.size() != 32) return std::nullopt;
  openssl::EvpPkeyPtr own = raw_private(EVP_PKEY_X25519, secret);
  openssl::EvpPkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) broken("X25519");
  Key32 shared;
  std::size_t length = shared.size();
  // OpenSSL refuses a peer key whose result would be all zero.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 ||
      length != shared.size()) {
    // A refused peer key is an expected outcome, so its error text is taken and dropped instead of
    // going into an exception.
    openssl::take_error_text();
    return std::nullopt;
  }
  static constexpr std::array<std::uint8_t, 32> kZero{};
  // Checks the result itself as well, so a peer key that forces an all-zero secret is refused
  // whatever the library did above. CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(shared.data(), kZero.data(), kZero.size()) == 0) return std::nullopt;
  return shared;
}

PublicKey ed25519_public_key(const Key32& seed) { return raw_public_of(raw_private(EVP_PKEY_ED25519, seed).get()); }

Signature ed25519_sign(const Key32& seed, ByteView message) {
  openssl::EvpPkeyPtr key = raw_private(EVP_PKEY_ED25519, seed);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Signature signature{};
  std::size_t length = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing. It also needs the whole
  // message at once, hence the one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    broken("Ed25519 signing");
  }
  return signature;
}

// False covers a malformed key, a wrong length and a signature that does not match alike; the
// caller cannot tell them apart.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  openssl::EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  if (!ok) openssl::take_error_text();
  return ok;
}

namespace {

// Initialises in two steps because the nonce length can be set only once the cipher is chosen, and
// must be set before the nonce is loaded.
CipherCtxPtr chacha_context(const Key32& key, const Nonce& nonce, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return nullptr;
  }
  return ctx;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  int ignored = 0;
  // A null output pointer is how OpenSSL is told that the input is associated data. It has to be
  // fed before the text.
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

// Returns the ciphertext with the tag behind it, so 100 bytes of plaintext give 116. The caller
// must not use a nonce twice with the same key, since that exposes both messages and the
// authentication.
std::optional<Bytes> chacha20_poly1305_seal(const Key32& key, const Nonce& nonce, ByteView plaintext, ByteView aad) {
  CipherCtxPtr ctx = chacha_context(key, nonce, true);
  Bytes out(plaintext.size() + kTagSize);
  int written = 0, final_written = 0;
  if (!ctx || !feed_aad(ctx.get(), aad) ||
      EVP_CipherUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    openssl::take_error_text();
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> chacha20_poly1305_open(const Key32& key, const Nonce& nonce, ByteView sealed, ByteView aad) {
  if (sealed.size() < kTagSize) return std::nullopt;
  // For 116 sealed bytes this is 100: bytes 0 to 99 are ciphertext and 100 to 115 the tag. Exactly
  // 16 bytes open to an empty plaintext.
  const std::size_t length = sealed.size() - kTagSize;
  CipherCtxPtr ctx = chacha_context(key, nonce, false);
  Bytes out(length);
  int written = 0, final_written = 0;
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag.begin());
  // The plaintext is written before the tag is checked, which happens in EVP_CipherFinal_ex, so
  // the expected tag must be set before that call.
  if (!ctx || !feed_aad(ctx.get(), aad) ||
      EVP_CipherUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    // What was decrypted so far is unauthenticated, so it is wiped and not handed out.
    OPENSSL_cleanse(out.data(), out.size());
    openssl::take_error_text();
    return std::nullopt;
  }
  return out;
}

Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data) { return aes_cbc(true, key, iv, data); }
Bytes aes_cbc_decrypt(ByteView key, ByteView iv, ByteView data) { return aes_cbc(false, key, iv, data); }

}  // namespace quorlet::crypto
