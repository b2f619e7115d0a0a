"""Connections that reach a device: its lockdown port, and the one-use ports StartService opened, whether
relayed by the multiplexer or made over TCP without it."""
import asyncio
import ipaddress
import logging

import registry
from device import ConfigError
from framing import FrameError
from lockdown import Lockdown, start_device_tls
from streams import SOCKET_BUFFER, SocketTransport, Stream
import tunnel  # noqa: F401  (registers CoreDeviceProxy)

log = logging.getLogger("devsim.ports")

UNUSED_SERVICE_PORT_SECONDS = 60


async def serve_port(device, stream, service=None, network=False):
    """Lockdown, or the service that StartService opened the port for: (service name, session pairing).
    `network`: the connection reached the device over the network, not over USB."""
    try:
        if service is None:
            await Lockdown(device, network=network).serve(stream)
            return
        name, pairing = service
        if name in device.service_ssl and not await start_device_tls(device, stream, pairing):
            return
        await registry.lookup(registry.LOCKDOWN, name)(device).serve(stream)
    except (FrameError, ConnectionError) as exc:
        log.info("device %s connection dropped: %s", device.udid, exc)
    finally:
        stream.close()


async def serve_socket(device, reader, writer, service=None):
    """Lockdown, or a service StartService opened, reached over TCP without the multiplexer."""
    stream = Stream(SocketTransport(reader, writer))
    if not device.attached:
        stream.close()
        return
    device.streams.add(stream)
    try:
        await serve_port(device, stream, service, network=True)
    finally:
        device.streams.discard(stream)


async def listen_service(device):
    """A port at the address where the device's lockdown listens, for a service StartService opens, as a
    device on the network has: the first connection takes it (or the multiplexer's Connect does); one that is
    never used closes after a while. Returns the port."""
    host = device.tcp_address.rpartition(":")[0].strip("[]")
    server = None

    async def on_client(reader, writer):
        server.close()
        service = device.open_ports.pop(port, None)
        if service is None:
            writer.close()
            return
        await serve_socket(device, reader, writer, service)

    server = await asyncio.start_server(on_client, host, 0, limit=SOCKET_BUFFER)
    port = server.sockets[0].getsockname()[1]
    asyncio.get_running_loop().call_later(UNUSED_SERVICE_PORT_SECONDS, server.close)
    return port


async def listen_lockdown(device):
    """Lockdown on the device's "lockdown_tcp" loopback address; returns the server and its bound address."""
    host, _, port = device.lockdown_tcp.rpartition(":")
    host = host.strip("[]")
    try:
        addr = ipaddress.ip_address(host)
    except ValueError as exc:
        raise ConfigError(f"lockdown_tcp {device.lockdown_tcp!r} is not a loopback address and port") from exc
    if not addr.is_loopback:
        raise ConfigError("lockdown_tcp must be a loopback address")

    async def on_client(reader, writer):
        await serve_socket(device, reader, writer)

    server = await asyncio.start_server(on_client, host, int(port), limit=SOCKET_BUFFER)
    sockname = server.sockets[0].getsockname()
    return server, f"{sockname[0]}:{sockname[1]}" if addr.version == 4 else f"[{sockname[0]}]:{sockname[1]}"
