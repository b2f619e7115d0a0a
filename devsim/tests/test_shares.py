"""Devices served by several simulator processes: every device answers as itself, whichever process serves it,
and its pair record, sessions and services agree with its lockdown."""
import plistlib
import struct
import time
import unittest

from simclient import Mux, ServiceClient, Sim, lockdown, start_service, stored_record

UDIDS = [f"00008110-00000000000F000{i}" for i in range(5)]
SPARE = "00008110-00000000000F0005"  # served by process 2; its pair record is overwritten
PROCESSES = 3


class SharesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [{"udid": udid, "name": f"device {i}"} for i, udid in enumerate(UDIDS + [SPARE])]},
                      extra_args=("--processes", str(PROCESSES)))
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_every_device_is_listed_and_answers_as_itself(self):
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        listed = mux.request({"MessageType": "ListDevices"})["DeviceList"]
        self.assertEqual(sorted(d["Properties"]["SerialNumber"] for d in listed), sorted(UDIDS + [SPARE]))
        buid = mux.request({"MessageType": "ReadBUID"})["BUID"]
        for i, udid in enumerate(UDIDS):
            with self.subTest(udid=udid):
                client = lockdown(self.sim, self.ids[udid])
                self.addCleanup(client.close)
                self.assertEqual(client.request({"Request": "GetValue", "Key": "DeviceName"})["Value"], f"device {i}")
                self.assertEqual(stored_record(self.sim, udid)["SystemBUID"], buid)

    def test_a_session_and_a_service_use_the_pair_record_the_multiplexer_gave(self):
        for udid in UDIDS:
            with self.subTest(udid=udid):
                service, _ = start_service(self.sim, self.ids[udid], udid, "com.apple.mobile.installation_proxy")
                self.addCleanup(service.close)
                self.assertIn("Status", service.request({"Command": "Browse"}))

    def test_process_zero_hands_on_the_connections_of_every_device(self):
        for udid in UDIDS:
            client = lockdown(self.sim, self.ids[udid])
            self.addCleanup(client.close)
            self.assertEqual(client.request({"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")
        # Process 0 keeps the request log of what it serves itself: the workers serve every device.
        log = self.sim.ok({"op": "requests"})["requests"]
        self.assertEqual([r for r in log if r["service"] == "lockdown"], [])
        self.assertIn("ListDevices", [r["request"] for r in log if r["service"] == "usbmuxd"])

    def test_a_first_request_sent_in_pieces_reaches_the_process_serving_its_device(self):
        payload = plistlib.dumps({"MessageType": "Connect", "DeviceID": self.ids[UDIDS[1]], "PortNumber": 32498})
        packet = struct.pack("<IIII", 16 + len(payload), 1, 8, 7) + payload
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        for piece in (packet[:5], packet[5:16], packet[16:40], packet[40:]):
            mux.sock.sendall(piece)
            time.sleep(0.05)
        (_, _, tag), reply = mux.recv()
        self.assertEqual((tag, reply["Number"]), (7, 0))
        device = ServiceClient(mux.sock)
        self.assertEqual(device.request({"Request": "GetValue", "Key": "DeviceName"})["Value"], "device 1")

    def test_a_first_request_longer_than_the_front_reads_still_reaches_its_device(self):
        # A pair record larger than what process 0 gathers before it hands a connection on.
        udid = SPARE
        record = plistlib.dumps({"HostID": "large", "Padding": b"\x01" * 100_000})
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        reply = mux.request({"MessageType": "SavePairRecord", "PairRecordID": udid, "PairRecordData": record})
        self.assertEqual(reply["Number"], 0)
        self.assertEqual(stored_record(self.sim, udid)["HostID"], "large")
        self.assertEqual(len(stored_record(self.sim, udid)["Padding"]), 100_000)

    def test_a_first_request_that_is_no_property_list_ends_its_connection(self):
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        junk = b"not a property list"
        mux.sock.sendall(struct.pack("<IIII", 16 + len(junk), 1, 8, 1) + junk)
        self.assertEqual(mux.sock.recv(16), b"")
        # The multiplexer goes on answering.
        self.assertIn("DeviceList", self.sim.mux().request({"MessageType": "ListDevices"}))

    def test_clients_that_say_nothing_or_leave_hold_no_one_back(self):
        silent = self.sim.mux()
        self.addCleanup(silent.close)
        silent.sock.sendall(struct.pack("<I", 16)[:3])  # part of a header, then nothing
        gone = self.sim.mux()
        gone.close()
        client = lockdown(self.sim, self.ids[UDIDS[2]])
        self.addCleanup(client.close)
        self.assertEqual(client.request({"Request": "GetValue", "Key": "DeviceName"})["Value"], "device 2")
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        self.assertIn("DeviceList", mux.request({"MessageType": "ListDevices"}))


class SharesOverTcpTest(unittest.TestCase):
    def test_a_device_served_elsewhere_answers_over_a_tcp_multiplexer(self):
        with Sim({"devices": [{"udid": udid, "name": f"device {i}"} for i, udid in enumerate(UDIDS[:2])]},
                 tcp=True, extra_args=("--processes", "2")) as sim:
            ids = {d["udid"]: d["device_id"] for d in sim.ready["devices"]}
            client = lockdown(sim, ids[UDIDS[1]])
            self.addCleanup(client.close)
            self.assertEqual(client.request({"Request": "GetValue", "Key": "DeviceName"})["Value"], "device 1")
            self.assertIn("DeviceList", Mux(sim.address).request({"MessageType": "ListDevices"}))


if __name__ == "__main__":
    unittest.main()
