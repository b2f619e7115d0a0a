// The Wi-Fi route of a device paired over Wi-Fi, reopened from its remote-pairing file: the device found by its
// advertisement, proved by pair-verify, asked for a tunnel listener, and reached through the TLS pre-shared-key
// tunnel and the TCP/IP stack inside it.
#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/discovery.h"
#include "platform/mdns/mdns.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"
#include "quorlet/remote_pairing/socket.h"
#include "quorlet/tcp/tcp.h"

namespace tallowick::backend::wireless {

inline constexpr const char* kRemotePairingService = "_remotepairing._tcp.local.";
inline constexpr const char* kNoAltIrk = "pairing file has no alt_irk";

// The device that made the pairing: its TXT "authTag" is the tag of its own TXT "identifier" under the key the
// device gave at pair-setup. The identifier is not compared with anything kept.
bool paired_device_matches(const platform::mdns::ResolvedService& service, std::span<const std::uint8_t> alt_irk);

// The control channel of a Wi-Fi route, whose pair-verify keyed the tunnel.
using WirelessClient = quorlet::remote_pairing::RemotePairingClient<quorlet::remote_pairing::RpPairingSocket>;

// Everything up to the stack, which is not started yet.
struct WirelessTunnel {
  WirelessClient client;  // pair-verified; its session key keyed the tunnel
  quorlet::tcp::SoftwareTunnel software;
  std::uint16_t rsd_port = 0;
};

// Finds the device on `interfaces` (6 s), connects (4 s), runs the handshake and pair-verify with the file (an
// unknown device key is PairVerifyFailed), asks for a listener, connects to it on the same address and runs the
// TLS pre-shared-key and CDTunnel handshakes. Nothing goes on the network without the file's alt_irk. Every
// answer of the device has a deadline. What was opened is closed on failure.
asio::awaitable<quorlet::Result<WirelessTunnel>> open_wireless_tunnel(quorlet::remote_pairing::RpPairingFile file,
                                                                      discovery::Interfaces interfaces);

// The tunnel, opened and its stack started on a thread of the tunnel's own, and the device's service table: a
// route that keeps the control connection and the tunnel open while any copy of it lives.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_wireless_route(
    quorlet::remote_pairing::RpPairingFile file, discovery::Interfaces interfaces);

}  // namespace tallowick::backend::wireless
