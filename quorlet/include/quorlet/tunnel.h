// The CDTunnel handshake that opens a device's tunnel of raw IP packets, and what its reply says of the tunnel.
//
// A CDTunnel packet is the magic "CDTunnel", a 16-bit big-endian body length and a JSON body, both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "quorlet/device_socket.h"
#include "quorlet/error.h"

namespace quorlet::tunnel {

inline constexpr std::string_view kMagic = "CDTunnel";
inline constexpr std::string_view kRequestBody = R"({"mtu":16000,"type":"clientHandshakeRequest"})";
// A device that does not answer the handshake in this time fails it.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

struct TunnelInfo {
  std::string client_address;  // the host's own address inside the tunnel
  std::string netmask;
  std::string server_address;  // the device's address inside the tunnel
  std::uint16_t mtu = 1500;
  std::uint16_t server_rsd_port = 0;

  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

// `TunnelInfo { client_address: "fd00::2", netmask: "", server_address: "fd00::1", mtu: 1500, server_rsd_port: 0 }`
std::string debug(const TunnelInfo& info);

// What carries the handshake, which decides how it is logged: a CoreDeviceProxy service stream (target
// quorlet::tunnel, the reply compact), or the TLS pre-shared-key stream of a Wi-Fi link (target
// quorlet::remote_pairing::tunnel, the request said to go "via TLS", the reply pretty-printed).
enum class Carrier { ServiceStream, TlsPsk };

// Sends the request and reads the reply on the stream, within kHandshakeTimeout.
asio::awaitable<Result<TunnelInfo>> client_handshake(DeviceSocket& stream, Carrier carrier = Carrier::ServiceStream);

// The reply's JSON body read into a TunnelInfo: missing or mistyped keys take their defaults or fail, and
// an MTU or port that does not fit 16 bits fails.
Result<TunnelInfo> parse_reply(std::span<const std::uint8_t> body, Carrier carrier = Carrier::ServiceStream);

// The addresses and segment size a TCP/IP stack runs the tunnel with.
struct TunnelEndpoints {
  asio::ip::address host;
  asio::ip::address peer;
  std::uint16_t mss = 0;
};

// Parses the addresses and refuses a tunnel that could carry nothing: addresses of different IP versions, or an
// MTU below the version's minimum (1280 for IPv6, 576 for IPv4). The segment size is the MTU less 60.
Result<TunnelEndpoints> endpoints(const TunnelInfo& info);

}  // namespace quorlet::tunnel
