import base64
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

from simclient import DEVSIM, PYTHON, Sim, lockdown, session, start_service


class ControlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [{"udid": "00008110-0000000000001001", "apps": [
            {"bundle_id": "com.fennick.app", "name": "Fennick", "folders": ["inbox"]}]}]})
        cls.udid = "00008110-0000000000001001"
        cls.device_id = cls.sim.ready["devices"][0]["device_id"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def get(self, key, domain=None):
        client = session(self.sim, self.device_id, self.udid)
        try:
            request = {"Label": "t", "Request": "GetValue", "Key": key}
            if domain:
                request["Domain"] = domain
            return client.request(request)
        finally:
            client.close()

    def test_values_of_every_kind(self):
        for value, expected in ((b"\x00\x01", b"\x00\x01"), ("text", "text"), (7, 7), (2.5, 2.5), (True, True),
                                ([1, "a"], [1, "a"]), ({"k": "v"}, {"k": "v"})):
            wire = {"$data": base64.b64encode(value).decode()} if isinstance(value, bytes) else value
            self.sim.ok({"op": "set_value", "udid": self.udid, "domain": "com.example", "key": "K", "value": wire})
            self.assertEqual(self.get("K", "com.example")["Value"], expected)
        self.sim.ok({"op": "remove_value", "udid": self.udid, "domain": "com.example", "key": "K"})
        self.assertEqual(self.get("K", "com.example")["Error"], "MissingValue")
        self.sim.ok({"op": "set_value", "udid": self.udid, "key": "DeveloperModeStatus", "value": "yes",
                     "domain": "com.apple.security.mac.amfi"})
        self.assertEqual(self.get("DeveloperModeStatus", "com.apple.security.mac.amfi")["Value"], "yes")

    def test_errors_are_replies_not_crashes(self):
        for request in ({"op": "nope"}, {"no": "op"}, {"op": "attach", "udid": "missing"},
                        {"op": "set_value", "udid": self.udid},
                        {"op": "set_value", "udid": self.udid, "key": "K", "value": {"$data": "!!"}},
                        {"op": "add_device", "device": {"udid": "../escape"}},
                        {"op": "add_device", "device": {"udid": self.udid}},
                        {"op": "set_trust", "udid": self.udid, "trust": {"pending": -1}}):
            reply = self.sim.control(request)
            self.assertFalse(reply["ok"], request)
            self.assertIsInstance(reply["error"], str)
        self.sim._control_file.write(b"this is not json\n")
        self.sim._control_file.flush()
        self.assertFalse(json.loads(self.sim._control_file.readline())["ok"])
        self.assertTrue(self.sim.ok({"op": "list_devices"})["devices"])

    def test_configuration_keys_and_kinds_are_checked_and_named(self):
        new = "00008110-0000000000001002"
        for request, named in [
                ({"op": "add_device", "device": {"udid": new, "produkt_version": "16.0"}}, "produkt_version"),
                ({"op": "add_device", "device": {"udid": new, "product_version": 16}}, "product_version"),
                ({"op": "add_device", "device": {"udid": new, "paired": "yes"}}, "paired"),
                ({"op": "add_device", "device": {"udid": new, "trust": {"pendng": 1}}}, "pendng"),
                ({"op": "add_device", "device": {"udid": new, "tunnel": {"mtu": "1500"}}}, "mtu"),
                ({"op": "add_device", "device": {"udid": new, "tunnel": {"untrusted_greeting": "loud"}}},
                 "untrusted_greeting"),
                ({"op": "add_device", "device": {"udid": new, "personalization": {"manifest": "raw"}}}, "manifest"),
                ({"op": "add_device", "device": {"udid": new, "wifi": {"address": "127.0.0.9", "manual": True}}},
                 "manual"),
                ({"op": "add_device", "device": {"udid": new, "apps": [{"bundle_id": "a.b", "nmae": "A"}]}}, "nmae"),
                ({"op": "set_trust", "udid": self.udid, "trust": {"pending": "2"}}, "pending"),
                ({"op": "set_trust", "udid": self.udid, "trust": {"result": "accept", "escrow": False}}, "escrow"),
                ({"op": "set_apps", "udid": self.udid, "apps": [{"bundle_id": "a.b", "folders": "inbox"}]},
                 "folders")]:
            with self.subTest(named=named):
                reply = self.sim.control(request)
                self.assertFalse(reply["ok"], request)
                self.assertIn(repr(named), reply["error"])
        self.assertNotIn(new, [d["udid"] for d in self.sim.ok({"op": "list_devices"})["devices"]])

    def test_a_misspelled_key_at_start_stops_with_its_name(self):
        for config, named in [({"devices": [{"udid": "BAD-1", "produkt_version": "16.0"}]}, "produkt_version"),
                              ({"device": []}, "device"), ({"buid": 7}, "buid")]:
            with self.subTest(named=named):
                with tempfile.NamedTemporaryFile("w", suffix=".json") as f, tempfile.TemporaryDirectory() as tmp:
                    json.dump(config, f)
                    f.flush()
                    done = subprocess.run([PYTHON, DEVSIM, "--listen", "127.0.0.1:0", "--config", f.name],
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                          env={**os.environ, "TMPDIR": tmp})
                    self.assertEqual(os.listdir(tmp), [])  # its own state folder is gone with it
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                self.assertIn("bad configuration", done.stderr.decode())
                self.assertIn(repr(named), done.stderr.decode())

    def test_request_log_and_files(self):
        self.sim.ok({"op": "requests", "clear": True})
        self.get("DeviceName")
        logged = self.sim.ok({"op": "requests", "udid": self.udid, "request": "GetValue"})["requests"]
        self.assertEqual([r["message"]["Key"] for r in logged], ["DeviceName"])
        container = os.path.join(self.sim.state_dir, "containers", self.udid, "com.fennick.app", "Documents")
        self.assertTrue(os.path.isdir(os.path.join(container, "inbox")))
        with open(os.path.join(container, "inbox", "note"), "wb") as f:
            f.write(b"hi")
        files = self.sim.ok({"op": "files", "udid": self.udid, "contents": True})["files"]
        self.assertEqual([(f["bundle_id"], f["path"], base64.b64decode(f["data"])) for f in files],
                         [("com.fennick.app", "/Documents/inbox/note", b"hi")])


class StdinTest(unittest.TestCase):
    def simulator(self, *args):
        """A simulator on a loopback port with standard input and output as pipes to this test."""
        proc = subprocess.Popen([PYTHON, DEVSIM, "--listen", "127.0.0.1:0", *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def cleanup():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdin.close()
            proc.stdout.close()
        self.addCleanup(cleanup)
        ready = json.loads(proc.stdout.readline())
        self.assertTrue(ready["ready"])
        self.assertTrue(ready["usbmuxd"].startswith("127.0.0.1:"))
        self.assertTrue(os.path.isdir(ready["state_dir"]))
        return proc, ready["state_dir"]

    def test_control_over_standard_input(self):
        proc, state_dir = self.simulator("--control", "-")
        proc.stdin.write(b'{"op": "add_device", "device": {"udid": "STDIN-1"}}\n{"op": "list_devices"}\n')
        proc.stdin.flush()
        self.assertTrue(json.loads(proc.stdout.readline())["ok"])
        listed = json.loads(proc.stdout.readline())["devices"]
        self.assertEqual([d["udid"] for d in listed], ["STDIN-1"])
        proc.stdin.close()  # the end of standard input stops the simulator
        self.assertEqual(proc.wait(10), 0)
        self.assertFalse(os.path.exists(state_dir))  # the folder it made for itself goes with it

    def test_stops_when_its_starter_goes_away(self):
        proc, state_dir = self.simulator("--until-stdin-closes")
        proc.stdin.close()
        self.assertEqual(proc.wait(10), 0)
        self.assertFalse(os.path.exists(state_dir))


class DemoTest(unittest.TestCase):
    def test_demo_has_a_phone_to_pair_and_a_paired_network_device(self):
        with Sim({}, extra_args=("--demo",)) as sim:
            devices = {d["name"]: d for d in sim.ok({"op": "list_devices"})["devices"]}
            self.assertEqual(sorted(devices), ["Apple TV", "iPad", "iPhone"])
            self.assertEqual((devices["iPhone"]["connection"], devices["iPad"]["connection"]), ("USB", "Network"))
            self.assertEqual(devices["iPhone"]["trust"]["pending"], 2)
            self.assertIsNone(sim.ok({"op": "pair_record", "udid": devices["iPhone"]["udid"]})["data"])
            self.assertIsNotNone(sim.ok({"op": "pair_record", "udid": devices["iPad"]["udid"]})["data"])
            self.assertTrue(devices["iPad"]["lockdown_tcp"].endswith(":62078"))

    def test_demo_apple_tv_offers_pairing_over_wifi_only(self):
        with Sim({}, extra_args=("--demo",)) as sim:
            devices = {d["name"]: d for d in sim.ok({"op": "list_devices"})["devices"]}
            tv = devices["Apple TV"]
            self.assertEqual(tv["connection"], "none")
            self.assertTrue(tv["wifi"]["manual_pairing"])
            self.assertRegex(tv["wifi"]["address"], r"^127\.0\.0\.\d+$")
            self.assertNotEqual(tv["wifi"]["address"], devices["iPad"]["lockdown_tcp"].rsplit(":", 1)[0])

    def test_demo_ipad_has_no_image_and_refuses_a_personalised_mount(self):
        with Sim({}, extra_args=("--demo",)) as sim:
            listener = sim.mux()
            listener.request({"MessageType": "Listen"})
            self.addCleanup(listener.close)
            deadline = time.monotonic() + 10
            ipad = None
            while ipad is None and time.monotonic() < deadline:
                ipad = next((d for d in sim.ok({"op": "list_devices"})["devices"]
                             if d["name"] == "iPad" and d["attached"]), None)
                time.sleep(0.1)
            self.assertIsNotNone(ipad)
            client, _ = start_service(sim, ipad["device_id"], ipad["udid"], "com.apple.mobile.mobile_image_mounter")
            self.addCleanup(client.close)
            self.assertEqual(client.request({"Command": "CopyDevices"})["EntryList"], [])
            reply = client.request({"Command": "QueryPersonalizationManifest", "ImageType": "DeveloperDiskImage",
                                    "PersonalizedImageType": "DeveloperDiskImage", "ImageSignature": bytes(48)})
            self.assertEqual(reply["Error"], "UnsupportedImageType")

    def test_demo_network_device_is_plugged_in_after_the_first_listener(self):
        with Sim({}, extra_args=("--demo",)) as sim:
            def listed():
                mux = sim.mux()
                entries = mux.request({"MessageType": "ListDevices"})["DeviceList"]
                mux.close()
                return sorted(e["Properties"]["ConnectionType"] for e in entries)
            time.sleep(2.5)
            self.assertEqual(listed(), ["USB"])
            listener = sim.mux()
            listener.request({"MessageType": "Listen"})
            deadline = time.monotonic() + 10
            while listed() != ["Network", "USB"] and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(listed(), ["Network", "USB"])
            listener.close()


class ManyDevicesTest(unittest.TestCase):
    def test_twenty_five_devices_answer_at_once(self):
        devices = [{"udid": f"00008110-00000000000020{i:02d}", "name": f"Phone {i}",
                    "connection": "USB" if i % 2 else "Network", "ip": f"10.0.0.{i + 1}"} for i in range(25)]
        with Sim({"devices": devices}) as sim:
            mux = sim.mux()
            listed = mux.request({"MessageType": "ListDevices"})["DeviceList"]
            mux.close()
            self.assertEqual(len(listed), 25)
            names, errors = {}, []

            def ask(entry):
                try:
                    client = lockdown(sim, entry["DeviceID"])
                    names[entry["DeviceID"]] = client.request({"Label": "t", "Request": "GetValue",
                                                               "Key": "DeviceName"})["Value"]
                    client.close()
                except Exception as exc:  # collected and reported by the main thread
                    errors.append(exc)
            threads = [threading.Thread(target=ask, args=(e,)) for e in listed]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            self.assertEqual(errors, [])
            self.assertEqual(sorted(names.values()), sorted(d["name"] for d in devices))


if __name__ == "__main__":
    unittest.main()
