"""Devices served by several simulator processes: every device answers as itself, whichever process serves it,
and its pair record, sessions and services agree with its lockdown."""
import unittest

from simclient import Sim, lockdown, start_service, stored_record

UDIDS = [f"00008110-00000000000F000{i}" for i in range(5)]
PROCESSES = 3


class SharesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [{"udid": udid, "name": f"device {i}"} for i, udid in enumerate(UDIDS)]},
                      extra_args=("--processes", str(PROCESSES)))
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_every_device_is_listed_and_answers_as_itself(self):
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        listed = mux.request({"MessageType": "ListDevices"})["DeviceList"]
        self.assertEqual(sorted(d["Properties"]["SerialNumber"] for d in listed), sorted(UDIDS))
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

    def test_process_zero_hands_on_the_connections_of_devices_it_does_not_serve(self):
        for udid in UDIDS:
            client = lockdown(self.sim, self.ids[udid])
            self.addCleanup(client.close)
            client.request({"Request": "QueryType"})
        # Process 0 keeps the request log of the devices it serves itself (devices 0 and 3).
        served_here = {r["udid"] for r in self.sim.ok({"op": "requests", "service": "lockdown"})["requests"]}
        self.assertEqual(served_here, {UDIDS[0], UDIDS[3]})


if __name__ == "__main__":
    unittest.main()
