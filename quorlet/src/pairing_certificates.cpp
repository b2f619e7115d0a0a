/*
 * Makes the certificates for a pairing from a device's RSA public key and a host key that is
 * either passed in or generated. The host key signs both its own certificate and the device's, and
 * the results are returned as PEM bytes together with the host's private key. Failures in these
 * steps come back as a CertificateError, and the first one ends the work. The host ID generator
 * stands apart from that path and throws instead.
 */
#include "quorlet/pairing_certificates.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <uuid/uuid.h>

#include "platform/core/error_of.h"
#include "platform/text/utf8.h"

namespace quorlet {
namespace {

using openssl::BioPtr;
using openssl::EvpPkeyPtr;
using openssl::X509NamePtr;
using openssl::X509Ptr;
using platform::core::error_of;

// The certificates of a pairing outlive any device: 1,222,020 days.
constexpr long validity_days = 1222020;

// Empties the OpenSSL error queue into the message, so it suits failures of OpenSSL calls; the
// checks made by this code itself build their CertificateError directly.
std::unexpected<CertificateError> fail(std::string_view what) {
  return std::unexpected(CertificateError{fmt::format("{}: {}", what, openssl::take_error_text())});
}

// Accepts a PEM block labelled "RSA PUBLIC KEY", which holds a bare PKCS#1 key, and rejects other
// labels even if their content is a usable key.
std::expected<EvpPkeyPtr, CertificateError> read_device_key(std::span<const std::uint8_t> pem) {
  if (!platform::text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size())))
    return std::unexpected(CertificateError{"device public key is not UTF-8 text"});
  // The BIO reads straight from the caller's bytes without copying them, so they must stay alive
  // while it is in use.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("cannot read device public key");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_length = 0;
  // On success OpenSSL allocates name, header and der, and they must be freed here; on failure
  // there is nothing to free.
  if (PEM_read_bio(bio.get(), &name, &header, &der, &der_length) != 1) return fail("device public key is not PEM");
  const std::string label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  EvpPkeyPtr key;
  if (label == "RSA PUBLIC KEY") {
    // d2i_PublicKey advances the pointer it is given, so a copy is passed and der stays valid for
    // OPENSSL_free. The advanced cursor also exposes trailing bytes: if the key takes 270 bytes of
    // a 271-byte block, cursor stops at der + 270 and the key is dropped.
    const unsigned char* cursor = der;
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, der_length));
    if (key && cursor != der + der_length) key.reset();
  }
  OPENSSL_free(der);
  // Checked only after der is freed, so the early return leaks nothing.
  if (label != "RSA PUBLIC KEY") {
    return std::unexpected(
        CertificateError{fmt::format("device public key has PEM label \"{}\", expected \"RSA PUBLIC KEY\"", label)});
  }
  if (!key) return fail("device public key is not a valid RSA public key");
  return key;
}

std::expected<std::vector<std::uint8_t>, CertificateError> take_bio_bytes(BIO& bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied out before the caller's BioPtr
  // frees it.
  const long length = BIO_get_mem_data(&bio, &data);
  if (length <= 0 || data == nullptr) return fail("PEM encoding produced nothing");
  return std::vector<std::uint8_t>(data, data + length);
}

std::expected<std::vector<std::uint8_t>, CertificateError> certificate_pem(X509& certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), &certificate) != 1) return fail("cannot encode certificate as PEM");
  return take_bio_bytes(*bio);
}

std::expected<std::vector<std::uint8_t>, CertificateError> private_key_pem(EVP_PKEY& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, under the label "PRIVATE
  // KEY".
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot encode host private key as PEM");
  }
  return take_bio_bytes(*bio);
}

// Extensions in a fixed order: subject key identifier, basic constraints (CA), key usage.
bool add_extensions(X509& certificate) {
  // The subject's public key must already be set on the certificate, because the key identifier is
  // derived from it.
  const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(&certificate);
  if (key_bits == nullptr) return false;
  unsigned char digest[SHA_DIGEST_LENGTH];
  // Hashes only the content of the bit string, without its tag, length or unused-bits count, which
  // gives a 20-byte identifier.
  SHA1(ASN1_STRING_get0_data(key_bits), static_cast<std::size_t>(ASN1_STRING_length(key_bits)), digest);
  std::unique_ptr<ASN1_OCTET_STRING, openssl::Deleter<ASN1_OCTET_STRING_free>> key_id(ASN1_OCTET_STRING_new());
  if (!key_id || ASN1_OCTET_STRING_set(key_id.get(), digest, sizeof digest) != 1) return false;
  // The argument before the flag marks an extension as critical: 0 here, 1 for the two that
  // follow. X509V3_ADD_APPEND adds at the end, which keeps the order fixed.
  if (X509_add1_ext_i2d(&certificate, NID_subject_key_identifier, key_id.get(), 0, X509V3_ADD_APPEND) != 1)
    return false;

  std::unique_ptr<BASIC_CONSTRAINTS, openssl::Deleter<BASIC_CONSTRAINTS_free>> constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return false;
  // DER encodes a true boolean as 0xFF. No path length is set, so the chain below is not limited.
  constraints->ca = 0xFF;
  if (X509_add1_ext_i2d(&certificate, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_APPEND) != 1)
    return false;

  std::unique_ptr<ASN1_BIT_STRING, openssl::Deleter<ASN1_BIT_STRING_free>> usage(ASN1_BIT_STRING_new());
  if (!usage) return false;
  // Bit numbers of the X.509 key usage field, counted from the most significant bit: 5 sets 0x04
  // and 6 sets 0x02, so the byte becomes 0x06.
  constexpr int key_cert_sign = 5;
  constexpr int crl_sign = 6;
  if (ASN1_BIT_STRING_set_bit(usage.get(), key_cert_sign, 1) != 1) return false;
  if (ASN1_BIT_STRING_set_bit(usage.get(), crl_sign, 1) != 1) return false;
  return X509_add1_ext_i2d(&certificate, NID_key_usage, usage.get(), 1, X509V3_ADD_APPEND) == 1;
}

}  // namespace

// Issuer and subject get the same name, even when signer and subject_key differ; without a common
// name both are empty. The signer shows only in the signature.
std::expected<X509Ptr, CertificateError> make_certificate(EVP_PKEY& signer, EVP_PKEY& subject_key,
                                                          const std::optional<std::string>& common_name) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return fail("cannot build subject name");
  if (common_name) {
    const auto* text = reinterpret_cast<const unsigned char*>(common_name->data());
    // Location -1 with set 0 appends the entry as a new name component of its own.
    if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, text,
                                   static_cast<int>(common_name->size()), -1, 0) != 1) {
      return fail("cannot build subject name");
    }
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Flooring rounds away from zero for negative times: 1.5 seconds before the epoch becomes -2 and
  // is reported as 2 seconds.
  if (since_epoch.count() < 0) {
    return std::unexpected(
        CertificateError{fmt::format("system time before unix epoch: {} seconds before",
                                     -std::chrono::floor<std::chrono::seconds>(since_epoch).count())});
  }
  const auto now = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());

  // Both validity limits start from the same now, so they lie exactly validity_days apart. The
  // span is passed as days because in seconds it would be 105,582,528,000, too much for a 32-bit
  // long.
  X509Ptr certificate(X509_new());
  if (!certificate) return fail("cannot create certificate");
  // ASN1_TIME_adj picks UTCTime before 2050 and GeneralizedTime from 2050 on.
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1 ||
      X509_set_issuer_name(certificate.get(), name.get()) != 1 ||
      ASN1_TIME_adj(X509_getm_notBefore(certificate.get()), now, 0, 0) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(certificate.get()), now, validity_days, 0) == nullptr ||
      X509_set_subject_name(certificate.get(), name.get()) != 1 ||
      X509_set_pubkey(certificate.get(), &subject_key) != 1) {
    return fail("cannot fill certificate fields");
  }
  // Must run after the public key is set and before signing, since the signature covers the
  // extensions.
  if (!add_extensions(*certificate)) return fail("cannot add certificate extensions");
  // X509_sign returns the signature's length, so success is a positive number and not necessarily
  // 1. A field changed after this point would invalidate the signature.
  if (X509_sign(certificate.get(), &signer, EVP_sha256()) <= 0) return fail("cannot sign certificate");
  return certificate;
}

// A host_key passed in stays owned by the caller; null asks for a new one. The device key is
// parsed first, so bad input fails before the slow key generation.
std::expected<PairingCertificates, CertificateError> generate_pairing_certificates(
    std::span<const std::uint8_t> device_public_key, EVP_PKEY* host_key) {
  auto device_key = read_device_key(device_public_key);
  if (!device_key) return error_of(device_key);

  // Owns a newly made key until the function returns; host_key then merely points at it, and the
  // code below treats both cases alike.
  EvpPkeyPtr generated;
  if (host_key == nullptr) {
    generated.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    if (!generated) return fail("cannot generate host key");
    host_key = generated.get();
  } else if (!EVP_PKEY_is_a(host_key, "RSA")) {
    return std::unexpected(CertificateError{"host key is not an RSA key"});
  }

  // Signer and subject are the same key here, which makes the host certificate self-signed; the
  // device certificate below carries the device's key under the host's signature.
  auto host_certificate = make_certificate(*host_key, *host_key, std::nullopt);
  if (!host_certificate) return error_of(host_certificate);
  auto device_certificate = make_certificate(*host_key, **device_key, std::string("Device"));
  if (!device_certificate) return error_of(device_certificate);

  PairingCertificates result;
  auto host_pem = certificate_pem(**host_certificate);
  if (!host_pem) return error_of(host_pem);
  auto device_pem = certificate_pem(**device_certificate);
  if (!device_pem) return error_of(device_pem);
  auto key_pem = private_key_pem(*host_key);
  if (!key_pem) return error_of(key_pem);
  result.host_certificate = std::move(*host_pem);
  result.device_certificate = std::move(*device_pem);
  result.host_private_key = std::move(*key_pem);
  return result;
}

std::string new_host_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a working system random source no identity can be made safely.
    throw std::runtime_error("system random source failed");
  }
  // Marks the UUID as version 4 in the high half of byte 6: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to the standard variant 10: 0xFF becomes 0xBF. That leaves 122
  // random bits.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  uuid_unparse_upper(bytes, text);
  return text;
}

}  // namespace quorlet
