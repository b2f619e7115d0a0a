"""State shared by the simulated multiplexer, the devices and the control interface."""
import asyncio
import collections
import concurrent.futures
import logging
import os

import announcement
import jsonplist
import pki
from config_check import LIST, TEXT, ConfigError, check
from device import Device, Link, check_device_spec, check_link_spec
from faults import Faults

CONFIG_KEYS = {"buid": TEXT, "faults": LIST, "devices": LIST}

log = logging.getLogger("devsim")


class Simulator:
    def __init__(self, state_dir, listen_lockdown, buid=None, listen_service=None, start_wifi=None):
        """listen_lockdown(device) -> (server, bound address): serves lockdown on the device's
        "lockdown_tcp" address; listen_service(device) -> port: a one-use port there for a service;
        start_wifi(device) -> the device's presence on the Wi-Fi network (with async close())."""
        self.state_dir = state_dir
        self.listen_lockdown = listen_lockdown
        self.listen_service = listen_service
        self.start_wifi = start_wifi
        self.buid = buid or pki.new_host_id()
        self.devices = {}  # by UDID
        self.links = {}  # by multiplexer device id
        self.pair_records = {}
        self.faults = Faults()
        # queues that get (link, whether it is attached now, its device id then) as links come and go
        self.listeners = set()
        self.first_listen_hooks = []  # called once, when the first client starts listening for notices
        self.requests = collections.deque(maxlen=5000)
        self._host_key = None
        self._next_id = 1
        self.tunnel_namespace = None  # a netns.Namespace once tunnels can be opened
        self.share = None  # a shares.Share when several processes serve the devices
        self.tunnels_unavailable = "tunnels were not set up"
        self._workers = concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1))

    def generate_key(self):
        """A future RSA key; the generation runs on a worker thread (it releases the interpreter lock)."""
        return asyncio.get_running_loop().run_in_executor(self._workers, pki.new_rsa_key)

    async def host_key(self):
        """The key of the host that made the pairings the configuration asks for."""
        if self._host_key is None:
            self._host_key = self.generate_key()
        return await self._host_key

    def system_buid_for_pairing(self):
        return self.buid

    def record_request(self, service, udid, kind, message):
        # "keys" keeps the order the client wrote them in, which a JSON object does not promise its reader.
        self.requests.append({"service": service, "udid": udid, "request": kind,
                              "message": jsonplist.to_json(message),
                              "keys": list(message) if isinstance(message, dict) else []})

    async def load(self, config):
        check("the configuration", config, CONFIG_KEYS)
        if "buid" in config:
            self.buid = config["buid"]
        for spec in config.get("faults", []):
            self.faults.add(spec)
        for spec in config.get("devices", []):
            await self.add_device(spec)

    def by_udid(self, udid):
        return self.devices.get(udid) if isinstance(udid, str) else None

    async def add_device(self, spec):
        """Adds a device, or another way of reaching a device whose UDID is known already; returns the link."""
        check_device_spec(spec)
        device_id = spec.get("device_id", self._next_id)
        if not isinstance(device_id, int) or device_id < 0 or device_id > 0xFFFFFFFF or device_id in self.links:
            raise ConfigError(f"device id {device_id!r} is not free")
        device = self.devices.get(spec["udid"])
        if device is None:
            device = Device(self, spec)
            device.prepare_containers()
            if device.lockdown_tcp:
                device.tcp_server, device.tcp_address = await self.listen_lockdown(device)
                self.lockdown_presence(device)
            if device.wifi_settings:
                try:
                    device.wifi = await self.start_wifi(device)
                except BaseException:
                    if device.tcp_server is not None:
                        device.tcp_server.close()
                    raise
            self.devices[device.udid] = device
        else:
            check_link_spec(spec)
            if any(link.connection == spec.get("connection", "USB") for link in device.links):
                raise ConfigError(f"device {device.udid} is already reached by {spec.get('connection', 'USB')}")
        link = Link(device, spec, device_id)
        device.links.append(link)
        self.links[device_id] = link
        self._next_id = max(self._next_id, device_id) + 1
        if link.attached:
            self.notify(link)
        return link

    def lockdown_presence(self, device):
        """A device with an announced lockdown announces it while Wi-Fi debugging is on, with the tags of the hosts
        it trusts as they change, and withdraws it when the setting goes off."""
        if not device.announce_lockdown or device.tcp_address is None:
            return
        host, _, port = device.tcp_address.rpartition(":")
        if not device.wifi_debugging():
            if device.lockdown_announcement is not None:
                device.lockdown_withdrawal = device.lockdown_announcement.withdraw()
                device.lockdown_announcement = None
        elif device.lockdown_announcement is None:
            device.lockdown_announcement = announcement.lockdown(device, host.strip("[]"), int(port),
                                                                 device.lockdown_withdrawal)
        else:
            device.lockdown_announcement.update(announcement.lockdown_services(device, int(port)))

    def remove_link(self, link):
        self.detach(link)
        device = link.device
        device.links.remove(link)
        del self.links[link.device_id]
        if not device.links:
            if device.tcp_server is not None:
                device.tcp_server.close()
            if device.wifi is not None:
                asyncio.ensure_future(device.wifi.close())
            if device.lockdown_announcement is not None:
                device.lockdown_announcement.withdraw()
            del self.devices[device.udid]

    def attach(self, link):
        """Plugs a link in. One that was unplugged comes back under a new device id, as with a real
        multiplexer; one that starts unplugged keeps the id it was given."""
        if not link.attached:
            if link.unplugged:
                del self.links[link.device_id]
                link.device_id = self._next_id
                self.links[link.device_id] = link
                self._next_id += 1
            link.attached = True
            self.notify(link)

    def detach(self, link):
        """Unplugs one link: its relayed connections close; a device with no link left closes everything."""
        if link.attached:
            link.attached = False
            link.unplugged = True
            for stream in list(link.streams):
                stream.close()
            link.streams.clear()
            device = link.device
            if not device.attached:
                for stream in list(device.streams):
                    stream.close()
                device.streams.clear()
                device.open_ports.clear()
            self.notify(link)

    def notify(self, link, kind=None):
        """Tells Listen clients that a link came or went, or (`kind` "Paired") that a host's record for its
        device was saved."""
        if not link.in_multiplexer:
            return
        kind = kind or ("Attached" if link.attached else "Detached")
        for listener in list(self.listeners):
            listener.put_nowait((link, kind, link.device_id))

    def containers_root(self):
        return os.path.join(self.state_dir, "containers")
