// Device ports inside a tunnel: a TCP connection through the tunnel's user-space TCP/IP stack, as a DeviceSocket.
#pragma once

#include <cstdint>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/tunnel.h"
#include "velmoor/handle.h"
#include "velmoor/tcp_engine.h"
#include "velmoor/transport.h"

namespace quorlet::tcp {

// The stream as a DeviceSocket. A write waits for the stack's answer (the flush), so a failure shows on the write
// that caused it; the end of the stream reads as the stack reports it (BrokenPipe "channel closed").
DeviceSocketPtr make_stream_socket(asio::any_io_executor executor, velmoor::StreamHandle stream);

// A device stream that carries raw IP packets back to back (a tunnel's service stream) as a stack's transport.
velmoor::PacketTransportPtr packet_transport(DeviceSocketPtr stream);

// The TCP engine of a stack for a tunnel and the packet transport it runs on (velmoor::start_stack).
struct SoftwareTunnel {
  velmoor::TcpEngine engine;
  velmoor::PacketTransportPtr transport;
};

// The stack's endpoint for a tunnel whose packets `stream` carries: host and peer addresses from the tunnel's
// handshake, the MTU less 60 as segment size. Refuses a tunnel that could carry nothing (tunnel::endpoints),
// before any stack exists; the stream is closed then. No I/O.
Result<SoftwareTunnel> software_tunnel(DeviceSocketPtr stream, const tunnel::TunnelInfo& info);

// Opens `port` on the tunnel's peer; a failure is DeviceError::Socket with the stack's I/O error.
asio::awaitable<Result<DeviceSocketPtr>> connect_stream(velmoor::AdapterHandle handle, std::uint16_t port);

}  // namespace quorlet::tcp
