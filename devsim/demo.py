"""The configuration of `--demo`: a USB phone that has not trusted this computer yet, a paired
network device on iOS 16, and an Apple TV on the Wi-Fi network that offers pairing by code, with a few installed
apps and no image mounted. The network device is plugged in a moment after the first client starts listening, so
the phone is the only device the window sees at first and it is selected on its own."""
import copy
import socket

from lockdown import LOCKDOWN_PORT
LATE_ATTACH_SECONDS = 2.0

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
            "apps": [
                {"bundle_id": "com.scrivant.editor", "name": "Scrivant"},
                {"bundle_id": "com.example.notes", "name": "Notes Plus"},
            ],
            # Before iOS 17: the window's personalised mount is refused, as by such a device.
            "images": [],
        },
        {
            # Reached only over Wi-Fi, where it shows a code to pair with.
            "udid": "00008120-001E2D3C4B5A6978",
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


def demo_config():
    config = copy.deepcopy(DEMO_CONFIG)
    ip = _free_loopback_address()
    network = config["devices"][1]
    network["ip"] = ip
    network["lockdown_tcp"] = f"{ip}:{LOCKDOWN_PORT}"
    config["devices"][2]["wifi"] = {"address": _free_loopback_address(int(ip.rsplit(".", 1)[1])),
                                    "manual_pairing": True}
    return config


def attach_late_devices(sim, loop):
    """Plugs in the demo devices that start unplugged, shortly after the first client listens for notices."""
    late = [link for link in sim.links.values() if not link.attached]
    sim.first_listen_hooks.append(
        lambda: loop.call_later(LATE_ATTACH_SECONDS, lambda: [sim.attach(link) for link in late]))
