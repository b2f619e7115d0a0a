// The TLS 1.2 pre-shared-key record layer of a Wi-Fi tunnel (RFC 4279 key exchange, two CBC suites with
// MAC-then-encrypt and an explicit IV per record), and TlsPskStream, the protected byte stream that carries the
// tunnel once the handshake is done.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorlet/device_socket.h"
#include "quorlet/error.h"

namespace quorlet::remote_pairing {

using TlsBytes = std::vector<std::uint8_t>;
using TlsByteView = std::span<const std::uint8_t>;

enum class TlsPskCipherSuite : std::uint16_t { Aes128CbcSha = 0x008C, Aes256CbcSha384 = 0x00AF };
std::string_view debug(TlsPskCipherSuite suite);

namespace tls_content {
inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;
}  // namespace tls_content

inline constexpr std::size_t kTlsRecordHeaderSize = 5;
inline constexpr std::size_t kTlsMaxPlaintext = 16384;
// TLS 1.2's bound on a protected record's fragment: the plaintext bound and 2048 bytes of IV, MAC and padding.
inline constexpr std::size_t kTlsMaxCiphertext = kTlsMaxPlaintext + 2048;

// The sliced key block; no IVs, every record carries its own. Wiped when dropped.
struct TlsPskKeys {
  TlsBytes client_write_mac_key;
  TlsBytes server_write_mac_key;
  TlsBytes client_write_key;
  TlsBytes server_write_key;
  bool uses_sha384 = false;

  TlsPskKeys() = default;
  TlsPskKeys(const TlsPskKeys&) = default;
  TlsPskKeys(TlsPskKeys&&) = default;
  TlsPskKeys& operator=(const TlsPskKeys&) = default;
  TlsPskKeys& operator=(TlsPskKeys&&) = default;
  ~TlsPskKeys();
};

// RFC 5246 section 5, with HMAC-SHA384 when `uses_sha384`, else HMAC-SHA256.
TlsBytes tls_prf(TlsByteView secret, std::string_view label, TlsByteView seed, std::size_t length, bool uses_sha384);
// The 48-byte master secret from the RFC 4279 premaster secret of `psk`.
TlsBytes tls_master_secret(TlsByteView psk, TlsByteView client_random, TlsByteView server_random, bool uses_sha384);
TlsPskKeys tls_key_expansion(TlsByteView master_secret, TlsByteView client_random, TlsByteView server_random,
                             bool uses_sha384);
// 12 bytes over the hash of the handshake messages.
TlsBytes tls_finished_verify_data(TlsByteView master_secret, std::string_view label, TlsByteView transcript,
                                  bool uses_sha384);

TlsBytes tls_handshake_bytes(std::uint8_t type, TlsByteView body);
TlsBytes tls_record_bytes(std::uint8_t content_type, TlsByteView fragment);

struct TlsHandshakeMessage {
  std::uint8_t type = 0;
  TlsBytes bytes;  // header included
};
// The whole messages from the start of `bytes`; a message that runs past the end and what follows it are left out.
std::vector<TlsHandshakeMessage> split_handshake_messages(TlsByteView bytes);

TlsBytes tls_record_mac(TlsByteView mac_key, std::uint64_t sequence, std::uint8_t content_type, TlsByteView plaintext,
                        bool uses_sha384);
// IV followed by the encrypted plaintext, MAC and padding, with the client write keys.
TlsBytes tls_record_encrypt(const TlsPskKeys& keys, std::uint64_t sequence, std::uint8_t content_type,
                            TlsByteView plaintext);
// Failures are DeviceError::InternalError whose detail says what was wrong; padding and MAC failures share theirs.
Result<TlsBytes> tls_record_decrypt(const TlsPskKeys& keys, bool from_server, std::uint64_t sequence,
                                    std::uint8_t content_type, TlsByteView fragment);

// How a TlsPskStream fails once it cannot go on; every later read and write fails the same way.
enum class TlsPskErrc { record_rejected = 1, peer_alert, unexpected_record, record_too_long };
const std::error_category& tls_psk_category() noexcept;
std::error_code make_error_code(TlsPskErrc e) noexcept;

// Application data in protected records over the device's tunnel connection. A record that fails to open, a
// record longer than TLS 1.2 allows (kTlsMaxCiphertext, or more than kTlsMaxPlaintext once opened), an alert
// other than close_notify or a record of another type fails the stream for good and closes the connection;
// close_notify is the end of the stream; records without plaintext are skipped.
//
// One reader and one writer may run at once; the two directions share nothing but the failure.
class TlsPskStream final : public DeviceSocket {
 public:
  // The most plaintext one gather write seals, in records of kTlsMaxPlaintext, for one write to the transport.
  static constexpr std::size_t kGatherLimit = 8 * kTlsMaxPlaintext;

  TlsPskStream(DeviceSocketPtr transport, TlsPskKeys keys, std::uint64_t write_seq, std::uint64_t read_seq);
  ~TlsPskStream() override;

  asio::any_io_executor get_executor() override;
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override;
  // Takes at most kTlsMaxPlaintext bytes, as one record.
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) override;
  // Takes at most kGatherLimit bytes of the buffers, in order, as full records (a record may span buffers) that
  // go to the transport in one write.
  asio::awaitable<IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) override;
  // Ends the transport's sending side; no alert is sent.
  asio::awaitable<std::error_code> shutdown() override;
  void close() override;

  std::uint64_t write_seq() const noexcept { return write_seq_; }
  std::uint64_t read_seq() const noexcept { return read_seq_; }
  // `TlsPskStream { write_seq: 1, read_seq: 1 }`
  std::string debug() const;

 private:
  class Sealer;

  asio::awaitable<std::error_code> fill_record();
  asio::awaitable<IoResult> write_records(std::span<const std::span<const std::uint8_t>> buffers, std::size_t limit);
  std::error_code fail(std::error_code error);
  std::error_code failure() const;

  DeviceSocketPtr transport_;
  TlsPskKeys keys_;
  std::unique_ptr<Sealer> sealer_;  // the write direction's
  TlsBytes plaintext_buffer_;
  std::size_t plaintext_offset_ = 0;
  TlsBytes record_buffer_;
  std::uint64_t write_seq_;
  std::uint64_t read_seq_;
  bool ended_ = false;
  mutable std::mutex failure_mutex_;
  std::error_code failure_;
};

}  // namespace quorlet::remote_pairing

template <>
struct std::is_error_code_enum<quorlet::remote_pairing::TlsPskErrc> : std::true_type {};
