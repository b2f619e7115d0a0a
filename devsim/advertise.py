"""Multicast-DNS side of simulated network devices, made with python3-zeroconf.

    advertise.py advertise CONFIG_JSON   announce services until SIGTERM, then withdraw them (goodbye records)
    advertise.py browse TYPE ADDRESS SECONDS   print each service of TYPE resolved within SECONDS as a JSON line,
                                               its TXT as [key, value or null] pairs in the order they were sent

CONFIG_JSON: {"address": "10.1.0.2", "services": [SERVICE, ...]} where SERVICE is one of
    {"kind": "manual-pairing", "name": instance, "port": n, "txt": [[key, value or null], ...]}
    {"kind": "lockdown", "mac": "aa:bb:..", "port": n}           instance "<mac>@fe80::<last four digits>", no tag
    {"kind": "lockdown", "name": instance, "port": n, "identifier": text, "host_id": text}
                                                            TXT "identifier" and the identity tag for host_id
                                                            ("host_ids": [text, ...]: an "authTag" for each)
    {"kind": "remote-pairing", "name": instance, "port": n, "identifier": text, "alt_irk": hex}
                                                            TXT "identifier" and the "authTag" under alt_irk
    {"kind": "pairable-host", "name": instance, "port": n, "txt": [[key, value or null], ...]}
                                                            a host offering itself to devices
Any SERVICE may carry "address": the IPv4 address it announces instead of the one it is sent from, and
"link_local": an IPv6 link-local address it announces beside it.
Prints {"ready": true} once every service is announced.
"""

import base64
import functools
import json
import signal
import socket
import sys
import threading

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
import zeroconf._core
import zeroconf._services.info
from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf
from zeroconf._utils.name import service_type_name

# zeroconf refuses to register service names over 15 bytes (RFC 6335); the devices' names are longer. Browsing
# already checks loosely; registration is made to check the same way.
_loose_type_name = functools.partial(service_type_name, strict=False)
zeroconf._core.service_type_name = _loose_type_name
zeroconf._services.info.service_type_name = _loose_type_name

MANUAL_PAIRING = "_remotepairing-manual-pairing._tcp.local."
LOCKDOWN = "_apple-mobdev2._tcp.local."
REMOTE_PAIRING = "_remotepairing._tcp.local."
PAIRABLE_HOST = "_remotepairing-pairable-host._tcp.local."


def identity_tag(key: bytes, identifier: str) -> bytes:
    """HKDF-SHA512 (zero salt, no info) to 32 bytes, then the first 8 bytes of HMAC-SHA256 of the identifier."""
    derived = HKDF(algorithm=hashes.SHA512(), length=32, salt=None, info=b"").derive(key)
    mac = hmac.HMAC(derived, hashes.SHA256())
    mac.update(identifier.encode())
    return mac.finalize()[:8]


def _rotl(value, bits):
    return ((value << bits) | (value >> (64 - bits))) & 0xFFFFFFFFFFFFFFFF


def siphash24(key: bytes, data: bytes) -> int:
    """SipHash-2-4 of `data` under a 16-byte key, as the 64-bit number."""
    k0, k1 = int.from_bytes(key[:8], "little"), int.from_bytes(key[8:16], "little")
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & 0xFFFFFFFFFFFFFFFF
            v[1] = _rotl(v[1], 13) ^ v[0]
            v[0] = _rotl(v[0], 32)
            v[2] = (v[2] + v[3]) & 0xFFFFFFFFFFFFFFFF
            v[3] = _rotl(v[3], 16) ^ v[2]
            v[0] = (v[0] + v[3]) & 0xFFFFFFFFFFFFFFFF
            v[3] = _rotl(v[3], 21) ^ v[0]
            v[2] = (v[2] + v[1]) & 0xFFFFFFFFFFFFFFFF
            v[1] = _rotl(v[1], 17) ^ v[2]
            v[2] = _rotl(v[2], 32)

    tail = len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    blocks.append(int.from_bytes(data[len(data) - tail:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v[3] ^= m
        rounds(2)
        v[0] ^= m
    v[2] ^= 0xFF
    rounds(4)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def auth_tag(alt_irk: bytes, identifier: str) -> str:
    """The "authTag" of a paired device's advertisement: the low 48 bits of SipHash-2-4 of the identifier under
    the device's identity-resolving key, big-endian, in standard base64."""
    return base64.b64encode((siphash24(alt_irk, identifier.encode()) & 0xFFFFFFFFFFFF).to_bytes(6, "big")).decode()


def _txt(pairs):
    # zeroconf takes a dict; None stands for a bare key. Order is kept.
    return {key: value for key, value in pairs}


def service_info(service: dict, address: str) -> ServiceInfo:
    kind = service["kind"]
    if kind in ("manual-pairing", "pairable-host"):
        type_ = MANUAL_PAIRING if kind == "manual-pairing" else PAIRABLE_HOST
        name, txt = service["name"], _txt(service.get("txt", []))
    elif kind == "lockdown":
        type_ = LOCKDOWN
        name = service.get("name") or f"{service['mac']}@fe80::{service['mac'].replace(':', '')[-4:]}"
        txt = {}
        if "identifier" in service:
            # One "authTag" per host: a device that trusts several hosts repeats the key, which a dict cannot.
            host_ids = service.get("host_ids", [service["host_id"]] if "host_id" in service else [])
            txt = wire_text([["identifier", service["identifier"]]] + [
                ["authTag", base64.b64encode(identity_tag(host_id.encode(), service["identifier"])).decode()]
                for host_id in host_ids])
    elif kind == "remote-pairing":
        type_, name = REMOTE_PAIRING, service["name"]
        txt = {"identifier": service["identifier"],
               "authTag": auth_tag(bytes.fromhex(service["alt_irk"]), service["identifier"])}
    else:
        raise ValueError(f"unknown service kind {kind!r}")
    # A service may announce another address than the one it is sent from (a loopback where the test's device
    # listens, say), and an IPv6 link-local address beside it.
    addresses = [socket.inet_aton(service.get("address", address))]
    if "link_local" in service:
        addresses.append(socket.inet_pton(socket.AF_INET6, service["link_local"]))
    return ServiceInfo(type_, f"{name}.{type_}", addresses=addresses, port=service["port"],
                       properties=txt, server=f"devsim-{address.replace('.', '-')}.local.")


def advertise(config: dict) -> None:
    address = config["address"]
    # Set before anything is announced: a SIGTERM that came before it would end the process without goodbyes.
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    zc = Zeroconf(interfaces=[address])
    infos = [service_info(service, address) for service in config["services"]]
    for info in infos:
        zc.register_service(info)
    print(json.dumps({"ready": True}), flush=True)
    stop.wait()
    for info in infos:
        zc.unregister_service(info)
    zc.close()


def wire_text(pairs) -> bytes:
    """TXT record data of [key, value or None] pairs, in their order (keys may repeat)."""
    entries = [key.encode() + (b"" if value is None else b"=" + value.encode()) for key, value in pairs]
    return b"".join(bytes([len(entry)]) + entry for entry in entries)


def wire_txt(text: bytes) -> list:
    """The strings of a TXT record's data, in their order, as [key, value or None] pairs; empty strings left out."""
    pairs, offset = [], 0
    while offset < len(text):
        length = text[offset]
        entry = text[offset + 1:offset + 1 + length]
        offset += 1 + length
        if entry:
            key, equals, value = entry.partition(b"=")
            pairs.append([key.decode(), value.decode() if equals else None])
    return pairs


def browse(type_: str, address: str, seconds: float) -> None:
    zc = Zeroconf(interfaces=[address])

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            print(json.dumps({"removed": name}), flush=True)
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        print(json.dumps({"resolved": name, "port": info.port, "addresses": info.parsed_addresses(),
                          "txt": wire_txt(info.text)}),
              flush=True)

    ServiceBrowser(zc, type_, handlers=[changed])
    threading.Event().wait(seconds)
    zc.close()


def main(argv) -> int:
    if len(argv) == 2 and argv[0] == "advertise":
        advertise(json.loads(argv[1]))
        return 0
    if len(argv) == 4 and argv[0] == "browse":
        browse(argv[1], argv[2], float(argv[3]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
