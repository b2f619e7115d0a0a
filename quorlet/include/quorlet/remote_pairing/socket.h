// The two transports of the remote pairing control channel.
//
// Over TCP (the Wi-Fi roads) each envelope is a frame of "RPPairing", a 16-bit big-endian body length and compact
// JSON whose object members stand in ascending byte order of their keys; the framing functions are pure and
// RpPairingSocket is the thin loop that moves frames over the stream.
//
// Over USB the device's untrusted tunnel service carries each envelope as an XPC dictionary on a RemoteXPC
// connection (RemoteXpcPairingSocket); bytes inside bodies are XPC data there.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/xpc/xpc.h"

namespace quorlet::remote_pairing {

// The transport operations that the control-channel client and the pairing flows are written against.
template <class T>
concept RpPairingSocketProvider = requires(T& socket, const platform::plist::Value& value,
                                           std::uint64_t sequence_number, std::span<const std::uint8_t> bytes) {
  { socket.send_plain(value, sequence_number) } -> std::same_as<asio::awaitable<Result<void>>>;
  { socket.recv_plain() } -> std::same_as<asio::awaitable<Result<platform::plist::Value>>>;
  { socket.serialize_bytes(bytes) } -> std::same_as<platform::plist::Value>;
  { socket.deserialize_bytes(value) } -> std::same_as<std::optional<std::vector<std::uint8_t>>>;
};

inline constexpr std::size_t kFrameHeaderSize = 11;  // "RPPairing" and the body length
inline constexpr std::size_t kMaxFrameBody = 0xFFFF;

// {"message":{"plain":{"_0":body}},"originatedBy":…,"sequenceNumber":n}
platform::plist::Value plain_envelope(platform::plist::Value body, std::string originated_by,
                                      std::uint64_t sequence_number);
// {"message":{"streamEncrypted":{"_0":base64 of sealed}},"originatedBy":…,"sequenceNumber":n}
platform::plist::Value encrypted_envelope(std::span<const std::uint8_t> sealed, std::string originated_by,
                                          std::uint64_t sequence_number);
// The whole frame. A body that cannot be written as JSON, or is longer than 65,535 bytes, fails with Json.
Result<std::vector<std::uint8_t>> encode_frame(const platform::plist::Value& envelope);
// The body length announced by a frame header; the magic is not compared.
std::uint16_t frame_body_length(std::span<const std::uint8_t, kFrameHeaderSize> header);
// One JSON value (white space around it allowed): its message.plain._0 when it has one, else the whole value.
Result<platform::plist::Value> decode_frame_body(std::span<const std::uint8_t> body);

class RpPairingSocket {
 public:
  // `originated_by` is "host" for the control-channel client, "device" for the pairing responder.
  RpPairingSocket(DeviceSocketPtr stream, std::string originated_by)
      : stream_(std::move(stream)), originated_by_(std::move(originated_by)) {}

  asio::awaitable<Result<void>> send_plain(const platform::plist::Value& body, std::uint64_t sequence_number);
  asio::awaitable<Result<void>> send_encrypted(std::vector<std::uint8_t> sealed, std::uint64_t sequence_number);
  // No deadline of its own: callers bound their waits.
  asio::awaitable<Result<platform::plist::Value>> recv_plain();

  // Bytes inside a body travel as standard base64 text.
  platform::plist::Value serialize_bytes(std::span<const std::uint8_t> bytes) const;
  std::optional<std::vector<std::uint8_t>> deserialize_bytes(const platform::plist::Value& value) const;

 private:
  asio::awaitable<Result<void>> write_frame(const platform::plist::Value& envelope);

  DeviceSocketPtr stream_;
  std::string originated_by_;
};

static_assert(RpPairingSocketProvider<RpPairingSocket>);

inline constexpr std::string_view kEnvelopeTypeName = "RemotePairing.ControlChannelMessageEnvelope";

// {"mangledTypeName":…,"value":{"message":{"plain":{"_0":body}},"originatedBy":"host","sequenceNumber":uint64 n}},
// body integers as int64. A body with no XPC form (dates, UIDs, integers above 2^63 - 1) is InvalidArgument.
Result<xpc::XPCObject> xpc_envelope(platform::plist::Value body, std::uint64_t sequence_number);
// The "value" of a received envelope: its message.plain._0 when it has one, else the whole "value"; the type name
// is not examined. A body that is not a dictionary holding "value" is UnexpectedResponse.
Result<platform::plist::Value> xpc_envelope_body(platform::plist::Value received);

// The host's end only: it has no encrypted send, since nothing on the USB road sends encrypted requests.
class RemoteXpcPairingSocket {
 public:
  // Whether the service's own first message, which it sends once the channels are set up, has been taken off the
  // connection before the socket gets it, or may still come.
  enum class FirstMessage { Taken, Owed };

  // A RemoteXPC connection whose channels are already set up.
  explicit RemoteXpcPairingSocket(xpc::RemoteXpcClient connection, FirstMessage first = FirstMessage::Taken)
      : connection_(std::move(connection)), first_message_owed_(first == FirstMessage::Owed) {}

  asio::awaitable<Result<void>> send_plain(const platform::plist::Value& body, std::uint64_t sequence_number);
  // No deadline of its own: callers bound their waits. While the service's first message is owed, the first
  // message read is passed over when it is that one: a message that is no reply and no envelope (a slow service
  // sends it after the host has given up waiting and spoken). Anything else is read as an answer.
  asio::awaitable<Result<platform::plist::Value>> recv_plain();

  platform::plist::Value serialize_bytes(std::span<const std::uint8_t> bytes) const;
  std::optional<std::vector<std::uint8_t>> deserialize_bytes(const platform::plist::Value& value) const;

 private:
  xpc::RemoteXpcClient connection_;
  bool first_message_owed_ = false;
};

static_assert(RpPairingSocketProvider<RemoteXpcPairingSocket>);

}  // namespace quorlet::remote_pairing
