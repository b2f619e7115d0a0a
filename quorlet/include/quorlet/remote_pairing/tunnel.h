// The Wi-Fi tunnel of a paired device: a TLS 1.2 pre-shared-key handshake on the connection to the device's
// tunnel listener, then the CDTunnel handshake inside the protected stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/tls_psk.h"
#include "quorlet/tunnel.h"

namespace quorlet::remote_pairing {

// A device that has not finished the TLS handshake in this time fails it.
inline constexpr std::chrono::seconds kTlsPskHandshakeTimeout{15};

struct TlsPskTunnel {
  std::unique_ptr<TlsPskStream> stream;  // carries the tunnel's raw IP packets
  tunnel::TunnelInfo info;
};

// One record: 5 header bytes, then the fragment the header announces. An early end is StreamErrc::early_eof; a
// fragment longer than `max_fragment` is a TlsError, refused before it is read.
asio::awaitable<Result<std::pair<std::uint8_t, TlsBytes>>> tls_read_record(DeviceSocket& stream,
                                                                           std::size_t max_fragment);

// The TLS handshake alone, within kTlsPskHandshakeTimeout: the stream that comes out has sent one protected record
// (its Finished) and read the device's. The connection is taken over and closed on any failure; a refusal of the
// device's answers is a TlsError that says what was wrong with them.
asio::awaitable<Result<std::unique_ptr<TlsPskStream>>> tls_psk_handshake(DeviceSocketPtr connection, TlsByteView psk);

// Then the CDTunnel handshake inside the stream. The connection is taken over and closed on any failure. The key is
// used whole and not kept.
asio::awaitable<Result<TlsPskTunnel>> connect_tls_psk_tunnel(DeviceSocketPtr connection, TlsByteView psk);

}  // namespace quorlet::remote_pairing
