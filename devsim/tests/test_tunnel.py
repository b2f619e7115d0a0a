"""The CoreDeviceProxy tunnel end to end: the handshake over the simulated multiplexer, then the host side played
by the kernel of a network namespace this test makes (a TUN device bridged to the tunnel stream), reaching devsim's
RSD endpoint and the RSD door's services by ordinary TCP."""
import ipaddress
import json
import os
import struct
import sys
import time
import unittest

import xpc_host
from simclient import Sim, recv_exactly, session, start_service, stored_record
from tunnel_host import HostSide, checked_in, rsd_settings_frame_type

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import netns  # noqa: E402
import tunnel  # noqa: E402
import xpc  # noqa: E402

UDID = "00008110-000000000000D001"
OLD = "00008110-000000000000D002"
ODD = "00008110-000000000000D003"
LARGE_MTU = "00008110-000000000000D004"
SERVICE = "com.apple.internal.devicecompute.CoreDeviceProxy"
APPS = [{"bundle_id": "com.fennick.app", "name": "Fennick"}]
REQUEST = b'{"mtu":16000,"type":"clientHandshakeRequest"}'
ODD_REPLY = {"clientParameters": {"address": "10.0.0.2", "mtu": 500}, "serverAddress": "fd00::1"}


def echo_request(source, destination, identifier, payload):
    """An ICMPv6 echo request as an IPv6 packet, with its checksum over the pseudo-header."""
    body = struct.pack(">BBHHH", 128, 0, 0, identifier, 1) + payload
    pseudo = source.packed + destination.packed + struct.pack(">I3xB", len(body), 58) + body
    pseudo += b"\0" * (len(pseudo) % 2)
    total = sum(struct.unpack(f">{len(pseudo) // 2}H", pseudo))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    body = body[:2] + struct.pack(">H", ~total & 0xFFFF) + body[4:]
    return struct.pack(">IHBB", 6 << 28, len(body), 58, 64) + source.packed + destination.packed + body


def handshake(client):
    client.sock.sendall(b"CDTunnel" + struct.pack(">H", len(REQUEST)) + REQUEST)
    if recv_exactly(client.sock, 8) != b"CDTunnel":
        raise AssertionError("reply magic")
    (length,) = struct.unpack(">H", recv_exactly(client.sock, 2))
    return json.loads(recv_exactly(client.sock, length))


class TunnelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [{"udid": UDID, "apps": APPS}, {"udid": OLD, "missing_services": [SERVICE]},
                                   {"udid": ODD, "tunnel": {"reply": ODD_REPLY}},
                                   {"udid": LARGE_MTU, "tunnel": {"mtu": 16000}}]})
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        if not self.sim.ready["tunnels"]:
            self.skipTest(f"tunnels are unavailable: {self.sim.ready['tunnels_unavailable']}")

    def tunnel_service(self, udid=UDID):
        """A connection to the device's CoreDeviceProxy, in TLS as the device asks (a device always does)."""
        client, reply = start_service(self.sim, self.ids[udid], udid, SERVICE)
        self.addCleanup(client.close)
        self.assertIs(reply["EnableServiceSSL"], True)
        client.start_tls(stored_record(self.sim, udid))
        return client

    def open_tunnel(self, udid=UDID):
        client = self.tunnel_service(udid)
        return client, handshake(client)

    def test_handshake_reply_describes_the_tunnel(self):
        _, reply = self.open_tunnel()
        self.assertEqual(reply["type"], "serverHandshakeResponse")
        self.assertEqual(reply["clientParameters"]["mtu"], 1500)
        client = ipaddress.ip_address(reply["clientParameters"]["address"])
        server = ipaddress.ip_address(reply["serverAddress"])
        self.assertEqual(ipaddress.ip_network(f"{server}/64", strict=False),
                         ipaddress.ip_network(f"{client}/64", strict=False))
        self.assertNotEqual(client, server)
        self.assertGreater(reply["serverRSDPort"], 0)
        requests = self.sim.ok({"op": "requests", "service": "core_device_proxy"})["requests"]
        self.assertEqual(requests[-1]["message"], json.loads(REQUEST))

    def test_services_answer_through_the_kernel_in_the_tunnel(self):
        namespace = netns.Namespace.create()
        self.addCleanup(namespace.close)
        client, reply = self.open_tunnel()
        host = HostSide(namespace, client.sock, reply)
        self.addCleanup(host.close)
        described = self.sim.ok({"op": "tunnels", "udid": UDID})["tunnels"][-1]
        self.assertEqual(described["rsd_port"], reply["serverRSDPort"])

        # RSD answers the HTTP/2 preface with its own SETTINGS frame.
        self.assertEqual(rsd_settings_frame_type(host, reply["serverAddress"], reply["serverRSDPort"]), 4)
        # and greets a host that only reads with its table.
        messages = xpc_host.session(host.connect(reply["serverAddress"], reply["serverRSDPort"]), [], 1)
        table = messages[-1].body["Services"]
        self.assertEqual(set(table), set(described["services"]))
        self.assertEqual(table["com.apple.mobile.lockdown.remote.trusted"]["Port"],
                         str(described["services"]["com.apple.mobile.lockdown.remote.trusted"]))
        # The device says who it is, its numbers as unsigned integers.
        properties = messages[-1].body["Properties"]
        self.assertEqual({k: properties.get(k) for k in ("UniqueDeviceID", "ProductType", "OSVersion", "BuildVersion")},
                         {"UniqueDeviceID": UDID, "ProductType": "iPhone14,2", "OSVersion": "17.2",
                          "BuildVersion": "21C62"})
        self.assertEqual(properties["UniqueChipID"], 0xD001)
        self.assertIsInstance(properties["UniqueChipID"], xpc.UInt64)
        # The service a host pairs through before the device trusts it is listed under the untrusted entitlement,
        # every other under the trusted one; the table says which of them speak RemoteXPC.
        pairing = "com.apple.internal.dt.coredevice.untrusted.tunnelservice"
        untrusted = {pairing, "com.apple.mobile.lockdown.remote.untrusted"}
        for name, entry in table.items():
            with self.subTest(entry=name):
                self.assertEqual(entry["Entitlement"], "com.apple.mobile.lockdown.remote." +
                                 ("untrusted" if name in untrusted else "trusted"))
                self.assertIs(entry["Properties"]["UsesRemoteXPC"], name == pairing)

        for name, request, check in [
            ("com.apple.mobile.lockdown.remote.trusted", {"Request": "GetValue", "Key": "UniqueDeviceID"},
             lambda r: r.get("Value") == UDID),
            # The tunnel is trusted: domain values are open without a session.
            ("com.apple.mobile.lockdown.remote.trusted",
             {"Request": "GetValue", "Domain": "com.apple.security.mac.amfi", "Key": "DeveloperModeStatus"},
             lambda r: r.get("Value") is True),
            ("com.apple.mobile.lockdown.remote.trusted",
             {"Request": "SetValue", "Domain": "com.apple.mobile.wireless_lockdown", "Key": "EnableWifiDebugging",
              "Value": True},
             lambda r: "Error" not in r),
            # Lockdown for a host the device does not trust yet tells who it is, and nothing more.
            ("com.apple.mobile.lockdown.remote.untrusted", {"Request": "GetValue", "Key": "UniqueDeviceID"},
             lambda r: r.get("Value") == UDID),
            ("com.apple.mobile.lockdown.remote.untrusted",
             {"Request": "GetValue", "Domain": "com.apple.security.mac.amfi", "Key": "DeveloperModeStatus"},
             lambda r: r.get("Error") == "GetProhibited"),
            ("com.apple.mobile.installation_proxy.shim.remote",
             {"Command": "Lookup", "ClientOptions": {"ApplicationType": "User"}},
             lambda r: "com.fennick.app" in r.get("LookupResult", {})),
        ]:
            with self.subTest(service=name):
                service = checked_in(host, reply["serverAddress"], described["services"][name])
                self.addCleanup(service.close)
                answer = service.request(request)
                self.assertTrue(check(answer), answer)

    def test_packets_cut_anywhere_by_the_stream_all_reach_the_kernel(self):
        client, reply = self.open_tunnel()
        source = ipaddress.ip_address(reply["clientParameters"]["address"])
        destination = ipaddress.ip_address(reply["serverAddress"])
        packets = b"".join(echo_request(source, destination, identifier, os.urandom(10 + 97 * identifier))
                           for identifier in range(1, 13))
        # Cuts inside a header, one byte in, mid-packet and across several packets.
        offset = 0
        for size in [1, 3, 2, 60, 7, 400, 1, 1500, 5, 2000]:
            client.sock.sendall(packets[offset:offset + size])
            offset += size
            time.sleep(0.01)
        client.sock.sendall(packets[offset:])

        answered = set()
        received = b""
        client.sock.settimeout(10)
        while len(answered) < 12:
            received += client.sock.recv(65536)
            while received and (length := tunnel.ip_packet_length(received)) and len(received) >= length:
                packet, received = received[:length], received[length:]
                if packet[6] == 58 and packet[40] == 129:
                    answered.add(struct.unpack(">H", packet[44:46])[0])
        self.assertEqual(answered, set(range(1, 13)))

    def test_what_the_kernel_sends_while_the_host_reads_nothing_waits_and_then_all_arrives(self):
        client, reply = self.open_tunnel(LARGE_MTU)
        source = ipaddress.ip_address(reply["clientParameters"]["address"])
        destination = ipaddress.ip_address(reply["serverAddress"])
        count = 150  # about 2 MiB of answers: more than the stream and the simulator's batch hold
        client.sock.sendall(b"".join(echo_request(source, destination, identifier, os.urandom(15000))
                                     for identifier in range(count)))
        time.sleep(0.3)
        answered = set()
        received = bytearray()
        client.sock.settimeout(10)
        while len(answered) < count:
            data = client.sock.recv(1 << 20)
            self.assertTrue(data, f"the tunnel ended with {len(answered)} answers")
            received += data
            while received and (length := tunnel.ip_packet_length(received)) and len(received) >= length:
                packet = bytes(received[:length])
                del received[:length]
                if packet[6] == 58 and packet[40] == 129:
                    answered.add(struct.unpack(">H", packet[44:46])[0])
        self.assertEqual(answered, set(range(count)))

    def test_a_killed_tunnel_closes_its_stream(self):
        client, _ = self.open_tunnel()
        self.assertEqual(self.sim.ok({"op": "kill_tunnels", "udid": UDID})["killed"], 1)
        client.sock.settimeout(10)
        while client.sock.recv(65536):
            pass
        self.assertEqual(self.sim.ok({"op": "tunnels", "udid": UDID})["tunnels"], [])

    def test_a_device_without_the_service_refuses_it(self):
        lockdown = session(self.sim, self.ids[OLD], OLD)
        self.addCleanup(lockdown.close)
        reply = lockdown.request({"Request": "StartService", "Service": SERVICE})
        self.assertEqual(reply.get("Error"), "InvalidService")

    def test_a_request_that_is_no_handshake_request_is_not_answered(self):
        for name, body in (("another type", b'{"mtu":16000,"type":"serverHandshakeResponse"}'),
                           ("no type", b'{"mtu":16000}'), ("no mtu", b'{"type":"clientHandshakeRequest"}'),
                           ("mtu as text", b'{"mtu":"16000","type":"clientHandshakeRequest"}'),
                           ("mtu true", b'{"mtu":true,"type":"clientHandshakeRequest"}'),
                           ("no object", b'["clientHandshakeRequest"]')):
            with self.subTest(name):
                client = self.tunnel_service()
                client.sock.sendall(b"CDTunnel" + struct.pack(">H", len(body)) + body)
                client.sock.settimeout(10)
                self.assertEqual(client.sock.recv(1), b"")
        self.assertEqual(self.sim.ok({"op": "tunnels", "udid": UDID})["tunnels"], [])

    def test_a_configured_reply_is_sent_as_given(self):
        _, reply = self.open_tunnel(ODD)
        self.assertEqual(reply, ODD_REPLY)


if __name__ == "__main__":
    unittest.main()
