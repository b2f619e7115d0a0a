// Client of the device multiplexer: its address, packets, requests, notices and device records.
//
// Every packet is a 16-byte little-endian header (length including the header, version, message type, tag)
// followed by a property-list payload. We always send version 1, message type 8 and the connection's tag; of a
// received header only the length is used.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/plist/value.h"
#include "quorlet/connection.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/usbmuxd/des.h"

namespace quorlet::usbmuxd {

// Largest packet payload we accept. Replies are device lists, stored pair records (a few KiB) and short result
// dictionaries; 16 MiB covers a list of hundreds of devices with a wide margin.
inline constexpr std::uint32_t kMaxPacketPayload = 16u * 1024 * 1024;
inline constexpr std::size_t kPacketHeaderSize = 16;

class UsbmuxdConnection;

// Where the multiplexer listens: a TCP endpoint, or a Unix socket (the platform's usual place on Linux).
class UsbmuxdAddr {
 public:
  struct TcpSocket {
    asio::ip::tcp::endpoint endpoint;
    friend bool operator==(const TcpSocket&, const TcpSocket&) = default;
  };
  struct UnixSocket {
    std::string path;
    friend bool operator==(const UnixSocket&, const UnixSocket&) = default;
  };
  using Variant = std::variant<TcpSocket, UnixSocket>;

  UsbmuxdAddr(Variant where) : where_(std::move(where)) {}

  // The platform's own multiplexer socket, /var/run/usbmuxd.
  static UsbmuxdAddr platform_default();
  // "host:port" (IPv4 or [IPv6] literal) or "UNIX:/path".
  static Result<UsbmuxdAddr> parse(std::string_view text);

  const Variant& where() const { return where_; }
  // TcpSocket(127.0.0.1:27015) or UnixSocket("/var/run/usbmuxd").
  std::string debug() const;

  asio::awaitable<Result<UsbmuxdConnection>> connect(std::uint32_t tag) const;

  friend bool operator==(const UsbmuxdAddr&, const UsbmuxdAddr&) = default;

 private:
  Variant where_;
};

// How the multiplexer reaches a device.
struct ConnectionType {
  struct Usb {
    friend bool operator==(const Usb&, const Usb&) = default;
  };
  struct Network {
    asio::ip::address address;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Unknown {
    std::string text;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Usb, Network, Unknown> kind;

  // Usb, Network(192.168.1.5), Unknown("usb").
  std::string debug() const;
  friend bool operator==(const ConnectionType&, const ConnectionType&) = default;
};
using UsbmuxdConnectionType = ConnectionType;

struct UsbmuxdDevice {
  UsbmuxdConnectionType connection_type;
  std::string udid;
  std::uint32_t device_id = 0;

  // Converts a device entry (from a list or an "Attached" notice), reading its raw socket-address bytes.
  static Result<UsbmuxdDevice> from_entry(DeviceListEntry entry);

  friend bool operator==(const UsbmuxdDevice&, const UsbmuxdDevice&) = default;
};

struct UsbmuxdListenEvent {
  struct Attached {
    UsbmuxdDevice device;
    friend bool operator==(const Attached&, const Attached&) = default;
  };
  struct Detached {
    std::uint32_t device_id = 0;
    friend bool operator==(const Detached&, const Detached&) = default;
  };
  std::variant<Attached, Detached> event;
  friend bool operator==(const UsbmuxdListenEvent&, const UsbmuxdListenEvent&) = default;
};

// One outgoing packet; the payload is already in its XML form so that its length is known.
struct UsbmuxdPacket {
  std::vector<std::uint8_t> payload;
  std::uint32_t header_length = 0;
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;

  static Result<UsbmuxdPacket> create(const platform::plist::Dictionary& payload, std::uint32_t version,
                                      std::uint32_t message, std::uint32_t tag);
};

std::vector<std::uint8_t> usbmuxd_packet_to_bytes(const UsbmuxdPacket& packet);
// The payload size a received header announces, checked against kMaxPacketPayload.
Result<std::uint32_t> decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize> header);
// A received payload as a dictionary.
Result<platform::plist::Dictionary> decode_packet_payload(std::span<const std::uint8_t> payload);

// "PortNumber" of Connect: the port in network byte order read as a little-endian number.
constexpr std::uint16_t swap_port(std::uint16_t port) { return static_cast<std::uint16_t>((port >> 8) | (port << 8)); }
// The result of a Connect reply's "Number".
Result<void> connect_result(const platform::plist::Dictionary& reply);

class UsbmuxdListenStream;

// How long the multiplexer may leave a request unanswered (or a packet half sent) before it fails with Timeout; a
// request and its reply must also be whole within kWholeReplyStalls times this. Attach and detach notices come when
// they come and are not waited for under any limit; once a notice has begun, its rest is held to the same limits,
// counted from its first byte.
inline constexpr std::chrono::seconds kMultiplexerReplyTimeout{15};

class UsbmuxdConnection {
 public:
  UsbmuxdConnection(DeviceSocketPtr socket, std::uint32_t tag);

  asio::awaitable<Result<void>> write_plist(platform::plist::Dictionary message);
  // The reply to a request, within reply_limit.
  asio::awaitable<Result<platform::plist::Dictionary>> read_plist();

  asio::awaitable<Result<std::vector<UsbmuxdDevice>>> get_devices();
  // Subscribes to attach and detach notices. On success the stream takes this connection's socket over and the
  // connection is left without one.
  asio::awaitable<Result<UsbmuxdListenStream>> listen();
  asio::awaitable<Result<PairingFile>> get_pair_record(std::string udid);
  asio::awaitable<Result<std::string>> get_buid();
  // Consumes the connection: on success its socket relays to the device port.
  static asio::awaitable<Result<DeviceConnection>> connect_to_device(UsbmuxdConnection connection,
                                                                     std::uint32_t device_id, std::uint16_t port,
                                                                     std::string label);

  std::uint32_t tag() const { return tag_; }

  std::chrono::steady_clock::duration reply_limit = kMultiplexerReplyTimeout;

 private:
  friend class UsbmuxdListenStream;
  // One packet within the limits of a reply; with `open_ended_start` (a notice) they start at its first byte, which
  // may take as long as it takes.
  asio::awaitable<Result<platform::plist::Dictionary>> read_packet(bool open_ended_start);
  // One request and its reply.
  asio::awaitable<Result<platform::plist::Dictionary>> exchange(platform::plist::Dictionary request);
  // A request as the bytes of one packet with this connection's tag.
  Result<std::vector<std::uint8_t>> packet_bytes(const platform::plist::Dictionary& message) const;

  DeviceSocketPtr socket_;
  std::uint32_t tag_;
};

class UsbmuxdListenStream {
 public:
  explicit UsbmuxdListenStream(UsbmuxdConnection connection) : connection_(std::move(connection)) {}

  // The next notice, the read error that ends the stream (once), or nullopt after that.
  asio::awaitable<std::optional<Result<UsbmuxdListenEvent>>> next_listen_event();

 private:
  UsbmuxdConnection connection_;
  bool ended_ = false;
};

}  // namespace quorlet::usbmuxd
