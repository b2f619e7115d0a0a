"""The device's CoreDeviceProxy service: the CDTunnel handshake, then the host's raw IP packets bridged to a
TUN device in devsim's network namespace. There the kernel answers for the device's tunnel address, and the
device's RSD endpoint and the services of the RSD door listen on ordinary sockets bound to that address.

A CDTunnel packet is "CDTunnel", a 16-bit big-endian length and that many bytes of JSON.
"""
import asyncio
import json
import logging
import os
import struct

import registry
import rsd
import rsd_door  # noqa: F401  (registers the services a tunnel's RSD table lists)
import untrusted_tunnel  # noqa: F401
from config_check import is_integer
from framing import FrameError
from streams import SOCKET_BUFFER, SocketTransport, Stream

log = logging.getLogger("devsim.tunnel")

SERVICE = "com.apple.internal.devicecompute.CoreDeviceProxy"
MAGIC = b"CDTunnel"
HANDSHAKE_DEADLINE = 10.0
DEFAULT_MTU = 1500
IPV6_MIN_MTU = 1280
MAX_IP_PACKET = 40 + 0xFFFF
# What the kernel's packets for the host may gather before they go in one write: past it, the TUN device is not read
# until that write is out.
TO_HOST_BATCH = 1 << 18
_U16 = struct.Struct(">H")


async def read_cdtunnel(stream):
    """The JSON value of one CDTunnel packet."""
    magic = await stream.read_exactly(len(MAGIC))
    if magic != MAGIC:
        raise FrameError(f"not a CDTunnel packet: {magic!r}")
    length = int.from_bytes(await stream.read_exactly(2), "big")
    try:
        return json.loads(await stream.read_exactly(length))
    except ValueError as exc:
        raise FrameError(f"CDTunnel body is not JSON: {exc}") from exc


def cdtunnel_packet(value):
    body = json.dumps(value, separators=(",", ":")).encode()
    return MAGIC + len(body).to_bytes(2, "big") + body


def ip_packet_length(buffer, offset=0):
    """The length of the IP packet at `offset` in `buffer` (which holds at least its first byte), or None while its
    header is incomplete."""
    version = buffer[offset] >> 4
    if version == 6:
        return 40 + _U16.unpack_from(buffer, offset + 4)[0] if len(buffer) - offset >= 6 else None
    if version == 4:
        if len(buffer) - offset < 4:
            return None
        length = _U16.unpack_from(buffer, offset + 2)[0]
        if length < 20:
            raise FrameError(f"IPv4 total length {length} is shorter than its header")
        return length
    raise FrameError(f"not an IP packet (version {version})")


async def serve_tunnel(device, stream, request, tunnels, service):
    """Answers a host's CDTunnel request on `stream` and carries its packets until either side ends the tunnel;
    the request is recorded under `service`, and the open tunnel is kept in the set `tunnels` while it runs.
    Both the CoreDeviceProxy service and the Wi-Fi tunnel listener end here."""
    kind = request.get("type") if isinstance(request, dict) and isinstance(request.get("type"), str) else ""
    device.sim.record_request(service, device.udid, kind, request)
    if kind != "clientHandshakeRequest" or not is_integer(request.get("mtu")):
        log.info("device %s: %r is no CDTunnel handshake request; the connection is closed", device.udid, request)
        return
    settings = device.tunnel
    if "reply" in settings:
        # A handshake reply given by the test: sent as it is, and no packets are carried.
        await stream.write(cdtunnel_packet(settings["reply"]))
        while await stream.read_some():
            pass
        return
    namespace = device.sim.tunnel_namespace
    if namespace is None:
        log.warning("device %s: tunnels are unavailable: %s", device.udid, device.sim.tunnels_unavailable)
        return
    tunnel = Tunnel(device, namespace, stream)
    tunnels.add(tunnel)
    try:
        await tunnel.open()
        await stream.write(cdtunnel_packet(tunnel.handshake_reply()))
        await tunnel.bridge()
    finally:
        tunnels.discard(tunnel)
        tunnel.close()


class CoreDeviceProxy:
    def __init__(self, device):
        self.device = device

    async def serve(self, stream):
        try:
            request = await asyncio.wait_for(read_cdtunnel(stream), HANDSHAKE_DEADLINE)
        except asyncio.TimeoutError:
            log.info("device %s: no CDTunnel handshake request in time", self.device.udid)
            return
        await serve_tunnel(self.device, stream, request, self.device.tunnels, "core_device_proxy")


# What a device tells a host about itself in its RSD answer, by the lockdown value each is taken from.
RSD_TEXT_PROPERTIES = {"ProductType": "ProductType", "OSVersion": "ProductVersion", "BuildVersion": "BuildVersion",
                       "ProductName": "ProductName", "DeviceClass": "DeviceClass", "SerialNumber": "SerialNumber"}
RSD_NUMBER_PROPERTIES = ("ChipID", "UniqueChipID")


def rsd_properties(device):
    """The "Properties" of the device's RSD answer: its identity as its lockdown values give it, the numbers as
    unsigned integers; values that are missing or of another kind are left out."""
    values = device.values[""]
    properties = {"UniqueDeviceID": device.udid}
    for name, key in RSD_TEXT_PROPERTIES.items():
        if isinstance(values.get(key), str):
            properties[name] = values[key]
    for key in RSD_NUMBER_PROPERTIES:
        if is_integer(values.get(key)) and 0 <= values[key] < 1 << 64:
            properties[key] = {"$uint": values[key]}
    return properties


class Tunnel:
    """One open tunnel: its TUN device and the listeners bound to the device's address in it."""

    def __init__(self, device, namespace, stream):
        self.device = device
        self.namespace = namespace
        self.stream = stream
        self.mtu = int(device.tunnel.get("mtu", DEFAULT_MTU))
        self.server_address, self.client_address, self.prefix = namespace.next_addresses()
        self.fd = None
        self.servers = []
        self.streams = set()
        self.ports = {}  # RSD name -> port
        self.rsd_port = None

    async def open(self):
        self.fd, self.interface = await self.namespace.open_tun(self.server_address, self.prefix,
                                                                max(self.mtu, IPV6_MIN_MTU))
        omitted = set(self.device.tunnel.get("omit_services", []))
        entries = {}
        for name in registry.names(registry.RSD):
            if name not in omitted:
                handler = registry.lookup(registry.RSD, name)
                self.ports[name] = await self._serve(self._service_client(handler))
                entries[name] = {"Entitlement": getattr(handler, "entitlement", rsd_door.TRUSTED_LOCKDOWN),
                                 "Port": str(self.ports[name]),
                                 "Properties": {"UsesRemoteXPC": getattr(handler, "uses_remote_xpc", False)}}
        table = {"services": entries, "properties": rsd_properties(self.device)}
        self.rsd_port = await self._serve(rsd.Rsd(table).serve_connection)

    async def _serve(self, on_client):
        sock = await self.namespace.listen(self.server_address)
        server = await asyncio.start_server(on_client, sock=sock, limit=SOCKET_BUFFER)
        self.servers.append(server)
        return sock.getsockname()[1]

    def _service_client(self, handler):
        async def on_client(reader, writer):
            service = handler(self.device)
            if hasattr(service, "serve_connection"):
                try:
                    await service.serve_connection(reader, writer)
                finally:
                    writer.close()
                return
            stream = Stream(SocketTransport(reader, writer))
            self.streams.add(stream)
            try:
                await service.serve(stream)
            except (FrameError, ConnectionError) as exc:
                log.info("device %s tunnel connection dropped: %s", self.device.udid, exc)
            finally:
                self.streams.discard(stream)
                stream.close()
        return on_client

    def handshake_reply(self):
        return {"clientParameters": {"address": str(self.client_address), "mtu": self.mtu,
                                     "netmask": "ffff:ffff:ffff:ffff::"},
                "serverAddress": str(self.server_address), "serverRSDPort": self.rsd_port,
                "type": "serverHandshakeResponse"}

    def describe(self):
        return {"udid": self.device.udid, "server_address": str(self.server_address),
                "client_address": str(self.client_address), "rsd_port": self.rsd_port, "mtu": self.mtu,
                "services": self.ports}

    async def bridge(self):
        to_host = asyncio.ensure_future(self._to_host())
        try:
            await self._to_kernel()
        finally:
            # Here, not in to_host: the descriptor is closed before the cancelled to_host runs again.
            asyncio.get_running_loop().remove_reader(self.fd)
            to_host.cancel()

    async def _to_host(self):
        """The packets the kernel wrote since the last send go to the host in one write. They are read into one
        buffer made once, which is read no further while it is full: the kernel then holds back the rest."""
        loop = asyncio.get_running_loop()
        batch = memoryview(bytearray(TO_HOST_BATCH + MAX_IP_PACKET))
        filled = 0
        ready = asyncio.Event()
        reading = False
        failed = False

        def readable():
            nonlocal filled, reading, failed
            try:
                while filled <= TO_HOST_BATCH:
                    filled += os.readv(self.fd, [batch[filled:]])
            except BlockingIOError:
                pass
            except OSError as exc:
                log.info("device %s: TUN read failed: %s", self.device.udid, exc)
                failed = True
            if filled > TO_HOST_BATCH or failed:
                loop.remove_reader(self.fd)
                reading = False
            ready.set()

        try:
            while not failed:
                if not reading:
                    loop.add_reader(self.fd, readable)
                    reading = True
                await ready.wait()
                ready.clear()
                if not filled:
                    continue
                packets = bytes(batch[:filled])
                filled = 0
                try:
                    await self.stream.write(packets)
                except (ConnectionError, OSError):
                    break
            if reading:
                loop.remove_reader(self.fd)
        finally:
            self.stream.close()

    async def _to_kernel(self):
        """Each whole packet of what the host sent goes to the kernel as a slice of the bytes read, uncopied; only a
        packet cut by the end of a read is gathered, once its end has come."""
        held = bytearray()  # the start of a packet cut by the end of the last read

        def packets(view):
            offset = 0
            if held:
                if len(held) < 6:
                    offset = min(6 - len(held), len(view))
                    held.extend(view[:offset])
                length = ip_packet_length(held)
                if length is None:
                    return
                missing = length - len(held)
                if missing > len(view) - offset:
                    held.extend(view[offset:])
                    return
                held.extend(view[offset:offset + missing])
                offset += missing
                self._write_packet(held)
                held.clear()
            end = len(view)
            while offset < end:
                length = ip_packet_length(view, offset)
                if length is None or end - offset < length:
                    held.extend(view[offset:])
                    return
                self._write_packet(view[offset:offset + length])
                offset += length

        await self.stream.pass_on(None, packets)

    def _write_packet(self, packet):
        try:
            os.write(self.fd, packet)
        except OSError as exc:
            log.info("device %s: the kernel refused a packet from the host: %s", self.device.udid, exc)

    def kill(self):
        """Ends the tunnel as a device that drops it would: the host's stream closes and the bridge stops."""
        self.stream.close()

    def close(self):
        """Ends the tunnel: the host's stream, the TUN device (its address goes with it) and every listener."""
        self.stream.close()
        for server in self.servers:
            server.close()
        for stream in list(self.streams):
            stream.close()
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


registry.register(registry.LOCKDOWN, [SERVICE], CoreDeviceProxy)
