import socket
import struct
import time
import unittest

from simclient import Sim, lockdown, recv_exactly, start_service, stored_record

PHONE = {"udid": "00008110-000000000000F001", "apps": [{"bundle_id": "com.fennick.app", "name": "Fennick"}]}
OTHER = {"udid": "00008110-000000000000F002"}


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [PHONE, OTHER]})
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.sim.ok({"op": "clear_faults"})

    def fault(self, **spec):
        self.sim.ok({"op": "add_fault", "fault": spec})

    def mux(self):
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        return mux

    def lockdown(self, spec=PHONE):
        client = lockdown(self.sim, self.ids[spec["udid"]])
        self.addCleanup(client.close)
        return client

    def read_all(self, sock):
        out = bytearray()
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return bytes(out)
            out += chunk

    def test_a_rewritten_pair_record_reply_wins_over_the_record(self):
        read = {"MessageType": "ReadPairRecord", "PairRecordID": PHONE["udid"]}
        self.assertIn("PairRecordData", self.mux().request(read))
        self.fault(request="ReadPairRecord", action="reply", reply={"MessageType": "Result", "Number": 2}, times=1)
        self.assertEqual(self.mux().request(read), {"MessageType": "Result", "Number": 2})
        self.assertIn("PairRecordData", self.mux().request(read))

    def test_close_after_n_bytes(self):
        self.fault(request="ListDevices", action="close_after", bytes=10)
        mux = self.mux()
        mux.send({"MessageType": "ListDevices"})
        self.assertEqual(len(self.read_all(mux.sock)), 10)
        self.fault(request="QueryType", action="close_after", bytes=0)
        client = self.lockdown()
        client.send({"Request": "QueryType"})
        self.assertEqual(self.read_all(client.sock), b"")

    def test_delay(self):
        self.fault(request="ReadBUID", delay=0.3, times=1)
        mux = self.mux()
        started = time.monotonic()
        self.assertIn("BUID", mux.request({"MessageType": "ReadBUID"}))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_error_reply_matching_fields_and_count(self):
        self.fault(request="GetValue", match={"Key": "ProductType"}, action="error", error="GetProhibited",
                   extra={"ErrorDescription": "not now"}, times=1)
        client = self.lockdown()
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "DeviceName"})["Value"], "iPhone")
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "ProductType"}),
                         {"Error": "GetProhibited", "Request": "GetValue", "ErrorDescription": "not now"})
        self.assertEqual(client.request({"Label": "t", "Request": "GetValue", "Key": "ProductType"})["Value"],
                         "iPhone14,2")

    def test_faults_scoped_to_one_device(self):
        self.fault(request="QueryType", udid=OTHER["udid"], action="error", error="InternalError")
        self.assertNotIn("Error", self.lockdown(PHONE).request({"Request": "QueryType"}))
        self.assertEqual(self.lockdown(OTHER).request({"Request": "QueryType"})["Error"], "InternalError")

    def test_garbage_framed_and_raw(self):
        self.fault(request="QueryType", action="garbage", times=1)
        client = self.lockdown()
        client.send({"Request": "QueryType"})
        (length,) = struct.unpack(">I", recv_exactly(client.sock, 4))
        self.assertNotIn(b"<plist", recv_exactly(client.sock, length))
        self.fault(request="ReadBUID", action="garbage", raw=True, bytes=5)
        mux = self.mux()
        mux.send({"MessageType": "ReadBUID"})
        self.assertEqual(len(recv_exactly(mux.sock, 5)), 5)

    def test_oversized_lengths(self):
        self.fault(request="ListDevices", action="oversized")
        mux = self.mux()
        mux.send({"MessageType": "ListDevices"}, tag=3)
        self.assertEqual(struct.unpack("<IIII", recv_exactly(mux.sock, 16)), (0xFFFFFFFF, 1, 8, 3))
        self.fault(request="GetValue", action="oversized", length=0x7FFFFFFF)
        client = self.lockdown()
        client.send({"Request": "GetValue"})
        self.assertEqual(struct.unpack(">I", recv_exactly(client.sock, 4))[0], 0x7FFFFFFF)

    def test_whole_reply_replaced(self):
        self.fault(request="Connect", action="reply", reply={"MessageType": "Result", "Number": 6}, times=1)
        mux = self.mux()
        self.assertEqual(mux.connect(self.ids[PHONE["udid"]], 62078), 6)
        self.assertIn("BUID", mux.request({"MessageType": "ReadBUID"}))  # still a multiplexer connection
        self.fault(request="StartSession", action="reply", reply={"Request": "StartSession", "EnableSessionSSL": False},
                   times=1)
        client = self.lockdown()
        self.assertEqual(client.request({"Request": "StartSession", "HostID": "h", "SystemBUID": "b"}),
                         {"Request": "StartSession", "EnableSessionSSL": False})
        self.fault(request="StartSession", action="error", error="InvalidHostID", times=1)
        record = stored_record(self.sim, PHONE["udid"])
        reply = client.request({"Request": "StartSession", "HostID": record["HostID"], "SystemBUID": record["SystemBUID"]})
        self.assertEqual(reply["Error"], "InvalidHostID")
        # No TLS follows a spoiled answer: the connection goes on in plain text.
        self.assertEqual(client.request({"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")

    def test_silence(self):
        self.fault(request="QueryType", action="silence", times=1)
        client = self.lockdown()
        client.sock.settimeout(0.3)
        client.send({"Request": "QueryType"})
        with self.assertRaises(socket.timeout):
            client.sock.recv(1)
        client.sock.settimeout(10)
        self.assertEqual(client.request({"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")

    def test_notices_can_be_spoiled(self):
        self.fault(request="Attached", udid=OTHER["udid"], action="garbage")
        mux = self.mux()
        mux.request({"MessageType": "Listen"})
        kinds = []
        for _ in range(2):
            length = struct.unpack("<IIII", recv_exactly(mux.sock, 16))[0]
            kinds.append(b"<plist" in recv_exactly(mux.sock, length - 16))
        self.assertEqual(sorted(kinds), [False, True])

    def test_service_and_afc_faults(self):
        self.fault(request="Lookup", action="error", error="ApplicationLookupFailed")
        client, _ = start_service(self.sim, self.ids[PHONE["udid"]], PHONE["udid"], "com.apple.mobile.installation_proxy")
        self.addCleanup(client.close)
        self.assertEqual(client.request({"Command": "Lookup"})["Error"], "ApplicationLookupFailed")

        self.fault(request="Write", action="error", status=18)  # NoSpaceLeft
        client, _ = start_service(self.sim, self.ids[PHONE["udid"]], PHONE["udid"], "com.apple.mobile.house_arrest")
        self.addCleanup(client.close)
        self.assertEqual(client.request({"Command": "VendDocuments", "Identifier": "com.fennick.app"})["Status"],
                         "Complete")
        path = b"/Documents/f"
        client.sock.sendall(struct.pack("<8sQQQQ", b"CFA6LPAA", 48 + len(path), 48 + len(path), 0, 13)
                            + struct.pack("<Q", 4) + path)
        _, entire, hlen, _, op = struct.unpack("<8sQQQQ", recv_exactly(client.sock, 40))
        fd = struct.unpack("<Q", recv_exactly(client.sock, entire - 40)[:8])[0]
        client.sock.sendall(struct.pack("<8sQQQQ", b"CFA6LPAA", 48 + 3, 48, 1, 16) + struct.pack("<Q", fd) + b"abc")
        _, entire, hlen, _, op = struct.unpack("<8sQQQQ", recv_exactly(client.sock, 40))
        self.assertEqual((op, struct.unpack("<Q", recv_exactly(client.sock, entire - 40))[0]), (1, 18))

    def test_bad_fault_specs_are_refused(self):
        for spec in ({}, {"request": "X", "action": "explode"}, {"request": "X"},
                     {"request": "X", "action": "reply"}, {"request": "X", "action": "close", "times": 0}):
            reply = self.sim.control({"op": "add_fault", "fault": spec})
            self.assertFalse(reply["ok"], spec)
            self.assertIn("error", reply)


if __name__ == "__main__":
    unittest.main()
