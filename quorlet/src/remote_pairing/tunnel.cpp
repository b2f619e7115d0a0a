/*
 * Runs a TLS 1.2 client handshake with a pre-shared key over a device socket, then starts the
 * CDTunnel exchange on the encrypted stream it yields. connect_tls_psk_tunnel calls
 * tls_psk_handshake, which runs handshake under a deadline; that sends the hello, reads the
 * device's first flight, derives the keys and trades Finished messages. The transcript ties these
 * steps together: handshake messages are appended in wire order, without record headers, before
 * the hash that must cover them is taken. The record numbers counted on the way pass to the
 * TlsPskStream, which goes on from them.
 */
#include "quorlet/remote_pairing/tunnel.h"

#include <array>

#include <fmt/format.h>

#include "platform/async/timeout.h"
#include "platform/bytes/byte_reader.h"
#include "platform/log/log.h"
#include "quorlet/crypto.h"

namespace quorlet::remote_pairing {
namespace {

constexpr std::string_view kTlsPskLogTarget = "quorlet::remote_pairing::tls_psk";
constexpr std::string_view kLogTarget = "quorlet::remote_pairing::tunnel";

namespace handshake_type {
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kServerHelloDone = 14;
constexpr std::uint8_t kClientKeyExchange = 16;
constexpr std::uint8_t kFinished = 20;
}  // namespace handshake_type

constexpr std::size_t kRandomSize = 32;
// A PSK server's first flight is a few hundred bytes; more than this is not a device of ours.
constexpr std::size_t kMaxFirstFlight = 64 * 1024;

// Serves error text only, so a code missing here costs a name and nothing else: the number is
// printed beside it.
std::string_view alert_name(std::uint8_t description) {
  switch (description) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 40: return "handshake_failure";
    case 47: return "illegal_parameter";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    default: return "unknown";
  }
}

// Lets an alert shorter than two bytes still be reported. The missing level or description reads
// as 0, so an empty alert prints as level=0 desc=0 (close_notify).
std::uint8_t byte_or_zero(TlsByteView bytes, std::size_t at) { return at < bytes.size() ? bytes[at] : 0; }

// The view must not point into out itself, because inserting may move the storage it reads from.
void append(TlsBytes& out, TlsByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A handshake that cannot go on. It is a TLS error whose text says what failed, so that the user reads that rather
// than a bare "internal error".
std::unexpected<DeviceError> refused(std::string detail) {
  return std::unexpected(DeviceError::tls_error(std::move(detail)));
}

// What the device's first flight told: its random and the suite it chose (00 00 until a ServerHello says).
struct ServerHello {
  std::array<std::uint8_t, kRandomSize> random{};
  std::array<std::uint8_t, 2> suite{};
};

// The ServerHello body: version (2), random (32), session id (1 + S), suite (2); the rest is not needed. A
// version other than TLS 1.2's is refused.
Result<void> read_server_hello(TlsByteView message, ServerHello& hello) {
  // Skips the handshake header: one type byte and a three-byte length.
  const auto body = message.subspan(4);
  if (body.size() >= 2 && (body[0] != 3 || body[1] != 3))
    return refused(
        fmt::format("Server selected TLS version {:02x} {:02x}; only TLS 1.2 (03 03) is supported", body[0], body[1]));
  if (body.size() >= 2 + kRandomSize) std::copy_n(body.begin() + 2, kRandomSize, hello.random.begin());
  // A body cut off before the session id is not an error here; the suite stays 00 00 and handshake
  // turns that away.
  if (body.size() < 3 + kRandomSize) return {};
  // The session id's length is byte 34, right after version and random. With S = 32 the suite is
  // at 67 and 68, so the body needs 69 bytes; with S = 0 it is at 35 and 36 and 37 bytes are
  // enough.
  const std::size_t session_id = body[2 + kRandomSize];
  if (body.size() >= 5 + kRandomSize + session_id) {
    hello.suite = {body[3 + kRandomSize + session_id], body[4 + kRandomSize + session_id]};
  }
  LOG_DEBUG(kTlsPskLogTarget, "Got ServerHello, cipher=[{:02x}, {:02x}]", hello.suite[0], hello.suite[1]);
  return {};
}

// Reads handshake records up to a parsed ServerHelloDone; messages may span records.
asio::awaitable<Result<ServerHello>> read_first_flight(DeviceSocket& connection, TlsBytes& transcript) {
  ServerHello hello;
  // Holds only what is still to be parsed, such as a message whose end has not arrived, while the
  // transcript keeps everything.
  TlsBytes pending;
  for (;;) {
    auto record = co_await tls_read_record(connection, kTlsMaxPlaintext);  // nothing is protected yet
    if (!record) co_return error_of(record);
    auto& [content_type, fragment] = *record;
    if (content_type == tls_content::kAlert)
      co_return refused(fmt::format("TLS Alert: level={} desc={} ({})", byte_or_zero(fragment, 0),
                                    byte_or_zero(fragment, 1), alert_name(byte_or_zero(fragment, 1))));
    if (content_type != tls_content::kHandshake)
      co_return refused(fmt::format("Expected handshake, got ct={}", content_type));
    // The fragment goes in without its record header, since both Finished values hash handshake
    // messages and not records.
    append(transcript, fragment);
    append(pending, fragment);
    // Checked after each append, so the total passes the limit by one record at most. The
    // ClientHello already in the transcript counts too.
    if (transcript.size() > kMaxFirstFlight) co_return refused("TLS handshake flight too long");
    std::size_t consumed = 0;
    bool done = false;
    for (const auto& message : split_handshake_messages(pending)) {
      consumed += message.bytes.size();
      if (message.type == handshake_type::kServerHello) {
        if (auto read = read_server_hello(message.bytes, hello); !read) co_return error_of(read);
      } else if (message.type == handshake_type::kServerHelloDone) {
        LOG_DEBUG(kTlsPskLogTarget, "Got ServerHelloDone");
        done = true;
        break;
      } else {
        // Messages of other types are passed over, but they are already in the transcript, so the
        // Finished hashes still cover them.
        LOG_DEBUG(kTlsPskLogTarget, "Got handshake msg type {}", message.type);
      }
    }
    if (done) co_return hello;
    // Drops the parsed messages and keeps the rest. If a 100-byte record holds a 90-byte message
    // and the first 10 bytes of the next, consumed is 90 and those 10 bytes wait for the next
    // record.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
}

// Reads the device's ChangeCipherSpec and Finished; returns the number of protected records it read.
asio::awaitable<Result<std::uint64_t>> read_server_finished(DeviceSocket& connection, const TlsPskKeys& keys,
                                                            TlsByteView expected) {
  // Numbering starts at 0 with the new keys and rises by one for each record decrypted. The number
  // goes into the record's MAC, so a miscount would make the next record fail.
  std::uint64_t read_seq = 0;
  for (;;) {
    auto record = co_await tls_read_record(connection, kTlsMaxCiphertext);
    if (!record) co_return error_of(record);
    auto& [content_type, fragment] = *record;
    if (content_type == tls_content::kChangeCipherSpec) {
      LOG_DEBUG(kTlsPskLogTarget, "Got server ChangeCipherSpec");
      continue;
    }
    if (content_type == tls_content::kAlert)
      co_return refused(fmt::format("TLS Alert after Finished: level={} desc={} ({})", byte_or_zero(fragment, 0),
                                    byte_or_zero(fragment, 1), alert_name(byte_or_zero(fragment, 1))));
    if (content_type != tls_content::kHandshake) {
      // Application data before the device's Finished is out of order; anything else is not a record of ours.
      if (content_type == tls_content::kApplicationData)
        co_return refused("Application data before the server Finished");
      LOG_DEBUG(kTlsPskLogTarget, "Unexpected record type {} during handshake", content_type);
      continue;
    }
    auto plaintext = tls_record_decrypt(keys, true, read_seq, content_type, fragment);
    if (!plaintext)
      co_return refused(fmt::format("protected server handshake record refused: {}", plaintext.error().text()));
    if (plaintext->size() > kTlsMaxPlaintext)
      co_return refused(fmt::format("TLS record with {} bytes of plaintext, more than the {} that TLS 1.2 allows",
                                    plaintext->size(), kTlsMaxPlaintext));
    ++read_seq;
    // Other handshake messages are skipped but stay counted in read_seq. Fewer than 4 bytes cannot
    // hold even a message header.
    if (plaintext->size() <= 3 || (*plaintext)[0] != handshake_type::kFinished) continue;
    // The length test comes first so that the comparison cannot read past the plaintext. With the
    // 12 bytes of verify_data usual in TLS 1.2, the message has to be exactly 16 bytes.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (plaintext->size() != 4 + expected.size() ||
        CRYPTO_memcmp(plaintext->data() + 4, expected.data(), expected.size()) != 0)
      co_return refused("Server Finished verify_data mismatch");
    LOG_DEBUG(kTlsPskLogTarget, "Server Finished verified!");
    co_return read_seq;
  }
}

// The key and the master secret are wiped however the handshake ends: failed, refused or abandoned at the deadline.
asio::awaitable<Result<std::unique_ptr<TlsPskStream>>> handshake(DeviceSocketPtr connection, crypto::SecretBytes psk) {
  TlsBytes transcript;
  std::array<std::uint8_t, kRandomSize> client_random{};
  crypto::random_bytes(client_random);

  TlsBytes hello_body{3, 3};
  append(hello_body, client_random);
  // An empty session id (0), four bytes of suites (0, 4) naming 00 AF and 00 8C, and one
  // compression method, null (1, 0). No extensions follow, so the body is 2 + 32 + 9 = 43 bytes.
  hello_body.insert(hello_body.end(), {0, 0, 4, 0x00, 0xAF, 0x00, 0x8C, 1, 0});
  const auto client_hello = tls_handshake_bytes(handshake_type::kClientHello, hello_body);
  append(transcript, client_hello);
  if (auto error = co_await write_all(*connection, tls_record_bytes(tls_content::kHandshake, client_hello)))
    co_return std::unexpected(DeviceError::socket(error));
  LOG_DEBUG(kTlsPskLogTarget, "Sent ClientHello");

  auto hello = co_await read_first_flight(*connection, transcript);
  if (!hello) co_return error_of(hello);
  const auto chosen = platform::bytes::load_be<std::uint16_t, 0>(std::span<const std::uint8_t, 2>(hello->suite));
  // Accepts only the two suites offered above. The test stands before the cast so that suite holds
  // a known value, and it also stops a first flight that brought no complete ServerHello.
  if (chosen != static_cast<std::uint16_t>(TlsPskCipherSuite::Aes128CbcSha) &&
      chosen != static_cast<std::uint16_t>(TlsPskCipherSuite::Aes256CbcSha384))
    co_return refused(
        fmt::format("Server selected unsupported cipher: [{:02x}, {:02x}]", hello->suite[0], hello->suite[1]));
  const auto suite = static_cast<TlsPskCipherSuite>(chosen);
  // Picks the hash for the master secret, the key expansion and both Finished values. One flag
  // feeds all four calls, as a mixed choice would make the two sides disagree.
  const bool sha384 = suite == TlsPskCipherSuite::Aes256CbcSha384;
  LOG_DEBUG(kTlsPskLogTarget, "Using cipher suite: {}", debug(suite));

  crypto::SecretBytes master(tls_master_secret(psk, client_random, hello->random, sha384));
  // The pre-shared key has no use past the master secret, so it is gone before the next wait on
  // the network.
  psk.wipe();
  TlsPskKeys keys = tls_key_expansion(master, client_random, hello->random, sha384);

  // The empty PSK identity, ChangeCipherSpec and the protected Finished go out together.
  const auto key_exchange = tls_handshake_bytes(handshake_type::kClientKeyExchange, std::array<std::uint8_t, 2>{});
  // Its body is two zero bytes, the length of the empty identity. It has to be in the transcript
  // before the client's verify_data is computed below.
  append(transcript, key_exchange);
  TlsBytes flight = tls_record_bytes(tls_content::kHandshake, key_exchange);
  LOG_DEBUG(kTlsPskLogTarget, "Sent ClientKeyExchange");
  // Built directly as a record: content type, version 3 3, length 0 1 and the single byte 1. It is
  // not a handshake message and so stays out of the transcript.
  append(flight, std::array<std::uint8_t, 6>{tls_content::kChangeCipherSpec, 3, 3, 0, 1, 1});
  LOG_DEBUG(kTlsPskLogTarget, "Sent ChangeCipherSpec");
  const auto finished = tls_handshake_bytes(handshake_type::kFinished,
                                            tls_finished_verify_data(master, "client finished", transcript, sha384));
  // Added in plaintext, and only after its own verify_data was taken: the client's value covers
  // the messages before it, while the server's covers this one as well.
  append(transcript, finished);
  append(flight,
         tls_record_bytes(tls_content::kHandshake, tls_record_encrypt(keys, 0, tls_content::kHandshake, finished)));
  if (auto error = co_await write_all(*connection, flight)) co_return std::unexpected(DeviceError::socket(error));
  LOG_DEBUG(kTlsPskLogTarget, "Sent encrypted Finished");

  const auto expected = tls_finished_verify_data(master, "server finished", transcript, sha384);
  // Both Finished values are computed by now, so the secret need not stay in memory while the
  // device is awaited.
  master.wipe();
  auto read_seq = co_await read_server_finished(*connection, keys, expected);
  if (!read_seq) co_return error_of(read_seq);
  LOG_DEBUG(kTlsPskLogTarget, "TLS-PSK handshake complete");
  // The client's Finished used write number 0, so the stream writes on from 1. Reading goes on
  // from the count of records already decrypted, which is 1 if the device's Finished came first.
  co_return std::make_unique<TlsPskStream>(std::move(connection), std::move(keys), 1, *read_seq);
}

}  // namespace

// Reads one whole record and returns its content type with the fragment, still encrypted if the
// record was. The type comes back unchecked, for the caller to judge.
asio::awaitable<Result<std::pair<std::uint8_t, TlsBytes>>> tls_read_record(DeviceSocket& stream,
                                                                           std::size_t max_fragment) {
  std::array<std::uint8_t, kTlsRecordHeaderSize> header{};
  if (auto error = co_await read_exact(stream, header)) co_return std::unexpected(DeviceError::socket(error));
  // The length is in header bytes 3 and 4: 16 03 03 00 2A announces 42 bytes. It is checked before
  // the buffer is allocated, as the field can ask for up to 65535.
  const std::size_t length =
      platform::bytes::load_be<std::uint16_t, 3>(std::span<const std::uint8_t, kTlsRecordHeaderSize>(header));
  if (length > max_fragment)
    co_return refused(
        fmt::format("TLS record of {} bytes is longer than the {} that TLS 1.2 allows", length, max_fragment));
  TlsBytes fragment(length);
  if (auto error = co_await read_exact(stream, fragment)) co_return std::unexpected(DeviceError::socket(error));
  co_return std::pair{header[0], std::move(fragment)};
}

// The socket and a SecretBytes made from the key are handed to the coroutine, which holds them in
// its own frame. Running past the deadline comes back as a timeout error and is logged like other
// failures.
asio::awaitable<Result<std::unique_ptr<TlsPskStream>>> tls_psk_handshake(DeviceSocketPtr connection, TlsByteView psk) {
  auto stream = co_await platform::async::with_timeout(
      kTlsPskHandshakeTimeout, handshake(std::move(connection), crypto::SecretBytes(psk)), DeviceError::timeout());
  if (!stream) LOG_WARN(kTlsPskLogTarget, "TLS-PSK handshake failed: {}", stream.error().debug());
  co_return stream;
}

// The CDTunnel handshake only borrows the stream, which is then moved into the result; if that
// handshake fails, the stream is destroyed on return. Moving the unique_ptr leaves the stream
// object itself where it was.
asio::awaitable<Result<TlsPskTunnel>> connect_tls_psk_tunnel(DeviceSocketPtr connection, TlsByteView psk) {
  auto stream = co_await tls_psk_handshake(std::move(connection), psk);
  if (!stream) co_return error_of(stream);
  LOG_DEBUG(kLogTarget, "Native TLS-PSK handshake complete");
  auto info = co_await tunnel::client_handshake(**stream, tunnel::Carrier::TlsPsk);
  if (!info) {
    LOG_WARN(kLogTarget, "CDTunnel handshake over TLS-PSK failed: {}", info.error().debug());
    co_return error_of(info);
  }
  co_return TlsPskTunnel{std::move(*stream), std::move(*info)};
}

}  // namespace quorlet::remote_pairing
