import plistlib
import socket
import ssl
import struct
import time
import unittest

from cryptography.hazmat.primitives import serialization

from simclient import Sim, ServiceClient, connect_service, lockdown, recv_exactly, session, stored_record
import pki  # noqa: E402  (found through simclient's path)

PAIRED = {"udid": "00008110-000000000000B001", "name": "Paired Phone", "product_version": "16.4",
          "values": {"com.apple.security.mac.amfi": {"DeveloperModeStatus": False}}}
FRESH = {"udid": "00008110-000000000000B002", "paired": False, "trust": {"pending": 2, "result": "accept"}}
DENY = {"udid": "00008110-000000000000B003", "paired": False, "trust": {"result": "UserDeniedPairing"}}
LOCKED = {"udid": "00008110-000000000000B004", "paired": False, "trust": {"pending": 1, "result": "PasswordProtected"}}
TCP = {"udid": "00008110-000000000000B005", "lockdown_tcp": "127.0.0.1:0"}
BINARY = {"udid": "00008110-000000000000B006", "binary_replies": True}
UNPAIRS = {"udid": "00008110-000000000000B007"}
CURRENT = {"udid": "00008110-000000000000B017", "product_version": "17.2"}
# Not paired yet, reached by USB, through the multiplexer's network link and at its own address.
REACHED_EVERY_WAY = {"udid": "00008110-000000000000B009", "paired": False, "lockdown_tcp": "127.0.0.1:0"}
REACHED_OVER_NETWORK = {"udid": REACHED_EVERY_WAY["udid"], "connection": "Network"}


def host_pairing(client, buid="11111111-2222-3333-4444-555555555555"):
    """What a host does to pair: read the device key, make certificates and a Pair request."""
    public_pem = client.request({"Label": "t", "Request": "GetValue", "Key": "DevicePublicKey"})["Value"]
    wifi = client.request({"Label": "t", "Request": "GetValue", "Key": "WiFiAddress"})["Value"]
    device_key = serialization.load_pem_public_key(public_pem)
    record = pki.make_pair_record(pki.new_rsa_key(), device_key, buid, wifi, None, None)
    record["DevicePublicKey"] = public_pem
    request = {"Label": "t", "Request": "Pair", "HostName": "testhost", "PairRecord": record,
               "ProtocolVersion": "2", "PairingOptions": {"ExtendedPairingErrors": True}}
    return record, request


def start_session(client, record):
    """Asks for a session as the pair record's host; the device's reply."""
    return client.request({"Label": "t", "Request": "StartSession", "HostID": record["HostID"],
                           "SystemBUID": record["SystemBUID"]})


class LockdownTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [PAIRED, FRESH, DENY, LOCKED, TCP, BINARY, UNPAIRS, CURRENT, REACHED_EVERY_WAY,
                                   REACHED_OVER_NETWORK]})
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"] if d["connection"] == "USB"}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def client(self, spec):
        client = lockdown(self.sim, self.ids[spec["udid"]])
        self.addCleanup(client.close)
        return client

    def test_query_type_and_values(self):
        client = self.client(PAIRED)
        self.assertEqual(client.request({"Label": "t", "Request": "QueryType"}),
                         {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"})
        everything = client.request({"Label": "t", "Request": "GetValue"})["Value"]
        self.assertEqual(everything["DeviceName"], "Paired Phone")
        self.assertEqual(everything["UniqueDeviceID"], PAIRED["udid"])
        self.assertTrue(everything["DevicePublicKey"].startswith(b"-----BEGIN RSA PUBLIC KEY-----"))
        for key, expected in (("ProductVersion", "16.4"), ("ProductType", "iPhone14,2"), ("BuildVersion", "21C62")):
            self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": key})["Value"], expected)
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "ProtocolVersion"})["Value"], "2")
        self.assertEqual(client.request({"Label": "t", "Request": "Bogus"})["Error"], "InvalidRequest")

    def test_values_before_a_session_are_the_basic_identity_only(self):
        client = self.client(PAIRED)
        everything = client.request({"Label": "t", "Request": "GetValue"})["Value"]
        self.assertNotIn("SerialNumber", everything)
        self.assertNotIn("TimeIntervalSince1970", everything)
        amfi = {"Label": "t", "Request": "GetValue", "Key": "DeveloperModeStatus",
                "Domain": "com.apple.security.mac.amfi"}
        for request in (amfi, {"Label": "t", "Request": "GetValue", "Key": "SerialNumber"},
                        {"Label": "t", "Request": "GetValue", "Key": "TimeIntervalSince1970"},
                        {"Label": "t", "Request": "GetValue", "Domain": "com.apple.security.mac.amfi"}):
            self.assertEqual(client.request(request)["Error"], "GetProhibited", request)

        client = session(self.sim, self.ids[PAIRED["udid"]], PAIRED["udid"])
        self.addCleanup(client.close)
        self.assertIs(client.request(amfi)["Value"], False)
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "Nope"})["Error"], "MissingValue")
        everything = client.request({"Label": "t", "Request": "GetValue"})["Value"]
        self.assertEqual(everything["SerialNumber"], PAIRED["udid"][-12:])
        now = client.request({"Label": "t", "Request": "GetValue", "Key": "TimeIntervalSince1970"})["Value"]
        self.assertAlmostEqual(now, time.time(), delta=60)
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "TimeZone"})["Value"], "Etc/UTC")
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue",
                                         "Key": "TimeZoneOffsetFromUTC"})["Value"], 0.0)

    def test_the_device_class_is_the_kind_the_product_type_names(self):
        for number, (product_type, kind) in enumerate((("iPad13,4", "iPad"), ("AppleTV14,1", "AppleTV"),
                                                       ("iPhone14,2", "iPhone"))):
            with self.subTest(product_type):
                udid = f"00008110-000000000000B0C{number}"
                added = self.sim.ok({"op": "add_device", "device": {"udid": udid, "product_type": product_type}})
                self.addCleanup(self.sim.ok, {"op": "remove_device", "udid": udid})
                client = lockdown(self.sim, added["device"]["device_id"])
                self.addCleanup(client.close)
                self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "DeviceClass"})["Value"],
                                 kind)

    def test_unpair_forgets_only_a_host_it_knows(self):
        record = stored_record(self.sim, UNPAIRS["udid"])
        unpair = {"Label": "t", "Request": "Unpair", "PairRecord": {"HostID": record["HostID"]}}
        other = {"Label": "t", "Request": "Unpair", "PairRecord": {"HostID": "00000000-0000-0000-0000-000000000000"}}
        self.assertEqual(self.client(UNPAIRS).request(other)["Error"], "InvalidHostID")
        # A record that names no host in text is answered as one that names a stranger, and the connection goes on.
        plain = self.client(UNPAIRS)
        for odd in ({"HostID": ["a list"]}, {"HostID": {"a": "dictionary"}}, {"HostID": 7}, "no dictionary"):
            with self.subTest(record=odd):
                self.assertEqual(plain.request({"Label": "t", "Request": "Unpair", "PairRecord": odd})["Error"],
                                 "InvalidHostID")
        client = session(self.sim, self.ids[UNPAIRS["udid"]], UNPAIRS["udid"])
        self.addCleanup(client.close)
        self.assertEqual(client.request(other)["Error"], "InvalidHostID")
        self.assertEqual(client.request(unpair), {"Request": "Unpair"})
        self.assertEqual(start_session(self.client(UNPAIRS), record)["Error"], "InvalidHostID")
        # Without a session, as clients do it: the pairing's host identifier names the host.
        self.sim.ok({"op": "set_pair_record", "udid": UNPAIRS["udid"], "data": None})
        second = {"udid": "00008110-000000000000B008"}
        device_id = self.sim.ok({"op": "add_device", "device": second})["device"]["device_id"]
        self.addCleanup(self.sim.ok, {"op": "remove_device", "udid": second["udid"]})
        record = stored_record(self.sim, second["udid"])
        plain = lockdown(self.sim, device_id)
        self.addCleanup(plain.close)
        self.assertEqual(plain.request({"Label": "t", "Request": "Unpair", "PairRecord": {"HostID": record["HostID"]}}),
                         {"Request": "Unpair"})
        self.assertEqual(start_session(plain, record)["Error"], "InvalidHostID")

    def test_binary_property_lists_both_ways(self):
        client = self.client(BINARY)
        payload = plistlib.dumps({"Label": "t", "Request": "GetValue", "Key": "DeviceName"}, fmt=plistlib.FMT_BINARY)
        client.sock.sendall(struct.pack(">I", len(payload)) + payload)
        (length,) = struct.unpack(">I", recv_exactly(client.sock, 4))
        body = recv_exactly(client.sock, length)
        self.assertTrue(body.startswith(b"bplist00"))
        self.assertEqual(plistlib.loads(body)["Value"], "iPhone")

    def test_malformed_frames_end_the_connection(self):
        for frame in (struct.pack(">I", 0xFFFFFFFF),                                   # beyond the bound
                      struct.pack(">I", 5) + b"hello",                                 # not a property list
                      struct.pack(">I", 0),                                            # empty
                      self.framed(plistlib.dumps(["an", "array"]))):                   # not a dictionary
            client = self.client(PAIRED)
            client.sock.sendall(frame)
            self.assertEqual(client.sock.recv(1), b"", frame[:8])

    @staticmethod
    def framed(payload):
        return struct.pack(">I", len(payload)) + payload

    def test_session_requires_known_host_and_matching_buid(self):
        record = stored_record(self.sim, PAIRED["udid"])
        client = self.client(PAIRED)
        for host_id, buid in (("00000000-0000-4000-8000-000000000000", record["SystemBUID"]),
                              (record["HostID"], "not-the-buid")):
            reply = client.request({"Label": "t", "Request": "StartSession", "HostID": host_id, "SystemBUID": buid})
            self.assertEqual(reply["Error"], "InvalidHostID")
        self.assertEqual(client.request({"Label": "t", "Request": "SetValue", "Key": "EnableWifiDebugging",
                                         "Value": True, "Domain": "com.apple.mobile.wireless_lockdown"})["Error"],
                         "SessionInactive")
        self.assertEqual(client.request({"Request": "StartService", "Service": "com.apple.mobile.house_arrest"})["Error"],
                         "SessionInactive")

    def test_session_is_tls_with_the_pairings_device_certificate(self):
        record = stored_record(self.sim, PAIRED["udid"])
        client = self.client(PAIRED)
        reply = start_session(client, record)
        self.assertIs(reply["EnableSessionSSL"], True)
        device_cert = client.start_tls(record)
        self.assertEqual(device_cert, pki.certificate_der(pki.load_certificate(record["DeviceCertificate"])))
        self.assertEqual(client.request({"Label": "t", "Request": "SetValue", "Key": "EnableWifiDebugging",
                                         "Value": True, "Domain": "com.apple.mobile.wireless_lockdown"}),
                         {"Request": "SetValue"})
        self.assertIs(client.request({"Label": "t", "Request": "GetValue", "Key": "EnableWifiDebugging",
                                      "Domain": "com.apple.mobile.wireless_lockdown"})["Value"], True)
        started = client.request({"Request": "StartService", "Service": "com.apple.mobile.installation_proxy"})
        self.assertIsInstance(started["Port"], int)
        self.assertIs(started["EnableServiceSSL"], False)
        self.assertEqual(client.request({"Request": "StartService", "Service": "no.such.service"})["Error"],
                         "InvalidService")

    def test_developer_mode_is_a_value_from_16_on(self):
        old = {"udid": "00008030-000000000000B015", "product_version": "15.7.9"}
        self.sim.ok({"op": "add_device", "device": old})
        self.addCleanup(self.sim.ok, {"op": "remove_device", "udid": old["udid"]})
        device_id = next(d["device_id"] for d in self.sim.ok({"op": "list_devices"})["devices"]
                         if d["udid"] == old["udid"])
        amfi = {"Label": "t", "Request": "GetValue", "Key": "DeveloperModeStatus",
                "Domain": "com.apple.security.mac.amfi"}
        for udid, device_id, value in ((old["udid"], device_id, None),
                                       (CURRENT["udid"], self.ids[CURRENT["udid"]], True)):
            with self.subTest(udid=udid):
                client = session(self.sim, device_id, udid)
                self.addCleanup(client.close)
                reply = client.request(amfi)
                self.assertEqual(reply.get("Value"), value)
                if value is None:
                    self.assertEqual(reply["Error"], "MissingValue")

    def test_the_tunnel_service_is_there_from_17_on(self):
        for spec, started in ((PAIRED, False), (CURRENT, True)):
            with self.subTest(version=spec["product_version"]):
                client = self.client(spec)
                record = stored_record(self.sim, spec["udid"])
                self.assertIs(start_session(client, record)["EnableSessionSSL"], True)
                client.start_tls(record)
                reply = client.request({"Request": "StartService",
                                        "Service": "com.apple.internal.devicecompute.CoreDeviceProxy"})
                if started:
                    self.assertIsInstance(reply["Port"], int)
                    self.assertIs(reply["EnableServiceSSL"], True)  # the tunnel runs inside TLS
                else:
                    self.assertEqual(reply["Error"], "InvalidService")

    def test_session_refuses_a_host_certificate_other_than_the_pairings(self):
        record = dict(stored_record(self.sim, PAIRED["udid"]))
        client = self.client(PAIRED)
        start_session(client, record)
        stranger_key = pki.new_rsa_key()
        stranger = pki.make_pair_record(stranger_key, stranger_key.public_key(), "x", "x", None, None)
        record["HostCertificate"], record["HostPrivateKey"] = stranger["HostCertificate"], stranger["HostPrivateKey"]
        with self.assertRaises((ssl.SSLError, EOFError, ConnectionError, socket.timeout)):
            client.start_tls(record)
            client.request({"Label": "t", "Request": "QueryType"})

    def test_pair_pending_then_accepted_and_session_with_the_new_pairing(self):
        client = self.client(FRESH)
        record, request = host_pairing(client)
        answers = [client.request(request) for _ in range(3)]
        self.assertEqual([a.get("Error") for a in answers], ["PairingDialogResponsePending"] * 2 + [None])
        self.assertEqual(len(answers[2]["EscrowBag"]), 32)
        reply = start_session(client, record)
        self.assertTrue(reply["EnableSessionSSL"])
        client.start_tls(record)
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "UniqueDeviceID"})["Value"],
                         FRESH["udid"])
        listed = self.sim.ok({"op": "list_devices"})["devices"]
        self.assertIn(record["HostID"], next(d for d in listed if d["udid"] == FRESH["udid"])["trusted_hosts"])

    def test_pair_refusals(self):
        for spec, pending, error in ((DENY, 0, "UserDeniedPairing"), (LOCKED, 1, "PasswordProtected")):
            client = self.client(spec)
            _, request = host_pairing(client)
            answers = [client.request(request).get("Error") for _ in range(pending + 1)]
            self.assertEqual(answers, ["PairingDialogResponsePending"] * pending + [error])

    def test_pair_over_the_network_is_refused_before_the_trust_dialog(self):
        udid = REACHED_EVERY_WAY["udid"]
        entries = [d for d in self.sim.ready["devices"] if d["udid"] == udid]
        network_id = next(d["device_id"] for d in entries if d["connection"] == "Network")
        host, _, port = next(d["lockdown_tcp"] for d in entries if d["lockdown_tcp"]).rpartition(":")
        over_mux = lockdown(self.sim, network_id)
        direct = ServiceClient(socket.create_connection((host, int(port)), timeout=20))
        for client in (over_mux, direct):
            self.addCleanup(client.close)
            _, request = host_pairing(client)
            self.assertEqual(client.request(request), {"Request": "Pair",
                                                       "Error": "PairingProhibitedOverThisConnection"})
        listed = self.sim.ok({"op": "list_devices"})["devices"]
        self.assertEqual(next(d for d in listed if d["udid"] == udid)["trusted_hosts"], [])
        # Over USB the same device asks its user, who accepts.
        usb = self.client(REACHED_EVERY_WAY)
        _, request = host_pairing(usb)
        self.assertNotIn("Error", usb.request(request))

    def test_pair_with_a_certificate_for_another_key_is_refused(self):
        client = self.client(FRESH)
        other = pki.new_rsa_key()
        record = pki.make_pair_record(pki.new_rsa_key(), other.public_key(), "buid", "aa:bb", None, None)
        reply = client.request({"Label": "t", "Request": "Pair", "PairRecord": record, "ProtocolVersion": "2"})
        self.assertEqual(reply["Error"], "InvalidPairRecord")

    def test_pair_with_a_certificate_the_root_did_not_sign_is_refused(self):
        client = self.client(FRESH)
        device_key = serialization.load_pem_public_key(
            client.request({"Label": "t", "Request": "GetValue", "Key": "DevicePublicKey"})["Value"])
        host_key, stranger = pki.new_rsa_key(), pki.new_rsa_key()
        for spoiled, signed in (("DeviceCertificate", pki._certificate(stranger, device_key, "Device")),
                                ("HostCertificate", pki._certificate(stranger, host_key.public_key(), None))):
            with self.subTest(spoiled):
                record = pki.make_pair_record(host_key, device_key, "buid", "aa:bb", None, None)
                record[spoiled] = pki.certificate_pem(signed)
                reply = client.request({"Label": "t", "Request": "Pair", "PairRecord": record, "ProtocolVersion": "2"})
                self.assertEqual(reply["Error"], "InvalidPairRecord")

    def test_stop_session_returns_to_plain_text(self):
        client = session(self.sim, self.ids[PAIRED["udid"]], PAIRED["udid"])
        self.addCleanup(client.close)
        self.assertEqual(client.request({"Label": "t", "Request": "StopSession"}), {"Request": "StopSession"})
        plain = ServiceClient(client.sock.unwrap())
        self.assertEqual(plain.request({"Label": "t", "Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")

    def test_lockdown_over_loopback_tcp_without_the_multiplexer(self):
        address = next(d for d in self.sim.ready["devices"] if d["udid"] == TCP["udid"])["lockdown_tcp"]
        host, _, port = address.rpartition(":")
        record = stored_record(self.sim, TCP["udid"])
        client = ServiceClient(socket.create_connection((host, int(port)), timeout=20))
        self.addCleanup(client.close)
        reply = start_session(client, record)
        self.assertTrue(reply["EnableSessionSSL"])
        client.start_tls(record)
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "UniqueDeviceID"})["Value"],
                         TCP["udid"])

        # The services it starts are reached at the same address, once each, or through the multiplexer.
        for through_mux in (False, True):
            port = client.request({"Label": "t", "Request": "StartService",
                                   "Service": "com.apple.mobile.installation_proxy"})["Port"]
            if through_mux:
                service = connect_service(self.sim, self.ids[TCP["udid"]], port)
            else:
                service = ServiceClient(socket.create_connection((host, port), timeout=20))
            self.addCleanup(service.close)
            self.assertEqual(service.request({"Command": "Lookup"})["Status"], "Complete")
            with self.assertRaises(OSError):
                again = socket.create_connection((host, port), timeout=20)
                self.addCleanup(again.close)
                if again.recv(1) == b"":
                    raise ConnectionResetError("closed at once: the port was used")


if __name__ == "__main__":
    unittest.main()
