"""The configuration of `--demo`: a USB phone that has not trusted this computer yet, a paired
network device on iOS 16, and an Apple TV on the Wi-Fi network that offers pairing by code, with a few installed
apps and no image mounted. The network device is plugged in a moment after the first client starts listening, so
the phone is the only device the window sees at first and it is selected on its own. With --answer-offers the
Apple TV also pairs with a computer that offers itself, taking the code the computer shows from a file, as its
user would type it."""
import asyncio
import copy
import os
import socket
import sys

from lockdown import LOCKDOWN_PORT
LATE_ATTACH_SECONDS = 2.0
APPLE_TV = "00008120-001E2D3C4B5A6978"
# Where the code the window shows is written for the Apple TV to "type" it, in the state folder.
CODE_FILE = "apple-tv-code"
CODE_POLL_SECONDS = 0.2
BROWSE_AGAIN_SECONDS = 1.0

PHONE_APPS = [
    {"bundle_id": "com.fennick.app", "name": "Fennick"},
    {"bundle_id": "com.hollowquay.client", "name": "Hollowquay", "folders": ["Marrowby/Documents"]},
    {"bundle_id": "com.example.weather", "name": "Weather"},
]
ANY_IMAGE_MANIFEST = {"manifest": {"$data": "ZGVtby1tYW5pZmVzdA=="}}

DEMO_CONFIG = {
    "devices": [
        {
            "udid": "00008110-001A2B3C4D5E6F01",
            "name": "iPhone",
            "connection": "USB",
            "paired": False,
            "product_type": "iPhone14,5",
            "product_version": "17.2.1",
            "build_version": "21C66",
            "wifi_mac": "3c:22:fb:41:7a:0e",
            "trust": {"pending": 2, "result": "accept"},
            # It holds a manifest for any image, so the demo's mount needs no signing service.
            "personalization": ANY_IMAGE_MANIFEST,
            "apps": PHONE_APPS,
            "images": [],
        },
        {
            "udid": "00008030-000C1D2E3F405162",
            "name": "iPad",
            "connection": "Network",
            "attached": False,
            "address_layout": "ipv4-len",
            "paired": True,
            "product_type": "iPad13,4",
            "product_version": "16.7.2",
            "build_version": "20H115",
            "wifi_mac": "a4:83:e7:12:9c:5b",
            # The multiplexer reaches it over the network: its Wi-Fi debugging is on.
            "values": {"com.apple.mobile.wireless_lockdown": {"EnableWifiDebugging": True}},
            "apps": [
                {"bundle_id": "com.scrivant.editor", "name": "Scrivant"},
                {"bundle_id": "com.example.notes", "name": "Notes Plus"},
            ],
            # Before iOS 17: the window's personalised mount is refused, as by such a device.
            "images": [],
        },
        {
            # Reached only over Wi-Fi, where it shows a code to pair with.
            "udid": APPLE_TV,
            "name": "Apple TV",
            "connection": "none",
            "product_type": "AppleTV14,1",
            "product_version": "17.2",
            "build_version": "21K365",
            "wifi_mac": "d0:03:4b:5e:21:9a",
            "values": {"": {"DeviceClass": "AppleTV", "ProductName": "Apple TVOS"}},
            "personalization": ANY_IMAGE_MANIFEST,
            "apps": PHONE_APPS,
            "images": [],
        },
    ],
}


def _free_loopback_address(after=1):
    """The first of 127.0.0.2, 127.0.0.3, ... (past 127.0.0.`after`) whose lockdown port is free (another demo
    may hold one)."""
    for last in range(after + 1, 255):
        ip = f"127.0.0.{last}"
        with socket.socket() as probe:
            try:
                probe.bind((ip, LOCKDOWN_PORT))
                return ip
            except OSError:
                continue
    raise OSError("no loopback address with a free lockdown port")


def _last_byte(ip):
    return int(ip.rsplit(".", 1)[1])


def demo_config():
    """The demo's devices on loopback addresses of their own: the iPad's lockdown, the Apple TV's Wi-Fi, then the
    phone's lockdown as the phone is on the network too. Both lockdowns announce themselves by multicast DNS while
    Wi-Fi debugging is on, so validating a pairing file without an address finds them."""
    config = copy.deepcopy(DEMO_CONFIG)
    phone, network, apple_tv = config["devices"]
    ip = _free_loopback_address()
    network["ip"] = ip
    network["lockdown_tcp"] = f"{ip}:{LOCKDOWN_PORT}"
    wifi_ip = _free_loopback_address(_last_byte(ip))
    apple_tv["wifi"] = {"address": wifi_ip, "manual_pairing": True}
    phone["lockdown_tcp"] = f"{_free_loopback_address(_last_byte(wifi_ip))}:{LOCKDOWN_PORT}"
    for device in (phone, network):
        device["announce_lockdown"] = True
    return config


def attach_late_devices(sim, loop):
    """Plugs in the demo devices that start unplugged, shortly after the first client listens for notices."""
    late = [link for link in sim.links.values() if not link.attached]
    sim.first_listen_hooks.append(
        lambda: loop.call_later(LATE_ATTACH_SECONDS, lambda: [sim.attach(link) for link in late]))


def say(text):
    print(f"devsim: {text}", file=sys.stderr, flush=True)


async def _type_code_from(path, wifi):
    """Types the code once the user has written it into `path` (the file is consumed)."""
    while True:
        await asyncio.sleep(CODE_POLL_SECONDS)
        try:
            with open(path, encoding="utf-8") as f:
                code = f.read().strip()
            os.remove(path)
        except FileNotFoundError:
            continue
        wifi.type_code(code)
        return


def _outcome(sim):
    """The last pairing event of the Apple TV: ("paired", details) or ("setup_failed", reason)."""
    for request in reversed(sim.requests):
        if request["udid"] == APPLE_TV and request["request"] in ("paired", "setup_failed"):
            return request["request"], request["message"]
    return "setup_failed", "no outcome"


async def answer_offers(sim, state_dir):
    """The Apple TV pairs with each computer that offers itself on its network ("_remotepairing-pairable-host"):
    it says so on standard error with the file to write the computer's code into, types what is written there
    and reports the outcome. A computer that stays announced after an attempt is not tried again."""
    wifi = sim.devices[APPLE_TV].wifi
    path = os.path.join(state_dir, CODE_FILE)
    last = None
    while True:
        found = await wifi.find_host()
        if found is None or found == last:
            await asyncio.sleep(BROWSE_AGAIN_SECONDS)
            continue
        last = found
        try:
            os.remove(path)  # a code left from an earlier attempt is not this pairing's
        except FileNotFoundError:
            pass
        say(f"Apple TV is pairing with the computer offered at {found[0]}:{found[1]}; type the code the window "
            f"shows with: echo CODE > {path}")
        wifi.pair_host(*found)
        typing = asyncio.ensure_future(_type_code_from(path, wifi))
        try:
            await asyncio.shield(wifi.host_pairing)
        except asyncio.CancelledError:
            if not wifi.host_pairing.cancelled():
                raise
        finally:
            typing.cancel()
        kind, details = _outcome(sim)
        if kind == "paired":
            say(f"Apple TV paired with {details.get('name') or details.get('identifier')}")
        else:
            say(f"Apple TV did not pair: {details}")
