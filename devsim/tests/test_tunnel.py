"""The CoreDeviceProxy tunnel end to end: the handshake over the simulated multiplexer, then the host side played
by the kernel of a network namespace this test makes (a TUN device bridged to the tunnel stream), reaching devsim's
RSD endpoint and the RSD door's services by ordinary TCP."""
import asyncio
import ipaddress
import json
import os
import select
import socket
import struct
import sys
import threading
import unittest

from simclient import ServiceClient, Sim, recv_exactly, session, start_service

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import netns  # noqa: E402
import tunnel  # noqa: E402

UDID = "00008110-000000000000D001"
OLD = "00008110-000000000000D002"
ODD = "00008110-000000000000D003"
SERVICE = "com.apple.internal.devicecompute.CoreDeviceProxy"
APPS = [{"bundle_id": "com.fennick.app", "name": "Fennick"}]
REQUEST = b'{"mtu":16000,"type":"clientHandshakeRequest"}'
ODD_REPLY = {"clientParameters": {"address": "10.0.0.2", "mtu": 500}, "serverAddress": "fd00::1"}


def handshake(client):
    client.sock.sendall(b"CDTunnel" + struct.pack(">H", len(REQUEST)) + REQUEST)
    if recv_exactly(client.sock, 8) != b"CDTunnel":
        raise AssertionError("reply magic")
    (length,) = struct.unpack(">H", recv_exactly(client.sock, 2))
    return json.loads(recv_exactly(client.sock, length))


class HostSide:
    """The host's end of a tunnel: a TUN device in a namespace of the test's own, bridged to the tunnel stream."""

    def __init__(self, namespace, sock, reply):
        self.namespace = namespace
        self.sock = sock
        address = ipaddress.ip_address(reply["clientParameters"]["address"])
        self.fd, _ = asyncio.run(namespace.open_tun(address, 64, reply["clientParameters"]["mtu"]))
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._bridge, daemon=True)
        self.thread.start()

    def _bridge(self):
        buffer = bytearray()
        self.sock.setblocking(False)
        while True:
            readable, _, _ = select.select([self.sock, self.fd, self.stop_r], [], [])
            if self.stop_r in readable:
                return
            if self.fd in readable:
                try:
                    self.sock.setblocking(True)
                    self.sock.sendall(os.read(self.fd, 70000))
                    self.sock.setblocking(False)
                except BlockingIOError:
                    pass
                except OSError:
                    return
            if self.sock in readable:
                try:
                    data = self.sock.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    return
                buffer += data
                while buffer:
                    length = tunnel.ip_packet_length(buffer)
                    if length is None or len(buffer) < length:
                        break
                    os.write(self.fd, bytes(buffer[:length]))
                    del buffer[:length]

    def connect(self, address, port):
        """A kernel TCP connection from the host's namespace to the device's address in the tunnel."""
        def make():
            return socket.create_connection((address, port), timeout=10)
        return asyncio.run(self.namespace.call(make))

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


class TunnelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [{"udid": UDID, "apps": APPS}, {"udid": OLD, "missing_services": [SERVICE]},
                                   {"udid": ODD, "tunnel": {"reply": ODD_REPLY}}]})
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        if not self.sim.ready["tunnels"]:
            self.skipTest(f"tunnels are unavailable: {self.sim.ready['tunnels_unavailable']}")

    def open_tunnel(self, udid=UDID):
        client, _ = start_service(self.sim, self.ids[udid], udid, SERVICE)
        self.addCleanup(client.close)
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
        rsd = host.connect(reply["serverAddress"], reply["serverRSDPort"])
        rsd.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes.fromhex("000000040000000000"))
        self.assertEqual(recv_exactly(rsd, 9)[3], 4)
        rsd.close()

        for name, request, check in [
            ("com.apple.mobile.lockdown.remote.trusted", {"Request": "GetValue", "Key": "UniqueDeviceID"},
             lambda r: r.get("Value") == UDID),
            ("com.apple.mobile.installation_proxy.shim.remote",
             {"Command": "Lookup", "ClientOptions": {"ApplicationType": "User"}},
             lambda r: "com.fennick.app" in r.get("LookupResult", {})),
        ]:
            with self.subTest(service=name):
                service = ServiceClient(host.connect(reply["serverAddress"], described["services"][name]))
                self.addCleanup(service.close)
                checkin = service.request({"Label": "", "ProtocolVersion": "2", "Request": "RSDCheckin"})
                self.assertEqual(checkin, {"Request": "RSDCheckin"})
                self.assertEqual(service.recv(), {"Request": "StartService"})
                answer = service.request(request)
                self.assertTrue(check(answer), answer)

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

    def test_a_configured_reply_is_sent_as_given(self):
        _, reply = self.open_tunnel(ODD)
        self.assertEqual(reply, ODD_REPLY)


if __name__ == "__main__":
    unittest.main()
