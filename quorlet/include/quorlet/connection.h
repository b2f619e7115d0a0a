// DeviceConnection: one stream to one service port of a device, speaking length-prefixed property lists.
//
// Every lockdown-style service frames its messages as a 32-bit big-endian byte count followed by one property
// list (XML when we send, XML or binary when the device answers). A reply that carries "Error" is turned into
// the matching DeviceError before the caller sees it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"

namespace quorlet {

struct PairingFile;

// Largest service message we accept. The biggest real reply is installation_proxy's list of every installed app
// with its attributes, which on a device with thousands of apps runs to tens of megabytes; 64 MiB leaves room
// for that while keeping a hostile length prefix from making us allocate gigabytes.
inline constexpr std::uint32_t kMaxServiceMessageSize = 64u * 1024 * 1024;

// How long a device may leave a reply unanswered, or a transfer to or from it unmoved, before the exchange fails
// with Timeout. A request and its reply must also be whole within kWholeReplyStalls times this (stall_watchdog.h);
// an upload within upload_deadline, which grows with its size.
inline constexpr std::chrono::seconds kReplyTimeout{15};

// A failed read or write of a device stream as a DeviceError: a stall past its limit is Timeout.
DeviceError stream_failure(std::error_code io_error);

class DeviceConnection {
 public:
  DeviceConnection(DeviceSocketPtr socket, std::string label);

  DeviceConnection(DeviceConnection&&) noexcept = default;
  DeviceConnection& operator=(DeviceConnection&&) noexcept = default;

  // Frames and sends one property list (in practice a dictionary).
  asio::awaitable<Result<void>> send_plist(platform::plist::Value message);
  // Reads one message; a reply holding "Error" comes back as the matching DeviceError.
  asio::awaitable<Result<platform::plist::Dictionary>> read_plist();
  // The same for a step on which the device works longer than reply_limit allows.
  asio::awaitable<Result<platform::plist::Dictionary>> read_plist(std::chrono::steady_clock::duration limit);
  // send_plist then read_plist under one watchdog for the exchange instead of one per read or write: one stall limit,
  // and one deadline for the whole.
  asio::awaitable<Result<platform::plist::Dictionary>> request(platform::plist::Value message);
  // Exactly n bytes with no framing, for binary protocols that carry their own headers. The caller bounds n.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_raw(std::size_t n);
  // Writes bytes with no framing, for the same binary protocols and image uploads.
  asio::awaitable<Result<void>> send_raw(std::span<const std::uint8_t> bytes);
  // The same for bytes handed over with shared ownership (not null): a stream that keeps written bytes queued past
  // the write (a tunnel's stack) keeps a share of them instead of a copy.
  asio::awaitable<Result<void>> send_raw(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  // The check-in a service reached through RSD expects before its own protocol starts.
  asio::awaitable<Result<void>> rsd_checkin();
  // Replaces the stream by a TLS client stream over it, authenticated with the pairing file (quorlet/src/tls.cpp).
  // After a failed handshake the connection has no stream.
  asio::awaitable<Result<void>> start_tls(PairingFile pairing_file, bool legacy);

  // The stall limit of every exchange on this connection (the TLS handshake as a whole); it also sets the deadline
  // of each request and reply.
  std::chrono::steady_clock::duration reply_limit = kReplyTimeout;
  // Sent as "Label" in lockdown-style requests.
  std::string label;
  // Set from lockdown's "UniqueDeviceID" when a service is opened through lockdown.
  std::optional<std::string> udid;
  // Empty only after a TLS upgrade took the stream and its handshake failed.
  DeviceSocketPtr socket;

 private:
  // `owner`, when not null, keeps `bytes` alive and unchanged.
  asio::awaitable<Result<void>> send_raw(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner);
};

// The framing on its own, so it can be checked without a stream.
// The length prefix and XML bytes of one outgoing message.
Result<std::vector<std::uint8_t>> encode_service_message(const platform::plist::Value& message);
// Checks a received length prefix against kMaxServiceMessageSize; returns the body length.
Result<std::uint32_t> decode_service_length(std::span<const std::uint8_t, 4> prefix);
// Parses one received body: a dictionary, or the error its "Error" key names.
Result<platform::plist::Dictionary> decode_service_body(std::span<const std::uint8_t> body);

}  // namespace quorlet
