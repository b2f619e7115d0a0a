"""One simulated device: its identity, values, pairings, trust prompt, apps and images."""
import asyncio
import ipaddress
import os
import plistlib
import uuid

import jsonplist
import pki
from config_check import ANY, BOOLEAN, DATA, INTEGER, LIST, OBJECT, TEXT, TEXTS, ConfigError, check, or_null

FIRST_SERVICE_PORT = 49152
# The services a device runs inside TLS unless the configuration says otherwise: its tunnel.
DEFAULT_SERVICE_SSL = ("com.apple.internal.devicecompute.CoreDeviceProxy",)

AMFI_DOMAIN = "com.apple.security.mac.amfi"
DEVELOPER_MODE_FROM = 16
WIRELESS_DOMAIN = "com.apple.mobile.wireless_lockdown"

# How a network link's address is laid out in the multiplexer's "NetworkAddress", by the address it holds.
ADDRESS_LAYOUTS = {"ipv4": ipaddress.IPv4Address, "ipv4-len": ipaddress.IPv4Address,
                   "ipv6": ipaddress.IPv6Address, "ipv6-len": ipaddress.IPv6Address}


DEVICE_KEYS = {
    "udid": TEXT, "device_id": INTEGER, "connection": TEXT, "ip": TEXT, "address_layout": TEXT,
    "network_address_hex": TEXT, "properties": OBJECT, "omit_properties": TEXTS, "attached": BOOLEAN,
    "paired": BOOLEAN, "name": TEXT, "product_type": TEXT, "product_version": TEXT, "build_version": TEXT,
    "wifi_mac": TEXT, "values": OBJECT, "trust": OBJECT, "apps": LIST, "images": LIST, "personalization": OBJECT,
    "service_ssl": TEXTS, "session_ssl": BOOLEAN, "binary_replies": BOOLEAN, "lockdown_tcp": or_null(TEXT),
    "announce_lockdown": BOOLEAN,
    "tunnel": OBJECT, "missing_services": TEXTS, "remote_pairing": OBJECT, "wifi": or_null(OBJECT),
}
TRUST_KEYS = {"pending": INTEGER, "result": TEXT, "escrow_bag": BOOLEAN}
APP_KEYS = {"bundle_id": TEXT, "name": TEXT, "type": TEXT, "folders": TEXTS, "info": ANY, "file_sharing": BOOLEAN}
TUNNEL_KEYS = {"mtu": INTEGER, "omit_services": TEXTS, "reply": ANY, "untrusted_greeting": TEXT}
UNTRUSTED_GREETINGS = ("send", "close", "silent")
PERSONALIZATION_KEYS = {"manifest": DATA, "identifiers": OBJECT, "nonce": DATA, "ticket": DATA,
                        "image_sha384": TEXT}
WIFI_KEYS = {"address": TEXT, "manual_pairing": BOOLEAN}


def _mac_from_udid(udid):
    digits = "".join(c for c in udid.lower() if c in "0123456789abcdef").rjust(12, "0")[-12:]
    return ":".join(digits[i:i + 2] for i in range(0, 12, 2))


def _major(version):
    """The major number of a version text (0 when it is not a version)."""
    head = version.split(".", 1)[0] if isinstance(version, str) else ""
    return int(head) if head.isdigit() else 0


def device_class(product_type):
    """The kind of device a product type names ("iPad13,4" is an iPad), as its "DeviceClass" says."""
    for kind in ("iPhone", "iPad", "iPod", "AppleTV", "Watch"):
        if product_type.startswith(kind):
            return kind
    return "iPhone"


def default_values(udid, name, product_type, product_version, build_version, wifi_mac):
    return {
        "": {
            "DeviceName": name,
            "DeviceClass": device_class(product_type),
            "ProductType": product_type,
            "ProductVersion": product_version,
            "BuildVersion": build_version,
            "UniqueDeviceID": udid,
            "SerialNumber": udid[-12:].upper(),
            "WiFiAddress": wifi_mac,
            "HardwareModel": "D63AP",
            "CPUArchitecture": "arm64e",
            "ProductName": "iPhone OS",
            "ChipID": 33056,
            "UniqueChipID": int(udid.replace("-", "")[-12:], 16) if all(
                c in "0123456789abcdefABCDEF" for c in udid.replace("-", "")[-12:]) else 1,
            "PasswordProtected": False,
            "ActivationState": "Activated",
            "TimeZone": "Etc/UTC",
            "TimeZoneOffsetFromUTC": 0.0,
        },
        # Developer Mode came with 16: a device before it has no such value.
        AMFI_DOMAIN: {"DeveloperModeStatus": True} if _major(product_version) >= DEVELOPER_MODE_FROM else {},
        WIRELESS_DOMAIN: {"EnableWifiDebugging": False},
    }


class Trust:
    """What the trust dialog does: answer "pending" a number of times, then the result."""

    def __init__(self, spec):
        spec = {} if spec is None else spec
        check("\"trust\"", spec, TRUST_KEYS)
        self.pending = spec.get("pending", 0)
        self.result = spec.get("result", "accept")
        self.escrow_bag = spec.get("escrow_bag", True)
        if self.pending < 0:
            raise ConfigError("\"pending\" in \"trust\" must be 0 or more")
        self.answered = 0

    def to_json(self):
        return {"pending": self.pending, "result": self.result, "escrow_bag": self.escrow_bag}


class App:
    def __init__(self, spec):
        check("an app", spec, APP_KEYS)
        if not spec.get("bundle_id"):
            raise ConfigError("an app needs a \"bundle_id\"")
        self.bundle_id = spec["bundle_id"]
        if "/" in self.bundle_id or self.bundle_id in (".", ".."):
            raise ConfigError(f"bundle id {self.bundle_id!r} cannot name a container")
        # Whether the app shares its Documents folder: house_arrest vends the folder of no other app.
        self.file_sharing = spec.get("file_sharing", True)
        if "info" in spec:
            self.info = jsonplist.from_json(spec["info"])
        else:
            self.info = {"CFBundleIdentifier": self.bundle_id,
                         "CFBundleDisplayName": spec.get("name", self.bundle_id),
                         "CFBundleVersion": "1.0",
                         "CFBundleShortVersionString": "1.0",
                         "ApplicationType": spec.get("type", "User"),
                         "UIFileSharingEnabled": self.file_sharing}
        self.folders = list(spec.get("folders", []))

    def application_type(self):
        return self.info.get("ApplicationType", "User") if isinstance(self.info, dict) else "User"


class HostPairing:
    """A host the device trusts, as recorded when the host paired."""

    def __init__(self, host_id, system_buid, host_cert_der, root_cert_der, device_cert_der, escrow_bag):
        self.host_id = host_id
        self.system_buid = system_buid
        self.host_cert_der = host_cert_der
        self.root_cert_der = root_cert_der
        self.device_cert_der = device_cert_der
        self.escrow_bag = escrow_bag


NO_MULTIPLEXER = "none"

LINK_KEYS = {"udid", "device_id", "connection", "ip", "address_layout", "network_address_hex", "properties",
             "omit_properties", "attached"}


class Link:
    """One entry of the multiplexer's device list: how the multiplexer reaches a device. A device that is
    reached both by USB and over the network has two."""

    def __init__(self, device, spec, device_id):
        self.device = device
        self.udid = device.udid
        self.device_id = device_id
        self.connection = spec.get("connection", "USB")
        self.address_layout = spec.get("address_layout", "ipv4")
        self.ip = spec.get("ip", "192.168.1.20" if self.address_layout.startswith("ipv4")
                           else "fe80::1c2a:3bff:fe4c:5d6e")
        # Raw "NetworkAddress" bytes given in the configuration, or the address a network link reports.
        self.network_address_raw = bytes.fromhex(spec["network_address_hex"]) if "network_address_hex" in spec \
            else None
        self.address = None
        if self.network_address_raw is None and self.connection == "Network":
            parse = ADDRESS_LAYOUTS.get(self.address_layout)
            if parse is None:
                raise ConfigError(f"unknown network address layout {self.address_layout!r}")
            self.address = parse(self.ip)
        self.extra_properties = jsonplist.from_json(spec.get("properties", {}))
        self.omit_properties = list(spec.get("omit_properties", []))
        self.attached = bool(spec.get("attached", True))
        # "none": a device reached only over Wi-Fi, which the multiplexer never lists.
        self.in_multiplexer = self.connection != NO_MULTIPLEXER
        self.unplugged = False  # detached after being attached: the next attach gives a new device id
        self.streams = set()

    @property
    def listed(self):
        """Whether the multiplexer reports the link now."""
        return self.attached and self.in_multiplexer

    def describe(self):
        return {**self.device.describe(), "device_id": self.device_id, "connection": self.connection,
                "attached": self.attached}


def check_device_spec(spec):
    check("a device", spec, DEVICE_KEYS)
    udid = spec.get("udid")
    if not udid or "/" in udid or udid in (".", ".."):
        raise ConfigError("a device needs a \"udid\" text usable as a folder name")
    what = f"device {udid}"
    tunnel = spec.get("tunnel", {})
    check(f"\"tunnel\" of {what}", tunnel, TUNNEL_KEYS)
    if tunnel.get("untrusted_greeting", "send") not in UNTRUSTED_GREETINGS:
        raise ConfigError(f"'untrusted_greeting' in \"tunnel\" of {what} must be one of "
                          f"{', '.join(UNTRUSTED_GREETINGS)}, not {tunnel['untrusted_greeting']!r}")
    check(f"\"personalization\" of {what}", spec.get("personalization", {}), PERSONALIZATION_KEYS)
    if spec.get("announce_lockdown"):
        try:
            ipaddress.IPv4Address((spec.get("lockdown_tcp") or "").rpartition(":")[0])
        except ValueError as exc:
            raise ConfigError(f"'announce_lockdown' of {what} needs an IPv4 'lockdown_tcp' address") from exc


def check_wifi_spec(spec):
    """The device's Wi-Fi settings, or None for a device that is not on the Wi-Fi network."""
    if spec is None:
        return None
    check("\"wifi\"", spec, WIFI_KEYS)
    if "address" not in spec:
        raise ConfigError("\"wifi\" is an object with the IPv4 \"address\" the device listens on")
    try:
        ipaddress.IPv4Address(spec["address"])
    except ValueError as exc:
        raise ConfigError(f"wifi address {spec['address']!r} is not an IPv4 address") from exc
    return {"address": spec["address"], "manual_pairing": spec.get("manual_pairing", False)}


def check_link_spec(spec):
    """A second entry for a UDID only says how else the device is reached."""
    extra = sorted(set(spec) - LINK_KEYS)
    if extra:
        raise ConfigError(f"another entry for {spec['udid']} may only carry {sorted(LINK_KEYS)}, not {extra}")


class Device:
    """The simulated device itself: identity, values, pairings, services; reached through its links."""

    def __init__(self, sim, spec):
        check_device_spec(spec)
        udid = spec["udid"]
        self.sim = sim
        self.udid = udid
        self.links = []
        name = spec.get("name", "iPhone")
        self.wifi_mac = spec.get("wifi_mac", _mac_from_udid(udid))
        self.values = default_values(udid, name, spec.get("product_type", "iPhone14,2"),
                                     spec.get("product_version", "17.2"), spec.get("build_version", "21C62"),
                                     self.wifi_mac)
        for domain, entries in jsonplist.from_json(spec.get("values", {})).items():
            if not isinstance(entries, dict):
                raise ConfigError("\"values\" maps a domain (\"\" for none) to an object of keys")
            self.values.setdefault(domain, {}).update(entries)
        self.trust = Trust(spec.get("trust"))
        self.apps = [App(a) for a in spec.get("apps", [])]
        self.images = jsonplist.from_json(spec.get("images", []))
        self.personalization = jsonplist.from_json(spec.get("personalization", {}))
        self.service_ssl = set(spec.get("service_ssl", DEFAULT_SERVICE_SSL))
        self.session_ssl = bool(spec.get("session_ssl", True))
        self.binary_replies = bool(spec.get("binary_replies", False))
        self.lockdown_tcp = spec.get("lockdown_tcp")
        self.tcp_server = None
        self.tcp_address = None
        self.announce_lockdown = spec.get("announce_lockdown", False)
        self.lockdown_announcement = None  # an announcement.Announcement while announced
        self.lockdown_withdrawal = None  # the goodbyes of the last one withdrawn, while they go out
        # The TXT "identifier" of that announcement, under which it names the hosts it trusts by their tags.
        self.announced_identifier = str(uuid.uuid4()).upper()
        self.preset_pairing = bool(spec.get("paired", True))
        self.hosts = {}
        self._key = None
        self._preset_task = None
        self._next_port = FIRST_SERVICE_PORT
        self.open_ports = {}
        self.streams = set()  # connections made without the multiplexer
        # CoreDeviceProxy: {"mtu", "omit_services" (RSD names left out), "reply" (a handshake reply sent as given)}
        self.tunnel = dict(spec.get("tunnel", {}))
        self.tunnels = set()  # open tunnels, each with kill() and describe()
        self.missing_services = set(spec.get("missing_services", []))  # StartService answers "InvalidService"
        # The untrusted tunnel service's accessory settings, and its identity once made (rp_xpc.remote_identity).
        self.remote_pairing = dict(spec.get("remote_pairing", {}))
        self.remote_identity = None
        # Wi-Fi: the settings, and the running presence on the network once the simulator started it.
        self.wifi_settings = check_wifi_spec(spec.get("wifi"))
        self.wifi = None

    @property
    def attached(self):
        return any(link.attached for link in self.links)

    def os_major(self):
        """The major number of "ProductVersion" (0 when it is not a version)."""
        return _major(self.values.get("", {}).get("ProductVersion"))

    async def key(self):
        """The device's own RSA key, made on first use on a worker thread so that starting many
        devices stays fast and the other devices keep answering meanwhile."""
        if self._key is None:
            self._key = self.sim.generate_key()
        return await self._key

    async def value(self, domain, key):
        entries = self.values.get(domain or "")
        if entries is None:
            return None
        if key is None:
            out = dict(entries)
            if not domain and "DevicePublicKey" not in out:
                out["DevicePublicKey"] = pki.rsa_public_key_pem(await self.key())
            return out
        if not domain and key == "DevicePublicKey" and key not in entries:
            return pki.rsa_public_key_pem(await self.key())
        return entries.get(key)

    def set_value(self, domain, key, value):
        self.values.setdefault(domain or "", {})[key] = value
        self.sim.lockdown_presence(self)

    def remove_value(self, domain, key):
        removed = self.values.get(domain or "", {}).pop(key, None) is not None
        self.sim.lockdown_presence(self)
        return removed

    def wifi_debugging(self):
        """Whether lockdown is open on the network ("EnableWifiDebugging"): only then is it announced there."""
        return self.values.get(WIRELESS_DOMAIN, {}).get("EnableWifiDebugging") is True

    def forget_hosts(self, host_ids):
        for host_id in host_ids:
            self.hosts.pop(host_id, None)
        self.sim.lockdown_presence(self)

    async def ensure_preset_pairing(self):
        """Makes the pairing the configuration promised: a record in the multiplexer that this device trusts."""
        if self._preset_task is None:
            if not self.preset_pairing:
                return
            self._preset_task = asyncio.ensure_future(self._make_preset_pairing())
        await asyncio.shield(self._preset_task)

    async def _make_preset_pairing(self):
        host_key, device_key = await self.sim.host_key(), await self.key()
        if not self.preset_pairing:
            return  # a record was saved or deleted meanwhile
        self.preset_pairing = False
        escrow = os.urandom(32)
        record = pki.make_pair_record(host_key, device_key.public_key(), self.sim.system_buid_for_pairing(),
                                      self.wifi_mac, self.udid, escrow)
        self.trust_record(record, escrow)
        self.sim.pair_records[self.udid] = plistlib.dumps(record, fmt=plistlib.FMT_XML, sort_keys=False)

    def trust_record(self, record, escrow):
        host_cert = pki.load_certificate(record["HostCertificate"])
        root_cert = pki.load_certificate(record.get("RootCertificate", record["HostCertificate"]))
        device_cert = pki.load_certificate(record["DeviceCertificate"])
        self.hosts[record["HostID"]] = HostPairing(
            record["HostID"], record["SystemBUID"], pki.certificate_der(host_cert),
            pki.certificate_der(root_cert) if root_cert else None, pki.certificate_der(device_cert), escrow)
        self.sim.lockdown_presence(self)

    def open_service_port(self, service, pairing, port=None):
        """Records a one-use port for the service: the given one, or the next of the device's own."""
        if port is None:
            port = self._next_port
            self._next_port = FIRST_SERVICE_PORT + (self._next_port - FIRST_SERVICE_PORT + 1) % 16000
        self.open_ports[port] = (service, pairing)
        return port

    def container(self, bundle_id):
        return os.path.join(self.sim.state_dir, "containers", self.udid, bundle_id)

    def app(self, bundle_id):
        for app in self.apps:
            if app.bundle_id == bundle_id:
                return app
        return None

    def prepare_containers(self):
        for app in self.apps:
            documents = os.path.join(self.container(app.bundle_id), "Documents")
            os.makedirs(documents, exist_ok=True)
            for folder in app.folders:
                target = os.path.normpath(os.path.join(documents, folder))
                if not target.startswith(documents + os.sep):
                    raise ConfigError(f"folder {folder!r} leaves the Documents folder")
                os.makedirs(target, exist_ok=True)

    def describe(self):
        return {"udid": self.udid, "name": self.values[""].get("DeviceName"),
                "lockdown_tcp": self.tcp_address, "trusted_hosts": sorted(self.hosts),
                "trust": self.trust.to_json(), "wifi": self.wifi.describe() if self.wifi else None}
