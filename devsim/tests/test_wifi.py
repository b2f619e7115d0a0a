"""Devices on the Wi-Fi network: their multicast-DNS announcements as python3-zeroconf sees them, pairing by the
code the device shows, pair-verify and createListener over the framed control channel, the device pairing with
a host that offers itself, dropped links, an impersonating device, and (as root) a TLS-PSK tunnel carrying kernel
TCP to the device's RSD services.

Devices listen on a loopback address of this run's own; the test that lets a device browse for a host runs in a
network namespace of its own, so that no other host on loopback answers."""
import asyncio
import base64
import ctypes
import json
import os
import plistlib
import random
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

from simclient import ADVERTISE, PYTHON, Sim, browse
from rp_host import HANDSHAKE, Host, VerifyRefused
from tunnel_host import HostSide, checked_in, rsd_settings_frame_type
import owned_netns

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import advertise  # noqa: E402
import netns  # noqa: E402
import rp_pairing  # noqa: E402
import rp_tcp  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402

RP_TCP = os.path.join(os.path.dirname(HERE), "rp_tcp.py")
# Names of this run's own: announcements of another run on loopback would make these devices take other names.
RUN = uuid.uuid4().hex[:10].upper()
TV = f"00008120-00{RUN}01"
PLAIN = f"00008120-00{RUN}02"  # on the network without manual pairing
SPOOF = f"00008120-00{RUN}03"
TV_IDENTIFIER = "6f1c2a9e-41d3-4f0e-9a55-3d2b7c1e0a11"
TV_IRK = "00112233445566778899aabbccddeeff"
TV_NAME = f"Apple TV {RUN}"
APPS = [{"bundle_id": "com.fennick.app", "name": "Fennick"}]
DEADLINE = 15
WIRELESS = "com.apple.mobile.wireless_lockdown"
CLONE_NEWNET = 0x40000000


def free_loopback():
    """A loopback address of this run's own (nothing else listens there)."""
    return f"127.{random.randint(100, 250)}.{random.randint(0, 255)}.{random.randint(2, 250)}"


class Loop:
    """An event loop on a thread of its own, so that the host's protocol code runs while the test thread drives
    the simulator's control interface and the kernel's sockets."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine, timeout=DEADLINE):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


def wait_for(condition, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"no {what} within {timeout} s")


class WifiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.address = free_loopback()
        cls.sim = Sim({"devices": [
            {"udid": TV, "name": TV_NAME, "connection": "none", "product_type": "AppleTV14,1", "apps": APPS,
             "remote_pairing": {"identifier": TV_IDENTIFIER, "alt_irk": TV_IRK},
             "wifi": {"address": cls.address, "manual_pairing": True}},
            {"udid": PLAIN, "wifi": {"address": cls.address}},
            {"udid": SPOOF, "connection": "none",
             "remote_pairing": {"identifier": TV_IDENTIFIER, "alt_irk": TV_IRK, "accept_any_controller": True},
             "wifi": {"address": cls.address}}]})
        cls.wifi = {d["udid"]: d["wifi"] for d in cls.sim.ready["devices"]}
        cls.loop = Loop()

    @classmethod
    def tearDownClass(cls):
        cls.loop.close()
        cls.sim.close()

    def host(self, udid=TV, identity=None):
        host = Host(identity or rp_pairing.Identity({"identifier": str(uuid.uuid4()), "name": "test host"}))
        self.loop.run(host.connect(self.address, self.wifi[udid]["port"]))
        self.addCleanup(host.close)
        return host

    def shown_code(self):
        return wait_for(lambda: self.sim.ok({"op": "wifi_code", "udid": TV})["code"], "code on the device")

    def paired_host(self):
        """A host identity that paired with the TV by its code."""
        host = self.host()
        self.loop.run(host.pair(lambda: asyncio.to_thread(self.shown_code)))
        return host.identity

    def events(self, udid, kind):
        requests = self.sim.ok({"op": "requests", "udid": udid, "service": "remote_pairing"})["requests"]
        return [r["message"] for r in requests if r["request"] == kind]

    def test_auth_tag_matches_the_programs_vector(self):
        self.assertEqual(advertise.auth_tag(bytes(range(16)), "5df41881-3aed-3515-88a7-2f4a814cf09e"), "vLQmGryN")

    def test_announcements(self):
        names = [f"{udid}.{advertise.REMOTE_PAIRING}" for udid in (TV, PLAIN)]
        paired = browse(advertise.REMOTE_PAIRING, names)
        tv = paired[names[0]]
        self.assertEqual((tv["addresses"], tv["port"]), ([self.address], self.wifi[TV]["port"]))
        self.assertEqual(tv["txt"], [["identifier", TV_IDENTIFIER],
                                     ["authTag", advertise.auth_tag(bytes.fromhex(TV_IRK), TV_IDENTIFIER)]])
        self.assertIn(names[1], paired)

        manual = browse(advertise.MANUAL_PAIRING, [f"{TV_NAME}.{advertise.MANUAL_PAIRING}"])
        listed = [s for s in manual.values() if s["addresses"] == [self.address]]
        self.assertEqual(len(listed), 1, "only the device with manual pairing offers it")
        self.assertEqual(listed[0]["resolved"], f"{TV_NAME}.{advertise.MANUAL_PAIRING}")
        self.assertEqual(listed[0]["txt"], [["name", TV_NAME]])
        self.assertEqual(listed[0]["port"], self.wifi[TV]["port"])

    def test_code_pairing_then_verify_and_listener(self):
        codes = []

        def code():
            codes.append(self.shown_code())
            return codes[-1]

        host = self.host()
        device = self.loop.run(host.pair(lambda: asyncio.to_thread(code)))
        self.assertEqual((device["identifier"], device["name"], device["udid"]), (TV_IDENTIFIER, TV_NAME, TV))
        self.assertEqual(device["alt_irk"], TV_IRK)
        self.assertRegex(codes[0], r"^\d{6}$")
        self.assertIsNone(self.sim.ok({"op": "wifi_code", "udid": TV})["code"])
        self.assertIn(host.identity.identifier, [e["identifier"] for e in self.events(TV, "paired")])

        again = self.host(identity=host.identity)
        self.loop.run(again.verify(TV_IDENTIFIER))
        self.assertIn(host.identity.identifier, self.events(TV, "verified"))
        port = self.loop.run(again.create_listener())
        with socket.create_connection((self.address, port), timeout=5):
            pass

    def test_wrong_code_fails_pair_setup(self):
        host = self.host()

        def wrong():
            shown = self.shown_code()
            return f"{(int(shown) + 1) % 1_000_000:06d}"

        self.assertIsNone(self.loop.run(host.pair(lambda: asyncio.to_thread(wrong))))
        self.assertIn("wrong code", self.events(TV, "setup_failed"))
        self.assertIsNone(self.sim.ok({"op": "wifi_code", "udid": TV})["code"])
        self.assertNotIn(host.identity.identifier, [e["identifier"] for e in self.events(TV, "paired")])

    def test_pair_verify_refuses_a_host_never_paired(self):
        stranger = self.host()
        with self.assertRaises(VerifyRefused):
            self.loop.run(stranger.verify(TV_IDENTIFIER, check=False))
        self.assertNotIn(stranger.identity.identifier, self.events(TV, "verified"))

    def test_pair_setup_follows_a_refused_pair_verify_on_the_same_channel(self):
        # As a host pairing a discovered device goes: its fresh identity is refused, then it pairs by code.
        host = self.host()
        with self.assertRaises(VerifyRefused):
            self.loop.run(host.verify(TV_IDENTIFIER, check=False))
        self.loop.run(host.channel.write("plain", {"event": {"_0": {"pairVerifyFailed": {}}}}))
        device = self.loop.run(host.pair(lambda: asyncio.to_thread(self.shown_code)))
        self.assertEqual(device["identifier"], TV_IDENTIFIER)

    def test_wifi_trust_is_the_usb_service_trust(self):
        # The untrusted tunnel service's forget acts on the same identity, so the host is refused over Wi-Fi too.
        identity = self.paired_host()
        self.loop.run(self.host(identity=identity).verify(TV_IDENTIFIER))
        self.sim.ok({"op": "forget_remote_pairings", "udid": TV})
        with self.assertRaises(VerifyRefused):
            self.loop.run(self.host(identity=identity).verify(TV_IDENTIFIER))

    def test_without_manual_pairing_pair_setup_is_refused(self):
        host = self.host(PLAIN)
        with self.assertRaisesRegex(rp_pairing.ProtocolError, "did not answer with pairing data"):
            self.loop.run(host.pair(lambda: asyncio.sleep(0, "000000")))

    def test_an_impersonating_device_is_refused_by_the_key_kept(self):
        identity = self.paired_host()
        names = [f"{udid}.{advertise.REMOTE_PAIRING}" for udid in (SPOOF, TV)]
        announced = browse(advertise.REMOTE_PAIRING, names)
        self.assertEqual(announced[names[0]]["txt"], announced[names[1]]["txt"])
        spoof = self.host(SPOOF, identity)
        with self.assertRaises(InvalidSignature):
            self.loop.run(spoof.verify(TV_IDENTIFIER))
        # Only that check stops it: the impersonator lets any controller in.
        stranger = self.host(SPOOF)
        self.loop.run(stranger.verify(TV_IDENTIFIER, check=False))

    def test_kill_drops_open_channels(self):
        host = self.host()
        self.loop.run(host.channel.write("plain", HANDSHAKE))
        self.loop.run(host.receive())
        self.assertGreaterEqual(self.sim.ok({"op": "kill_wifi_links", "udid": TV})["killed"], 1)
        self.assertIsNone(self.loop.run(host.channel.read()))
        wait_for(lambda: self.sim.ok({"op": "kill_wifi_links", "udid": TV})["killed"] == 0, "nothing left to kill")

    def responder(self, code):
        """A host offering itself on 127.0.0.1 (devsim's accessory role with a fixed code); its identity and port."""
        identity = rp_pairing.Identity({"identifier": str(uuid.uuid4()), "name": "offering host"})

        def serve(reader, writer):
            accessory = rp_pairing.Accessory(identity, {"mode": "code", "code": code}, lambda event: None, None)
            return rp_tcp.serve_channel(accessory, reader, writer)

        async def start():
            return await asyncio.start_server(serve, "127.0.0.1", 0)
        server = self.loop.run(start())
        self.addCleanup(lambda: self.loop.loop.call_soon_threadsafe(server.close))
        return identity, server.sockets[0].getsockname()[1]

    def test_pair_host_with_the_code_typed(self):
        identity, port = self.responder("482913")
        self.sim.ok({"op": "requests", "clear": True})
        self.sim.ok({"op": "pair_host", "udid": TV, "address": "127.0.0.1", "port": port})
        self.sim.ok({"op": "type_code", "udid": TV, "code": "482913"})
        paired = wait_for(lambda: self.events(TV, "paired"), "paired event")
        self.assertEqual(paired[0]["identifier"], identity.identifier)
        self.assertEqual(paired[0]["name"], "offering host")
        self.assertIn(TV_IDENTIFIER, identity.trusted)
        # The device now trusts the host that it paired with.
        host = self.host(identity=identity)
        self.loop.run(host.verify(TV_IDENTIFIER))

    def test_pair_host_with_a_wrong_code_fails(self):
        identity, port = self.responder("482913")
        self.sim.ok({"op": "requests", "clear": True})
        self.sim.ok({"op": "pair_host", "udid": TV, "address": "127.0.0.1", "port": port})
        self.sim.ok({"op": "type_code", "udid": TV, "code": "111111"})
        failed = wait_for(lambda: self.events(TV, "setup_failed"), "setup_failed event")
        self.assertEqual(failed, ["host refused the proof"])
        self.assertEqual(self.events(TV, "paired"), [])
        reply = self.sim.control({"op": "type_code", "udid": TV, "code": "482913"})
        self.assertFalse(reply["ok"])

    def test_pair_host_refused_by_the_address(self):
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
            self.sim.ok({"op": "requests", "clear": True})
            self.sim.ok({"op": "pair_host", "udid": PLAIN, "address": "127.0.0.1", "port": port})
            failed = wait_for(lambda: self.events(PLAIN, "setup_failed"), "setup_failed event")
        self.assertEqual(len(failed), 1)

    def test_type_code_without_pairing_is_refused(self):
        reply = self.sim.control({"op": "type_code", "udid": SPOOF, "code": "123456"})
        self.assertFalse(reply["ok"])
        self.assertIn("not pairing", reply["error"])

    def test_bad_settings_are_refused(self):
        for wifi in [{"address": "fe80::1"}, {"address": "127.0.0.1", "extra": 1}, {}]:
            with self.subTest(wifi=wifi):
                reply = self.sim.control({"op": "add_device", "device": {"udid": "BAD", "wifi": wifi}})
                self.assertFalse(reply["ok"])

    def test_a_wifi_only_device_is_not_in_the_multiplexer(self):
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        listed = mux.request({"MessageType": "ListDevices"})["DeviceList"]
        self.assertEqual([d["Properties"]["SerialNumber"] for d in listed], [PLAIN])

    def test_tunnel_round_trip(self):
        if not self.sim.ready["tunnels"]:
            self.skipTest(f"tunnels are unavailable: {self.sim.ready['tunnels_unavailable']}")
        host = self.host(identity=self.paired_host())
        self.loop.run(host.verify(TV_IDENTIFIER))
        port = self.loop.run(host.create_listener())
        stream, reply = self.loop.run(host.open_tunnel(self.address, port))
        self.addCleanup(stream.close)
        described = [t for t in self.sim.ok({"op": "tunnels", "udid": TV})["tunnels"] if t["link"] == "wifi"]
        self.assertEqual([t["rsd_port"] for t in described], [reply["serverRSDPort"]])

        # The host's end: kernel TCP in a namespace of the test's own, its packets relayed through the TLS stream.
        namespace = netns.Namespace.create()
        self.addCleanup(namespace.close)
        ours, theirs = socket.socketpair()
        self.addCleanup(theirs.close)
        self.loop.run(self._start_relay(stream, ours))
        host_side = HostSide(namespace, theirs, reply)
        self.addCleanup(host_side.close)
        self.assertEqual(rsd_settings_frame_type(host_side, reply["serverAddress"], reply["serverRSDPort"]), 4)
        service = checked_in(host_side, reply["serverAddress"],
                             described[0]["services"]["com.apple.mobile.lockdown.remote.trusted"])
        self.addCleanup(service.close)
        self.assertEqual(service.request({"Request": "GetValue", "Key": "UniqueDeviceID"}).get("Value"), TV)

        self.assertGreaterEqual(self.sim.ok({"op": "kill_wifi_links", "udid": TV})["killed"], 1)
        wait_for(lambda: not [t for t in self.sim.ok({"op": "tunnels", "udid": TV})["tunnels"]
                              if t["link"] == "wifi"], "tunnel to end")

    def test_without_tunnels_the_listener_closes_after_the_request(self):
        if self.sim.ready["tunnels"]:
            self.skipTest("tunnels are available here")
        host = self.host(identity=self.paired_host())
        self.loop.run(host.verify(TV_IDENTIFIER))
        port = self.loop.run(host.create_listener())
        with self.assertRaises(ConnectionError):
            self.loop.run(host.open_tunnel(self.address, port))

    async def _start_relay(self, stream, sock):
        """Copies bytes both ways between the TLS stream and one end of a socket pair, until either ends."""
        reader, writer = await asyncio.open_connection(sock=sock)

        async def to_device():
            while data := await reader.read(65536):
                await stream.write(data)
            stream.close()

        async def from_device():
            while data := await stream.read_some():
                writer.write(data)
                await writer.drain()
            writer.close()

        asyncio.ensure_future(to_device())
        asyncio.ensure_future(from_device())


class BrowsingTest(unittest.TestCase):
    """The device finds the offering host by multicast DNS, in a namespace of the test's own."""

    def setUp(self):
        self.name = owned_netns.create(self, "devsim-wifi")
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True, timeout=10)
        self.prefix = ["ip", "netns", "exec", self.name]

    def spawn(self, argv):
        process = subprocess.Popen([*self.prefix, *argv], stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.terminate)
        line = process.stdout.readline()
        self.assertIn("ready", line)
        return process, json.loads(line)

    def offering_host(self, code):
        """A host that offers itself on loopback ("offering-host") and pairs by `code`; its event output."""
        host, ready = self.spawn([PYTHON, RP_TCP, "accessory", "--listen", "127.0.0.1:0", "--config",
                                  json.dumps({"mode": "code", "code": code, "identifier": "offering-host"})])
        self.spawn([PYTHON, ADVERTISE, "advertise", json.dumps({"address": "127.0.0.1", "services": [
            {"kind": "pairable-host", "name": "offering-host", "port": ready["port"],
             "txt": [["name", "offering host"]]}]})])
        return host

    def test_pair_host_finds_the_offering_host(self):
        host = self.offering_host("505050")
        sim = Sim({"devices": [{"udid": TV, "connection": "none", "wifi": {"address": "127.0.0.2"}}]},
                  prefix=self.prefix)
        self.addCleanup(sim.close)
        sim.ok({"op": "pair_host", "udid": TV})
        sim.ok({"op": "type_code", "udid": TV, "code": "505050"})

        def outcome():
            requests = [r for kind in ("paired", "setup_failed")
                        for r in sim.ok({"op": "requests", "udid": TV, "request": kind})["requests"]]
            return [(r["request"], r["message"]) for r in requests]
        # Browsing and two SRP sides in Python take a while on a loaded machine; a failure shows at once.
        kind, message = wait_for(outcome, "pairing outcome", timeout=60)[0]
        self.assertEqual(kind, "paired", message)
        self.assertEqual(message["identifier"], "offering-host")
        self.assertEqual(json.loads(host.stdout.readline())["paired"]["name"], sim.ready["devices"][0]["name"])

    def test_the_demo_apple_tv_pairs_with_an_offered_computer_by_the_code_written_for_it(self):
        host = self.offering_host("731906")
        sim = Sim({}, extra_args=("--demo", "--answer-offers"), prefix=self.prefix)
        self.addCleanup(sim.close)
        tv = next(d["udid"] for d in sim.ready["devices"] if d["name"] == "Apple TV")

        def channels():
            return next(d for d in sim.ok({"op": "list_devices"})["devices"] if d["udid"] == tv)["wifi"]["channels"]
        code_file = os.path.join(sim.state_dir, "apple-tv-code")
        # The device browses, finds the host and waits for its code; written before that, it is not this pairing's.
        wait_for(channels, "the device's connection to the offering host", timeout=60)
        with open(code_file, "w") as f:
            f.write("731906\n")

        def outcome():
            return [(r["request"], r["message"]) for r in sim.ok({"op": "requests", "udid": tv})["requests"]
                    if r["request"] in ("paired", "setup_failed")]
        kind, message = wait_for(outcome, "pairing outcome", timeout=60)[0]
        self.assertEqual(kind, "paired", message)
        self.assertEqual(message["identifier"], "offering-host")
        self.assertFalse(os.path.exists(code_file))
        self.assertEqual(json.loads(host.stdout.readline())["paired"]["name"], "Apple TV")


    def test_the_demo_lockdowns_are_found_by_multicast_dns_under_their_wifi_mac(self):
        sim = Sim({}, extra_args=("--demo",), prefix=self.prefix)
        self.addCleanup(sim.close)
        devices = {d["name"]: d for d in sim.ok({"op": "list_devices"})["devices"]}
        macs = {name: sim.ok({"op": "get_value", "udid": devices[name]["udid"], "key": "WiFiAddress"})["value"]
                for name in ("iPhone", "iPad")}
        # The phone's Wi-Fi debugging is off until a host switches it on, as a host does once it is trusted.
        sim.ok({"op": "set_value", "udid": devices["iPhone"]["udid"], "domain": WIRELESS, "key": "EnableWifiDebugging",
                "value": True})
        # A device's instance is its Wi-Fi MAC, "@" and a link-local address.
        found = browse(advertise.LOCKDOWN, [f"{mac}@fe80::{mac.replace(':', '')[-4:]}.{advertise.LOCKDOWN}"
                                            for mac in macs.values()], prefix=self.prefix)
        for name, mac in macs.items():
            with self.subTest(name):
                host, _, port = devices[name]["lockdown_tcp"].rpartition(":")
                entries = [e for e in found.values() if e["resolved"].split("@")[0] == mac]
                self.assertEqual([(e["addresses"], e["port"]) for e in entries], [([host], int(port))])

    def test_a_lockdown_is_announced_while_wifi_debugging_is_on_with_the_tags_of_its_hosts(self):
        mac = "0a:1b:2c:3d:4e:5f"
        name = f"{mac}@fe80::4e5f.{advertise.LOCKDOWN}"
        sim = Sim({"devices": [{"udid": PLAIN, "wifi_mac": mac, "lockdown_tcp": "127.0.0.2:0",
                                "announce_lockdown": True}]}, prefix=self.prefix)
        self.addCleanup(sim.close)

        def set_debugging(on):
            sim.ok({"op": "set_value", "udid": PLAIN, "domain": WIRELESS, "key": "EnableWifiDebugging", "value": on})

        def announced():
            return browse(advertise.LOCKDOWN, [name], seconds=4, prefix=self.prefix).get(name)
        self.assertIsNone(announced(), "announced with Wi-Fi debugging off")
        set_debugging(True)
        # The device trusts the host of its pair record (made on first use): its tag follows the identifier.
        record = plistlib.loads(base64.b64decode(sim.ok({"op": "pair_record", "udid": PLAIN})["data"]))
        entry = wait_for(lambda: (e := announced()) and len(e["txt"]) == 2 and e, "announcement with a tag")
        (key, identifier), tag = entry["txt"][0], entry["txt"][1]
        self.assertEqual(key, "identifier")
        self.assertEqual(tag, ["authTag", base64.b64encode(advertise.identity_tag(record["HostID"].encode(),
                                                                                  identifier)).decode()])
        sim.ok({"op": "untrust", "udid": PLAIN})
        wait_for(lambda: (e := announced()) and e["txt"] == [["identifier", identifier]], "announcement without tags")
        set_debugging(False)
        wait_for(lambda: announced() is None, "withdrawn announcement")


def connect_in(namespace, address, port):
    """A TCP connection made from inside the named network namespace (a socket keeps the namespace it was made
    in), to an address such as "fe80::1%eth0" that only that namespace knows."""
    made = {}

    def run():
        try:
            with open(f"/var/run/netns/{namespace}") as handle:
                if ctypes.CDLL(None, use_errno=True).setns(handle.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            made["sock"] = socket.create_connection((address, port), DEADLINE)
        except OSError as exc:
            made["error"] = exc
    # setns moves only the calling thread, which ends here.
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in made:
        raise made["error"]
    return made["sock"]


class LinkLocalTest(unittest.TestCase):
    """A device on a network link (a veth pair in a namespace of the test's own) also has the interface's IPv6
    link-local address: it announces it beside its IPv4 address and answers there as well."""

    def setUp(self):
        self.name = owned_netns.create(self, "devsim-ll")
        subnet = random.randint(16, 250)
        self.device_ip, self.peer_ip = f"10.{subnet}.0.2", f"10.{subnet}.0.1"
        device_end, peer_end = f"ll{uuid.uuid4().hex[:8]}", f"lp{uuid.uuid4().hex[:8]}"
        commands = [["ip", "-n", self.name, "link", "add", device_end, "type", "veth", "peer", "name", peer_end],
                    ["ip", "-n", self.name, "addr", "add", f"{self.device_ip}/24", "dev", device_end],
                    ["ip", "-n", self.name, "addr", "add", f"{self.peer_ip}/24", "dev", peer_end],
                    ["ip", "-n", self.name, "link", "set", device_end, "up"],
                    ["ip", "-n", self.name, "link", "set", peer_end, "up"],
                    ["ip", "-n", self.name, "link", "set", "lo", "up"]]
        for command in commands:
            subprocess.run(command, check=True, timeout=10)
        self.device_end = device_end
        self.prefix = ["ip", "netns", "exec", self.name]
        self.loop = Loop()
        self.addCleanup(self.loop.close)

    def test_the_device_announces_and_answers_on_its_link_local_address(self):
        sim = Sim({"devices": [{"udid": TV, "name": TV_NAME, "connection": "none",
                                "remote_pairing": {"identifier": TV_IDENTIFIER, "alt_irk": TV_IRK},
                                "wifi": {"address": self.device_ip, "manual_pairing": True}}]}, prefix=self.prefix)
        self.addCleanup(sim.close)
        wifi = sim.ok({"op": "list_devices"})["devices"][0]["wifi"]
        link_local, _, interface = wifi["link_local"].partition("%")
        self.assertEqual(interface, self.device_end)
        self.assertTrue(link_local.startswith("fe80:"), link_local)

        for service_type, name in ((advertise.REMOTE_PAIRING, TV), (advertise.MANUAL_PAIRING, TV_NAME)):
            with self.subTest(service_type):
                full_name = f"{name}.{service_type}"
                found = browse(service_type, [full_name], prefix=self.prefix, address=self.peer_ip)[full_name]
                self.assertEqual(sorted(found["addresses"]), sorted([self.device_ip, link_local]))
                self.assertEqual(found["port"], wifi["port"])

        # A host that reaches the device by its link-local address pairs, verifies and opens the tunnel there.
        host = Host(rp_pairing.Identity({"identifier": str(uuid.uuid4()), "name": "test host"}))
        self.addCleanup(host.close)
        self.loop.run(host.connect(None, None, connect_in(self.name, wifi["link_local"], wifi["port"])))

        def code():
            return wait_for(lambda: sim.ok({"op": "wifi_code", "udid": TV})["code"], "code on the device")
        self.assertIsNotNone(self.loop.run(host.pair(lambda: asyncio.to_thread(code)), timeout=60))
        self.loop.run(host.verify(TV_IDENTIFIER))
        port = self.loop.run(host.create_listener())
        sock = connect_in(self.name, wifi["link_local"], port)
        if not sim.ready["tunnels"]:
            sock.close()
            return
        stream, reply = self.loop.run(host.open_tunnel(None, None, sock))
        self.addCleanup(stream.close)
        self.assertIn("serverRSDPort", reply)


if __name__ == "__main__":
    unittest.main()
