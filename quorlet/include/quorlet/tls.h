// TLS client sessions to a device: configuration from a pairing file, and a TLS stream over any DeviceSocket.
//
// The device presents a certificate that the host made at pairing time (or one signed by the host's root key); it
// names no host, so the usual name and chain checks do not apply. The certificate is accepted when it is the
// pairing file's device certificate or carries a valid signature by the root certificate's key.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/openssl_handles.h"
#include "quorlet/pairing_file.h"

namespace quorlet {

// Initialises the TLS library once per process; later calls return at once.
void ensure_crypto_provider();

// The check applied to the device's end-entity certificate.
class NoServerNameVerification {
 public:
  NoServerNameVerification(std::vector<std::uint8_t> device_certificate, openssl::X509Ptr root_certificate,
                           openssl::EvpPkeyPtr root_key);

  bool accepts(X509& presented) const;

 private:
  std::vector<std::uint8_t> device_certificate_;  // DER
  openssl::X509Ptr root_certificate_;
  openssl::EvpPkeyPtr root_key_;
};

// A client configuration for one upgrade: TLS 1.2 or 1.3, the host certificate and key as client identity, and
// the device-certificate check above.
struct TlsClientConfig {
  openssl::SslCtxPtr context;
  std::unique_ptr<NoServerNameVerification> verifier;
};

Result<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(const PairingFile& pairing_file);

// Errors of the TLS layer carried inside std::error_code; the value is OpenSSL's packed error code.
const std::error_category& tls_category() noexcept;

// Runs the client handshake over `stream` (sending `server_name`) and returns the TLS stream, which owns `stream`.
// On failure `stream` is closed and dropped. The returned stream allows one read and one write in flight at once.
asio::awaitable<std::expected<DeviceSocketPtr, std::error_code>> tls_connect(
    DeviceSocketPtr stream, std::shared_ptr<const TlsClientConfig> config, std::string server_name);

}  // namespace quorlet
