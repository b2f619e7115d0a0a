// Key pair and certificates for a new lockdown pairing, and the random identifiers a pairing presents.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlet/openssl_handles.h"

namespace quorlet {

struct CertificateError {
  std::string message;
};

// PEM texts (line feed endings): host certificate, device certificate, host private key (PKCS#8 "PRIVATE KEY").
struct PairingCertificates {
  std::vector<std::uint8_t> host_certificate;
  std::vector<std::uint8_t> device_certificate;
  std::vector<std::uint8_t> host_private_key;
};

// `device_public_key` is lockdown's "DevicePublicKey": PEM "RSA PUBLIC KEY" (PKCS#1). Without `host_key` a new
// RSA-2048 key is generated.
std::expected<PairingCertificates, CertificateError> generate_pairing_certificates(
    std::span<const std::uint8_t> device_public_key, EVP_PKEY* host_key = nullptr);

// A self-issued certificate for `subject_key`, signed by `signer`; the subject (and issuer) is "CN=<common_name>"
// or the empty name.
std::expected<openssl::X509Ptr, CertificateError> make_certificate(EVP_PKEY& signer, EVP_PKEY& subject_key,
                                                                   const std::optional<std::string>& common_name);

// A random version-4 UUID, hyphenated, upper case.
std::string new_host_id();

}  // namespace quorlet
