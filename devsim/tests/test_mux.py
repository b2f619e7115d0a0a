import plistlib
import struct
import unittest

from simclient import Sim, lockdown, open_socket

USB = {"udid": "00008110-000000000000A001", "name": "Phone"}
NET4 = {"udid": "00008110-000000000000A002", "connection": "Network", "ip": "192.168.1.5"}
NET4_LEN = {"udid": "00008110-000000000000A003", "connection": "Network", "ip": "10.0.0.2",
            "address_layout": "ipv4-len"}
NET6 = {"udid": "00008110-000000000000A004", "connection": "Network", "ip": "fe80::1:2",
        "address_layout": "ipv6"}
NET6_LEN = {"udid": "00008110-000000000000A005", "connection": "Network", "ip": "fe80::1:2",
            "address_layout": "ipv6-len"}
OTHER = {"udid": "00008110-000000000000A006", "connection": "Bluetooth"}


class MultiplexerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"buid": "ABCDEF01-2345-6789-ABCD-EF0123456789",
                       "devices": [USB, NET4, NET4_LEN, NET6, NET6_LEN, OTHER,
                                   {"udid": "00008110-000000000000A007", "paired": False}]})

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def list_devices(self):
        mux = self.sim.mux()
        try:
            return {e["Properties"]["SerialNumber"]: e for e in mux.request({"MessageType": "ListDevices"})["DeviceList"]}
        finally:
            mux.close()

    def test_list_devices_with_connection_kinds_and_address_layouts(self):
        devices = self.list_devices()
        self.assertEqual(devices[USB["udid"]]["Properties"]["ConnectionType"], "USB")
        self.assertNotIn("NetworkAddress", devices[USB["udid"]]["Properties"])
        self.assertEqual(devices[NET4["udid"]]["Properties"]["NetworkAddress"],
                         bytes([2, 0, 0xF2, 0x7E, 192, 168, 1, 5]) + bytes(8))
        self.assertEqual(devices[NET4_LEN["udid"]]["Properties"]["NetworkAddress"],
                         bytes([0x10, 2, 0xF2, 0x7E, 10, 0, 0, 2]) + bytes(8))
        ipv6 = devices[NET6["udid"]]["Properties"]["NetworkAddress"]
        self.assertEqual((len(ipv6), ipv6[0], ipv6[1]), (28, 0x17, 0))
        self.assertEqual(ipv6[8:24], bytes.fromhex("fe800000000000000000000000010002"))
        ipv6_len = devices[NET6_LEN["udid"]]["Properties"]["NetworkAddress"]
        self.assertEqual((len(ipv6_len), ipv6_len[0], ipv6_len[1]), (28, 0x1C, 0x17))
        self.assertEqual(devices[OTHER["udid"]]["Properties"]["ConnectionType"], "Bluetooth")
        for entry in devices.values():
            self.assertEqual(entry["DeviceID"], entry["Properties"]["DeviceID"])

    def test_reply_header_echoes_tag_and_binary_requests_are_read(self):
        mux = self.sim.mux()
        mux.send({"MessageType": "ReadBUID"}, tag=7, binary=True)
        (version, message, tag), reply = mux.recv()
        self.assertEqual((version, message, tag), (1, 8, 7))
        self.assertEqual(reply, {"BUID": "ABCDEF01-2345-6789-ABCD-EF0123456789"})
        mux.close()

    def test_pair_records_read_save_delete(self):
        mux = self.sim.mux()
        record = mux.request({"MessageType": "ReadPairRecord", "PairRecordID": USB["udid"]})
        parsed = plistlib.loads(record["PairRecordData"])
        for key in ("DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey", "RootCertificate",
                    "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress", "UDID"):
            self.assertIn(key, parsed)
        self.assertEqual(parsed["SystemBUID"], "ABCDEF01-2345-6789-ABCD-EF0123456789")
        self.assertEqual(mux.request({"MessageType": "ReadPairRecord", "PairRecordID": "00008110-000000000000A007"}),
                         {"MessageType": "Result", "Number": 2})
        self.assertEqual(mux.request({"MessageType": "SavePairRecord", "PairRecordID": "00008110-000000000000A007",
                                      "PairRecordData": b"<plist/>", "DeviceID": 7})["Number"], 0)
        self.assertEqual(mux.request({"MessageType": "ReadPairRecord", "PairRecordID": "00008110-000000000000A007"}),
                         {"PairRecordData": b"<plist/>"})
        # A record saved over another is the one read next.
        self.assertEqual(mux.request({"MessageType": "SavePairRecord", "PairRecordID": "00008110-000000000000A007",
                                      "PairRecordData": b"<plist><dict/></plist>", "DeviceID": 7})["Number"], 0)
        self.assertEqual(mux.request({"MessageType": "ReadPairRecord", "PairRecordID": "00008110-000000000000A007"}),
                         {"PairRecordData": b"<plist><dict/></plist>"})
        self.assertEqual(mux.request({"MessageType": "DeletePairRecord",
                                      "PairRecordID": "00008110-000000000000A007"})["Number"], 0)
        self.assertNotIn("PairRecordData", mux.request({"MessageType": "ReadPairRecord",
                                                        "PairRecordID": "00008110-000000000000A007"}))
        self.assertEqual(mux.request({"MessageType": "NoSuchThing"}), {"MessageType": "Result", "Number": 1})
        mux.close()

    def test_connect_result_codes_and_relay(self):
        device_id = self.list_devices()[USB["udid"]]["DeviceID"]
        for device, port, number in ((999, 62078, 2), (device_id, 1234, 3), (device_id, 62078, 0)):
            mux = self.sim.mux()
            self.assertEqual(mux.connect(device, port), number, (device, port))
            mux.close()
        mux = self.sim.mux()
        # 62078 goes out byte-swapped as 32498.
        self.assertEqual(mux.request({"MessageType": "Connect", "DeviceID": device_id, "PortNumber": 32498})["Number"], 0)
        mux.close()
        client = lockdown(self.sim, device_id)
        self.assertEqual(client.request({"Label": "t", "Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")
        client.close()

    def test_a_connect_whose_device_or_port_is_no_integer_is_a_bad_command(self):
        device_id = self.list_devices()[USB["udid"]]["DeviceID"]
        self.assertEqual(device_id, 1)  # a boolean true compares equal to it
        cases = {
            "device id true": {"DeviceID": True, "PortNumber": 32498},
            "device id false": {"DeviceID": False, "PortNumber": 32498},
            "device id as text": {"DeviceID": "1", "PortNumber": 32498},
            "no device id": {"PortNumber": 32498},
            "port true": {"DeviceID": device_id, "PortNumber": True},
            "port as text": {"DeviceID": device_id, "PortNumber": "32498"},
        }
        for name, fields in cases.items():
            with self.subTest(name):
                mux = self.sim.mux()
                self.addCleanup(mux.close)
                self.assertEqual(mux.request({"MessageType": "Connect", **fields}),
                                 {"MessageType": "Result", "Number": 1})

    def test_listen_reports_present_devices_then_attach_and_detach(self):
        extra = {"udid": "00008110-000000000000A0FF", "attached": False}
        added = self.sim.ok({"op": "add_device", "device": extra})["device"]
        mux = self.sim.mux()
        self.assertEqual(mux.request({"MessageType": "Listen"}), {"MessageType": "Result", "Number": 0})
        seen = set()
        for _ in range(7):
            _, notice = mux.recv()
            self.assertEqual(notice["MessageType"], "Attached")
            seen.add(notice["Properties"]["SerialNumber"])
        self.assertNotIn(extra["udid"], seen)
        self.sim.ok({"op": "attach", "udid": extra["udid"]})
        _, notice = mux.recv()
        self.assertEqual((notice["MessageType"], notice["DeviceID"]), ("Attached", added["device_id"]))
        self.sim.ok({"op": "detach", "udid": extra["udid"]})
        _, notice = mux.recv()
        self.assertEqual(notice, {"MessageType": "Detached", "DeviceID": added["device_id"]})

        # Plugged back in: a new device id, in the notice, the list and for Connect; the old one is gone.
        self.sim.ok({"op": "attach", "udid": extra["udid"]})
        _, notice = mux.recv()
        new_id = notice["DeviceID"]
        self.assertNotEqual(new_id, added["device_id"])
        self.assertEqual(notice["Properties"]["DeviceID"], new_id)
        mux.close()
        listed = [e["DeviceID"] for e in self.sim.mux().request({"MessageType": "ListDevices"})["DeviceList"]
                  if e["Properties"]["SerialNumber"] == extra["udid"]]
        self.assertEqual(listed, [new_id])
        for device_id, number in ((added["device_id"], 2), (new_id, 0)):
            mux = self.sim.mux()
            self.assertEqual(mux.request({"MessageType": "Connect", "DeviceID": device_id,
                                          "PortNumber": 32498})["Number"], number)
            mux.close()
        self.sim.ok({"op": "remove_device", "udid": extra["udid"]})

    def test_listen_clients_hear_that_a_device_was_paired(self):
        extra = {"udid": "00008110-000000000000A0DF", "paired": False}
        added = self.sim.ok({"op": "add_device", "device": extra})["device"]
        self.addCleanup(self.sim.ok, {"op": "remove_device", "udid": extra["udid"]})
        listener = self.sim.mux()
        self.addCleanup(listener.close)
        self.assertEqual(listener.request({"MessageType": "Listen"}), {"MessageType": "Result", "Number": 0})
        for _ in range(8):
            self.assertEqual(listener.recv()[1]["MessageType"], "Attached")
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        for udid in ("00008110-00000000000000NONE", extra["udid"]):
            self.assertEqual(mux.request({"MessageType": "SavePairRecord", "PairRecordID": udid,
                                          "PairRecordData": b"<plist/>"})["Number"], 0)
        # Only the record of a device the multiplexer lists is told: the first notice is the device's own.
        header, notice = listener.recv()
        self.assertEqual((header, notice), ((1, 8, 0), {"MessageType": "Paired", "DeviceID": added["device_id"]}))

    def test_the_device_list_follows_every_change(self):
        extra = {"udid": "00008110-000000000000A0EF", "name": "Extra"}
        self.assertNotIn(extra["udid"], self.list_devices())
        added = self.sim.ok({"op": "add_device", "device": extra})["device"]
        self.addCleanup(self.sim.ok, {"op": "remove_device", "udid": extra["udid"]})
        self.assertEqual(self.list_devices()[extra["udid"]]["DeviceID"], added["device_id"])
        self.assertEqual(self.list_devices()[extra["udid"]]["DeviceID"], added["device_id"])
        self.sim.ok({"op": "detach", "udid": extra["udid"]})
        self.assertNotIn(extra["udid"], self.list_devices())
        self.sim.ok({"op": "attach", "udid": extra["udid"]})
        self.assertNotEqual(self.list_devices()[extra["udid"]]["DeviceID"], added["device_id"])

    def test_detach_closes_relayed_connections_and_refuses_new_ones(self):
        extra = {"udid": "00008110-000000000000A0EE"}
        device_id = self.sim.ok({"op": "add_device", "device": extra})["device"]["device_id"]
        client = lockdown(self.sim, device_id)
        self.sim.ok({"op": "detach", "udid": extra["udid"]})
        with self.assertRaises((EOFError, ConnectionError)):
            client.request({"Request": "QueryType"})
        client.close()
        mux = self.sim.mux()
        self.assertEqual(mux.connect(device_id, 62078), 2)
        mux.close()
        self.sim.ok({"op": "remove_device", "udid": extra["udid"]})

    def test_one_device_on_usb_and_on_the_network(self):
        udid = "00008110-000000000000A0DD"
        usb = self.sim.ok({"op": "add_device", "device": {"udid": udid, "name": "Both"}})["device"]
        net = self.sim.ok({"op": "add_device", "device": {"udid": udid, "connection": "Network",
                                                          "ip": "192.168.1.9"}})["device"]
        self.addCleanup(self.sim.ok, {"op": "remove_device", "udid": udid})
        self.assertNotEqual(usb["device_id"], net["device_id"])
        entries = [e for e in self.sim.mux().request({"MessageType": "ListDevices"})["DeviceList"]
                   if e["Properties"]["SerialNumber"] == udid]
        self.assertEqual(sorted(e["Properties"]["ConnectionType"] for e in entries), ["Network", "USB"])
        # One device behind both entries: one key, one stored record, the same trusted hosts.
        keys = []
        for entry in (usb, net):
            client = lockdown(self.sim, entry["device_id"])
            keys.append(client.request({"Request": "GetValue", "Key": "DevicePublicKey"})["Value"])
            client.close()
        self.assertEqual(keys[0], keys[1])
        self.sim.ok({"op": "detach", "udid": udid, "connection": "USB"})
        mux = self.sim.mux()
        self.assertEqual(mux.connect(net["device_id"], 62078), 0)
        mux.close()
        for spec in ({"udid": udid, "connection": "Network"}, {"udid": udid, "connection": "Bluetooth", "name": "x"}):
            self.assertFalse(self.sim.control({"op": "add_device", "device": spec})["ok"], spec)

    def test_a_packet_of_another_version_or_message_type_is_answered_with_its_result_code(self):
        payload = plistlib.dumps({"MessageType": "ListDevices"})
        for version, message, number in ((0, 8, 6), (2, 8, 6), (1, 0, 1), (1, 7, 1)):
            with self.subTest(version=version, message=message):
                mux = self.sim.mux()
                self.addCleanup(mux.close)
                mux.sock.sendall(struct.pack("<IIII", 16 + len(payload), version, message, 5) + payload)
                (_, _, tag), reply = mux.recv()
                self.assertEqual((tag, reply), (5, {"MessageType": "Result", "Number": number}))
                self.assertIn("DeviceList", mux.request({"MessageType": "ListDevices"}))  # the connection goes on

    def test_malformed_packets_drop_the_connection(self):
        for packet in (struct.pack("<IIII", 8, 1, 8, 0),                       # length below the header
                       struct.pack("<IIII", 0xFFFFFFFF, 1, 8, 0),              # far beyond any payload bound
                       struct.pack("<IIII", 16 + 5, 1, 8, 0) + b"hello"):      # not a property list
            sock = open_socket(self.sim.address)
            sock.sendall(packet)
            self.assertEqual(sock.recv(1), b"", packet[:4])
            sock.close()
        # The simulator is still serving.
        self.assertIn(USB["udid"], self.list_devices())


if __name__ == "__main__":
    unittest.main()
