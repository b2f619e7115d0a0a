// The protected byte stream of a Wi-Fi tunnel on records a device sends, sealed under the stream's own keys so
// that they get past the MAC: application data of any size (past TLS's bound too), empty records, alerts, records
// of other types, and records that were tampered with, sealed under the wrong sequence number, announced longer
// than TLS allows or cut off by the end of the connection. The plaintext read, in reads and transport pieces of the
// input's chosen sizes, is the application data up to the first record that ends the stream, and the stream ends as
// that record says. What the stream writes opens under the keys of the other direction, a gather write's as full
// records numbered in turn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "platform/bytes/byte_reader.h"
#include "quorlet/remote_pairing/tls_psk.h"
#include "support/scripted_socket.h"

using namespace quorlet::remote_pairing;

namespace {

constexpr std::uint64_t kFirstSequence = 1;

const TlsPskKeys& keys(bool sha384) {
  static const TlsPskKeys sha1_keys = tls_key_expansion(TlsBytes(48, 1), TlsBytes(32, 2), TlsBytes(32, 3), false);
  static const TlsPskKeys sha384_keys = tls_key_expansion(TlsBytes(48, 1), TlsBytes(32, 2), TlsBytes(32, 3), true);
  return sha384 ? sha384_keys : sha1_keys;
}

// Records are sealed with the client's write keys; the device's are the server's.
TlsPskKeys device_keys(const TlsPskKeys& stream_keys) {
  TlsPskKeys device = stream_keys;
  device.client_write_key = stream_keys.server_write_key;
  device.client_write_mac_key = stream_keys.server_write_mac_key;
  return device;
}

struct Script {
  TlsBytes bytes;       // what the device sends
  TlsBytes plaintext;   // the application data the stream must give
  std::error_code end;  // and how it must end then
};

// Each op: the content type, a 16-bit plaintext length, a mode (bit 0 flips a bit of the sealed fragment, bit 1
// seals under the next sequence number, bit 2 cuts the record short and ends the input, bit 3 announces a fragment
// longer than TLS allows), then the plaintext.
Script build_script(const TlsPskKeys& sealing, std::span<const std::uint8_t> input) {
  Script script;
  std::optional<std::error_code> ended;
  std::uint64_t sequence = kFirstSequence;
  while (input.size() >= 4) {
    const std::uint8_t type = input[0];
    const std::size_t length = platform::bytes::load_le<std::uint16_t>(input, 1).value() % (kTlsMaxPlaintext + 1025);
    const std::uint8_t mode = input[3];
    input = input.subspan(4);
    const auto plaintext = input.first(std::min(length, input.size()));
    input = input.subspan(plaintext.size());

    const bool tampered = mode & 1;
    const bool wrong_sequence = mode & 2;
    const bool cut = mode & 4;
    const bool announced_too_long = mode & 8;
    TlsBytes fragment = tls_record_encrypt(sealing, sequence + (wrong_sequence ? 1 : 0), type, plaintext);
    if (tampered) fragment[std::size_t{mode} * 13 % fragment.size()] ^= 0x10;
    TlsBytes record = tls_record_bytes(type, fragment);
    if (cut) record.pop_back();
    if (announced_too_long) record[3] = record[4] = 0xFF;
    script.bytes.insert(script.bytes.end(), record.begin(), record.end());
    if (ended) {
      if (cut) break;
      continue;
    }
    if (announced_too_long) {
      ended = make_error_code(TlsPskErrc::record_too_long);
      break;
    }
    if (cut) {
      ended = make_error_code(quorlet::StreamErrc::early_eof);
      break;
    }
    if (tampered || wrong_sequence) {
      ended = make_error_code(TlsPskErrc::record_rejected);
      continue;
    }
    if (plaintext.size() > kTlsMaxPlaintext) {
      ended = make_error_code(TlsPskErrc::record_too_long);
      continue;
    }
    ++sequence;
    if (plaintext.empty()) continue;
    if (type == tls_content::kApplicationData) {
      script.plaintext.insert(script.plaintext.end(), plaintext.begin(), plaintext.end());
    } else if (type == tls_content::kAlert && plaintext.size() == 2 && plaintext[1] == 0) {
      ended = std::error_code(asio::error::eof);
    } else {
      ended = make_error_code(type == tls_content::kAlert ? TlsPskErrc::peer_alert : TlsPskErrc::unexpected_record);
    }
  }
  script.end = ended.value_or(std::error_code(asio::error::eof));
  return script;
}

// A gather write of `pieces` on a stream whose next record is numbered `sequence`: as much of their bytes as the
// gather limit allows goes out in order, as full records numbered on from `sequence` but for the last, and nothing
// else is written.
asio::awaitable<void> check_gather(TlsPskStream& stream, const testsupport::ScriptedSocketState& peer,
                                   const TlsPskKeys& stream_keys, std::span<const std::span<const std::uint8_t>> pieces,
                                   std::uint64_t sequence) {
  TlsBytes given;
  for (const auto piece : pieces) given.insert(given.end(), piece.begin(), piece.end());
  const std::size_t before = peer.written.size();
  const auto taken = co_await stream.write_gather(pieces);
  if (!taken || *taken != std::min(given.size(), TlsPskStream::kGatherLimit)) std::abort();
  auto records = std::span(peer.written).subspan(before);
  TlsBytes opened;
  while (!records.empty()) {
    if (records.size() < kTlsRecordHeaderSize || records[0] != tls_content::kApplicationData) std::abort();
    const std::size_t length = platform::bytes::load_be<std::uint16_t>(records, 3).value();
    if (records.size() < kTlsRecordHeaderSize + length) std::abort();
    auto plaintext = tls_record_decrypt(stream_keys, false, sequence++, tls_content::kApplicationData,
                                        records.subspan(kTlsRecordHeaderSize, length));
    records = records.subspan(kTlsRecordHeaderSize + length);
    if (!plaintext || plaintext->empty() || plaintext->size() > kTlsMaxPlaintext) std::abort();
    if (!records.empty() && plaintext->size() != kTlsMaxPlaintext) std::abort();
    opened.insert(opened.end(), plaintext->begin(), plaintext->end());
  }
  if (opened.size() != *taken || !std::equal(opened.begin(), opened.end(), given.begin())) std::abort();
  if (stream.write_seq() != sequence) std::abort();
}

// Reads the stream to its end, then writes once, then, if the stream still writes, gathers what it read, cut in
// `cut`-byte pieces with an empty one after each, `rounds` times over.
asio::awaitable<void> read_all(std::shared_ptr<testsupport::ScriptedSocketState> peer, const TlsPskKeys& stream_keys,
                               std::size_t read_size, std::size_t cut, std::size_t rounds, TlsBytes& read,
                               std::error_code& end) {
  TlsPskStream stream(std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer),
                      stream_keys, kFirstSequence, kFirstSequence);
  TlsBytes buffer(read_size);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      end = n.error();
      break;
    }
    read.insert(read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // A failed stream writes nothing more; one that ended cleanly still writes.
  const auto written = co_await stream.write_some(std::span(read).first(std::min(read.size(), read_size)));
  if (written.has_value() != (end == asio::error::eof)) std::abort();
  if (written && *written > 0) {
    const auto record = std::span(peer->written).subspan(kTlsRecordHeaderSize);
    const auto opened = tls_record_decrypt(stream_keys, false, kFirstSequence, tls_content::kApplicationData, record);
    if (!opened || !std::equal(opened->begin(), opened->end(), read.begin())) std::abort();
  }
  if (!written) co_return;
  // Past twice the gather limit more pieces would only be passed over.
  std::vector<std::span<const std::uint8_t>> pieces;
  std::size_t given = 0;
  for (std::size_t round = 0; round < rounds && given <= 2 * TlsPskStream::kGatherLimit; ++round) {
    for (std::size_t at = 0; at < read.size() && given <= 2 * TlsPskStream::kGatherLimit; at += cut) {
      pieces.push_back(std::span(read).subspan(at, std::min(cut, read.size() - at)));
      pieces.emplace_back();
      given += pieces[pieces.size() - 2].size();
    }
  }
  co_await check_gather(stream, *peer, stream_keys, pieces, kFirstSequence + (*written > 0 ? 1 : 0));
}

}  // namespace

// Input: one byte for the suite and the read size, one for the transport's piece size and the gather's pieces, then
// the ops.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TlsPskKeys& stream_keys = keys(data[0] & 1);
  const std::size_t read_size = 1 + (std::size_t{data[0]} >> 1) * 131;
  const Script script = build_script(device_keys(stream_keys), {data + 2, size - 2});

  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  peer->queue(script.bytes);
  peer->piece = 1 + std::size_t{data[1]} * 67;
  TlsBytes read;
  std::error_code end;
  asio::io_context io;
  const std::size_t cut = 1 + std::size_t{data[1]} * 131;
  const std::size_t rounds = 1 + data[1] % 41;
  asio::co_spawn(io, read_all(peer, stream_keys, read_size, cut, rounds, read, end), asio::detached);
  io.run();
  if (read != script.plaintext || end != script.end) std::abort();
  return 0;
}
