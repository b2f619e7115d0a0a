"""A device on the Wi-Fi network: the remote pairing control channel on the device's own address, its
multicast-DNS announcements, the TLS pre-shared-key tunnel listeners that createListener opens there, and the
device pairing as controller with a host that offers itself.

The control channel (rp_tcp framing) speaks the accessory role with the device's remote-pairing identity, the
one its untrusted tunnel service uses over USB, so a host trusted one way is trusted the other way. With manual
pairing on, each pair-setup is by a fresh six-digit code the device shows (`code`); without it the device
refuses pair-setup over the network and only pair-verify with a host it trusts goes on. A tunnel listener takes
one connection: TLS-PSK under the pair-verify shared secret, the CDTunnel handshake, then the host's IP packets
go to the kernel of devsim's tunnel namespace exactly as a CoreDeviceProxy tunnel's do.
"""
import asyncio
import ipaddress
import json
import logging
import secrets
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from zeroconf import IPVersion, ServiceStateChange
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo

import advertise
import rp_pairing
import rp_tcp
import rp_xpc
import tunnel
from announcement import Announcement
from device import ConfigError
from framing import FrameError

log = logging.getLogger("devsim.wifi")

CONNECT_DEADLINE = 4.0
BROWSE_SECONDS = 10.0
RESOLVE_MILLISECONDS = 3000
UNUSED_LISTENER_SECONDS = 60
NOT_OFFERED = "pairing over Wi-Fi is not offered by this device"
# How long a fresh interface's link-local address may stay tentative (duplicate address detection) at start.
LINK_LOCAL_WAIT_SECONDS = 3.0
LINK_LOCAL_POLL_SECONDS = 0.1


async def _interfaces():
    """The interfaces of the namespace devsim runs in, as `ip -j addr show` lists them (none without iproute2)."""
    try:
        process = await asyncio.create_subprocess_exec("ip", "-j", "addr", "show", stdout=asyncio.subprocess.PIPE,
                                                       stderr=asyncio.subprocess.DEVNULL)
    except OSError:
        return []
    out, _ = await process.communicate()
    try:
        return json.loads(out) if process.returncode == 0 else []
    except ValueError:
        return []


def _is_link_local(text):
    try:
        return ipaddress.IPv6Address(text).is_link_local
    except ValueError:
        return False


async def link_local_beside(address):
    """(IPv6 link-local address, interface name, interface index) of the interface that holds the IPv4 `address`,
    as a device on a network has one beside its IPv4 address; None where that interface has none (loopback).
    A fresh interface's address is waited for until its duplicate address detection is over."""
    deadline = asyncio.get_running_loop().time() + LINK_LOCAL_WAIT_SECONDS
    while True:
        tentative = False
        for interface in await _interfaces():
            infos = interface.get("addr_info", [])
            if not any(i.get("family") == "inet" and i.get("local") == address for i in infos):
                continue
            for info in infos:
                local = info.get("local", "")
                if info.get("family") == "inet6" and _is_link_local(local):
                    if info.get("tentative"):
                        tentative = True
                    elif not info.get("dadfailed"):
                        return local, interface["ifname"], interface["ifindex"]
        if not tentative or asyncio.get_running_loop().time() >= deadline:
            return None
        await asyncio.sleep(LINK_LOCAL_POLL_SECONDS)


class NoCodeWanted(ValueError):
    """type_code while the device is not pairing with a host."""


class Wifi:
    def __init__(self, device):
        self.device = device
        self.address = device.wifi_settings["address"]
        self.manual_pairing = device.wifi_settings["manual_pairing"]
        self.identity = rp_xpc.remote_identity(device)
        self.record = rp_xpc.recorder(device)
        self.servers = []
        self.port = None
        self.link_local = None  # (address, interface name, index) beside the IPv4 address, where there is one
        self.announcement = None
        self.code = None  # the code the device shows during a pair-setup
        self.channels = set()  # writers of open control channels, both roles
        self.listeners = set()  # tunnel listeners not used yet
        self.tunnels = set()
        self.host_pairing = None  # the task of pair_host
        self.typed = None  # the future the code typed on the device arrives in

    def _hosts(self):
        """The addresses the device listens on: its IPv4 address, and its link-local one with the interface."""
        scoped = [f"{self.link_local[0]}%{self.link_local[1]}"] if self.link_local else []
        return [self.address] + scoped

    async def _listen(self, on_client):
        """Servers for `on_client` on one port at the device's IPv4 address and, where it can, at its link-local
        one; (servers, port)."""
        servers = [await asyncio.start_server(on_client, self.address, 0)]
        port = servers[0].sockets[0].getsockname()[1]
        for host in self._hosts()[1:]:
            try:
                servers.append(await asyncio.start_server(on_client, host, port))
            except OSError as exc:
                log.warning("device %s: not listening on %s port %d: %s", self.device.udid, host, port, exc)
        return servers, port

    async def start(self):
        self.link_local = await link_local_beside(self.address)
        try:
            self.servers, self.port = await self._listen(self._serve_channel)
        except OSError as exc:
            raise ConfigError(f"cannot listen on the wifi address {self.address}: {exc.strerror or exc}") from exc
        if len(self.servers) < len(self._hosts()):
            self.link_local = None  # not announced where the device does not answer
        self.announcement = Announcement(self.device.udid, self.address, self._services(),
                                         ipv6_interface=self.link_local[2] if self.link_local else None)

    def _services(self):
        name = self.device.values[""].get("DeviceName") or self.device.udid
        services = [{"kind": "remote-pairing", "name": self.device.udid, "port": self.port,
                     "identifier": self.identity.identifier, "alt_irk": self.identity.alt_irk.hex()}]
        if self.manual_pairing:
            services.append({"kind": "manual-pairing", "name": name, "port": self.port, "txt": [["name", name]]})
        if self.link_local:
            for service in services:
                service["link_local"] = self.link_local[0]
        return services

    def describe(self):
        return {"address": self.address, "link_local": self._hosts()[1] if self.link_local else None,
                "port": self.port, "manual_pairing": self.manual_pairing,
                "identifier": self.identity.identifier, "alt_irk": self.identity.alt_irk.hex(),
                "tunnels": len(self.tunnels), "channels": len(self.channels)}

    async def close(self):
        """Leaves the network: links dropped, listeners closed, announcements withdrawn (goodbye records)."""
        self.kill_links()
        for server in self.servers:
            server.close()
        await self.announcement.close()

    def kill_links(self):
        """Drops every open tunnel and control channel, a pairing with a host included; returns how many there
        were."""
        if self.host_pairing is not None:
            self.host_pairing.cancel()
        tunnels, channels = list(self.tunnels), list(self.channels)
        for t in tunnels:
            t.kill()
        for writer in channels:
            writer.close()
        for servers in self.listeners:
            for server in servers:
                server.close()
        self.listeners.clear()
        return len(tunnels) + len(channels)

    # The accessory role.

    def _events(self, event):
        if "paired" in event or "setup_failed" in event:
            self.code = None  # the device puts its code away when pair-setup ends
        self.record(event)

    def _draw_code(self):
        self.code = f"{secrets.randbelow(1_000_000):06d}"
        # The device's screen: whoever pairs by hand (the demo's user) reads the code here.
        print(f"devsim: {self.device.values[''].get('DeviceName')} shows the pairing code {self.code}", file=sys.stderr,
              flush=True)
        return self.code

    def _accessory_config(self):
        config = dict(self.device.remote_pairing)
        if self.manual_pairing:
            config["mode"] = "code"
        else:
            config.setdefault("reject", NOT_OFFERED)
        return config

    async def _serve_channel(self, reader, writer):
        accessory = rp_pairing.Accessory(self.identity, self._accessory_config(), self._events, self._open_listener,
                                         code=self._draw_code)
        self.channels.add(writer)
        try:
            await rp_tcp.serve_channel(accessory, reader, writer)
        finally:
            self.channels.discard(writer)
            if accessory.setup is not None:
                self.code = None

    async def _open_listener(self, key):
        """A tunnel listener for one connection on the device's addresses; its port."""
        servers = ()

        def close():
            for server in servers:
                server.close()
            self.listeners.discard(servers)

        async def on_client(reader, writer):
            close()
            await self._serve_tunnel(reader, writer, key)

        servers, port = await self._listen(on_client)
        servers = tuple(servers)
        self.listeners.add(servers)
        asyncio.get_running_loop().call_later(UNUSED_LISTENER_SECONDS, close)
        return port

    async def _serve_tunnel(self, reader, writer, key):
        try:
            stream, request = await rp_tcp.accept_psk_tunnel(reader, writer, key)
        except (asyncio.TimeoutError, ConnectionError, FrameError) as exc:
            log.info("device %s: Wi-Fi tunnel not opened: %s", self.device.udid, str(exc) or type(exc).__name__)
            return
        try:
            await tunnel.serve_tunnel(self.device, stream, request, self.tunnels, "wifi_tunnel")
        except (ConnectionError, FrameError) as exc:
            log.info("device %s: Wi-Fi tunnel dropped: %s", self.device.udid, exc)
        finally:
            stream.close()

    # The controller role.

    def pair_host(self, address, port):
        """Starts pairing with a host at once: the given address and port, or the first pairable host found."""
        if self.host_pairing is not None:
            self.host_pairing.cancel()
        self.typed = asyncio.get_running_loop().create_future()
        self.host_pairing = asyncio.ensure_future(self._pair_host(address, port))

    def type_code(self, code):
        if self.typed is None or self.typed.done():
            raise NoCodeWanted(f"device {self.device.udid} is not pairing with a host")
        self.typed.set_result(code)

    async def _typed_code(self):
        return await self.typed

    async def _pair_host(self, address, port):
        try:
            if address is None or port is None:
                found = await self.find_host()
                if found is None:
                    self.record({"setup_failed": "no pairable host found"})
                    return
                address, port = address or found[0], port or found[1]
            reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port), CONNECT_DEADLINE)
            self.channels.add(writer)
            try:
                await rp_tcp.pair_with_host(self.identity, reader, writer, self._typed_code, self.record)
            finally:
                self.channels.discard(writer)
                writer.close()
        except asyncio.TimeoutError:
            self.record({"setup_failed": f"no connection to {address}:{port} in time"})
        except (OSError, rp_pairing.ProtocolError, ValueError, KeyError, TypeError) as exc:
            self.record({"setup_failed": str(exc) or type(exc).__name__})
        except (InvalidSignature, InvalidTag):
            self.record({"setup_failed": "the host's pair-setup proof does not verify"})

    async def find_host(self):
        """(address, port) of the first pairable host resolved within the browse time, else None."""
        loop = asyncio.get_running_loop()
        found = loop.create_future()

        async def resolve(name):
            info = AsyncServiceInfo(advertise.PAIRABLE_HOST, name)
            if not await info.async_request(self.announcement.zeroconf.zeroconf, RESOLVE_MILLISECONDS):
                return
            addresses = info.parsed_addresses(IPVersion.V4Only) or info.parsed_addresses()
            if addresses and info.port and not found.done():
                found.set_result((addresses[0], info.port))

        def changed(zeroconf, service_type, name, state_change):
            if state_change is not ServiceStateChange.Removed:
                loop.call_soon_threadsafe(lambda: asyncio.ensure_future(resolve(name)))

        browser = AsyncServiceBrowser(self.announcement.zeroconf.zeroconf, advertise.PAIRABLE_HOST,
                                      handlers=[changed])
        try:
            return await asyncio.wait_for(found, BROWSE_SECONDS)
        except asyncio.TimeoutError:
            return None
        finally:
            await browser.async_cancel()


async def start_wifi(device):
    wifi = Wifi(device)
    await wifi.start()
    return wifi
