"""The simulator checked as a black box with another project's clients (Debian's libimobiledevice-utils).

Exits with 77 (skipped) when the tools are not installed.
"""
import os
import random
import shutil
import subprocess
import sys
import unittest

TOOLS = ("idevice_id", "ideviceinfo", "idevicepair")
MISSING = [t for t in TOOLS if shutil.which(t) is None]
if MISSING:
    print(f"skipped: {', '.join(MISSING)} not installed (package libimobiledevice-utils)", file=sys.stderr)
    sys.exit(77)

from simclient import Sim  # noqa: E402

ACCEPTS = {"udid": "00008110-00000000000000E1", "name": "Accepting", "paired": False}
ASKS_TWICE = {"udid": "00008110-00000000000000E2", "paired": False, "trust": {"pending": 1, "result": "accept"}}
DENIES = {"udid": "00008110-00000000000000E3", "paired": False, "trust": {"result": "UserDeniedPairing"}}
PASSCODE = {"udid": "00008110-00000000000000E4", "paired": False, "trust": {"result": "PasswordProtected"}}
PAIRED = {"udid": "00008110-00000000000000E5", "name": "Paired Phone", "product_version": "17.1",
          "values": {"com.apple.security.mac.amfi": {"DeveloperModeStatus": False}}}
FORGETS = {"udid": "00008110-00000000000000E7", "name": "Forgetful"}


def network_device():
    # These clients reach network devices directly at the reported address, so the device's lockdown
    # listens there; a random loopback address keeps parallel runs apart.
    ip = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
    return {"udid": "00008110-00000000000000E6", "name": "Network Pad", "connection": "Network", "ip": ip,
            "address_layout": "ipv4-len", "lockdown_tcp": f"{ip}:62078"}


class BlackBoxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for _ in range(5):
            try:
                cls.sim = Sim({"devices": [ACCEPTS, ASKS_TWICE, DENIES, PASSCODE, PAIRED, FORGETS,
                                       network_device()]})
                break
            except RuntimeError:
                continue  # the random address was taken
        else:
            raise RuntimeError("could not start the simulator")
        cls.env = dict(os.environ, USBMUXD_SOCKET_ADDRESS=cls.sim.address)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def run_tool(self, *argv):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def test_device_lists(self):
        rc, out = self.run_tool("idevice_id", "-l")
        self.assertEqual(rc, 0, out)
        self.assertEqual(sorted(out.split()), sorted(d["udid"] for d in (ACCEPTS, ASKS_TWICE, DENIES, PASSCODE, PAIRED, FORGETS)))
        rc, out = self.run_tool("idevice_id", "-n")
        self.assertEqual((rc, out.split()), (0, ["00008110-00000000000000E6"]), out)

    def test_values_through_a_session_with_the_stored_record(self):
        rc, out = self.run_tool("ideviceinfo", "-u", PAIRED["udid"], "-k", "DeviceName")
        self.assertEqual((rc, out.strip()), (0, "Paired Phone"))
        rc, out = self.run_tool("ideviceinfo", "-u", PAIRED["udid"], "-k", "ProductVersion")
        self.assertEqual((rc, out.strip()), (0, "17.1"))
        rc, out = self.run_tool("ideviceinfo", "-u", PAIRED["udid"], "-q", "com.apple.security.mac.amfi")
        self.assertEqual(rc, 0, out)
        self.assertIn("DeveloperModeStatus: false", out)
        rc, out = self.run_tool("ideviceinfo", "-u", PAIRED["udid"])
        self.assertEqual(rc, 0, out)
        self.assertIn(f"UniqueDeviceID: {PAIRED['udid']}", out)

    def test_network_device_reached_directly(self):
        rc, out = self.run_tool("ideviceinfo", "-n", "-u", "00008110-00000000000000E6", "-k", "DeviceName")
        self.assertEqual((rc, out.strip()), (0, "Network Pad"))

    def test_pair_and_validate_with_an_accepting_device(self):
        rc, out = self.run_tool("idevicepair", "-u", ACCEPTS["udid"], "pair")
        self.assertEqual(rc, 0, out)
        self.assertIn("SUCCESS", out)
        rc, out = self.run_tool("idevicepair", "-u", ACCEPTS["udid"], "validate")
        self.assertEqual(rc, 0, out)
        saved = self.sim.ok({"op": "pair_record", "udid": ACCEPTS["udid"]})["data"]
        self.assertIsNotNone(saved, "the client saved its record in the multiplexer")
        device = next(d for d in self.sim.ok({"op": "list_devices"})["devices"] if d["udid"] == ACCEPTS["udid"])
        self.assertEqual(len(device["trusted_hosts"]), 1)
        rc, out = self.run_tool("ideviceinfo", "-u", ACCEPTS["udid"], "-k", "DeviceName")
        self.assertEqual((rc, out.strip()), (0, "Accepting"))

    def test_pending_trust_dialog_then_accepted(self):
        rc, out = self.run_tool("idevicepair", "-u", ASKS_TWICE["udid"], "pair")
        self.assertNotEqual(rc, 0, out)
        rc, out = self.run_tool("idevicepair", "-u", ASKS_TWICE["udid"], "pair")
        self.assertEqual(rc, 0, out)

    def test_refusing_devices_fail_with_their_error(self):
        for spec, words in ((DENIES, "denied"), (PASSCODE, "passcode")):
            rc, out = self.run_tool("idevicepair", "-u", spec["udid"], "pair")
            self.assertNotEqual(rc, 0, out)
            self.assertIn(words, out.lower())
            rc, out = self.run_tool("idevicepair", "-u", spec["udid"], "validate")
            self.assertNotEqual(rc, 0, out)
            self.assertIsNone(self.sim.ok({"op": "pair_record", "udid": spec["udid"]})["data"])

    def test_validate_fails_once_the_device_forgets_the_host(self):
        rc, out = self.run_tool("idevicepair", "-u", FORGETS["udid"], "validate")
        self.assertEqual(rc, 0, out)
        self.sim.ok({"op": "untrust", "udid": FORGETS["udid"]})
        rc, out = self.run_tool("ideviceinfo", "-u", FORGETS["udid"], "-k", "DeviceName")
        self.assertNotEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
