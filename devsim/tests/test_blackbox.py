"""The simulator checked as a black box with another project's clients (Debian's libimobiledevice-utils,
ideviceinstaller and ifuse).

Exits with 77 (skipped) when libimobiledevice-utils is not installed; tests that need one of the others skip
without it.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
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
APPS = [{"bundle_id": "com.fennick.app", "name": "Fennick"},
        {"bundle_id": "com.hollowquay.client", "name": "Hollowquay"},
        {"bundle_id": "com.example.settings", "name": "Settings", "type": "System"}]
WITH_APPS = {"udid": "00008110-00000000000000E8", "name": "Apps Phone", "apps": APPS}
OLD_IOS = {"udid": "00008030-00000000000000E9", "name": "Old Pad", "product_version": "16.7.2"}
DEVELOPER_MODE_OFF = {"udid": "00008030-00000000000000EB", "name": "Locked Down Pad", "product_version": "16.7.2",
                      "values": {"com.apple.security.mac.amfi": {"DeveloperModeStatus": False}}}
UNPAIRS = {"udid": "00008110-00000000000000EA", "name": "Unpairing"}
DELIVERED = b"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>\n"


def tool_or_skip(test, name, package):
    if shutil.which(name) is None:
        test.skipTest(f"{name} not installed (package {package})")


def network_device():
    # These clients reach network devices directly at the reported address, so the device's lockdown
    # listens there; a random loopback address keeps parallel runs apart.
    ip = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
    return {"udid": "00008110-00000000000000E6", "name": "Network Pad", "connection": "Network", "ip": ip,
            "address_layout": "ipv4-len", "lockdown_tcp": f"{ip}:62078", "apps": APPS[:1]}


class BlackBoxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for _ in range(5):
            try:
                cls.sim = Sim({"devices": [ACCEPTS, ASKS_TWICE, DENIES, PASSCODE, PAIRED, FORGETS, WITH_APPS,
                                           OLD_IOS, UNPAIRS, DEVELOPER_MODE_OFF, network_device()]})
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
        self.assertEqual(sorted(out.split()), sorted(d["udid"] for d in (ACCEPTS, ASKS_TWICE, DENIES, PASSCODE, PAIRED,
                                                                        FORGETS, WITH_APPS, OLD_IOS, UNPAIRS,
                                                                        DEVELOPER_MODE_OFF)))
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


    def test_simple_connection_reads_only_the_identity(self):
        rc, out = self.run_tool("ideviceinfo", "-s", "-u", PAIRED["udid"])
        self.assertEqual(rc, 0, out)
        self.assertIn("DeviceName: Paired Phone", out)
        self.assertIn("ProtocolVersion: 2", out)
        self.assertNotIn("SerialNumber", out)

    def test_device_clock(self):
        rc, out = self.run_tool("idevicedate", "-u", PAIRED["udid"])
        self.assertEqual(rc, 0, out)
        # The date is shown in the local zone: around New Year it may be either year.
        years = {time.strftime("%Y", time.gmtime(time.time() + shift)) for shift in (-86400, 0, 86400)}
        self.assertTrue(any(year in out for year in years), out)

    def test_list_apps(self):
        tool_or_skip(self, "ideviceinstaller", "ideviceinstaller")
        rc, out = self.run_tool("ideviceinstaller", "-u", WITH_APPS["udid"], "-l")
        self.assertEqual(rc, 0, out)
        self.assertIn("com.fennick.app", out)
        self.assertIn("Hollowquay", out)
        self.assertNotIn("com.example.settings", out)
        rc, out = self.run_tool("ideviceinstaller", "-u", WITH_APPS["udid"], "-l", "-o", "list_all")
        self.assertEqual(rc, 0, out)
        self.assertIn("com.example.settings", out)

    def test_list_apps_of_a_network_device_at_its_address(self):
        tool_or_skip(self, "ideviceinstaller", "ideviceinstaller")
        rc, out = self.run_tool("ideviceinstaller", "-n", "-u", "00008110-00000000000000E6", "-l")
        self.assertEqual(rc, 0, out)
        self.assertIn("com.fennick.app", out)

    def image_files(self):
        folder = tempfile.mkdtemp(prefix="devsim-blackbox-image-")
        self.addCleanup(shutil.rmtree, folder, True)
        image, signature = os.path.join(folder, "DeveloperDiskImage.dmg"), os.path.join(folder, "image.signature")
        with open(image, "wb") as f:
            f.write(os.urandom(200000))
        with open(signature, "wb") as f:
            f.write(os.urandom(128))
        return image, signature

    def test_mount_and_list_a_developer_image_before_17(self):
        image, signature = self.image_files()
        rc, out = self.run_tool("ideviceimagemounter", "-u", OLD_IOS["udid"], "-l")
        self.assertEqual(rc, 0, out)
        rc, out = self.run_tool("ideviceimagemounter", "-u", OLD_IOS["udid"], image, signature)
        self.assertEqual(rc, 0, out)
        self.assertIn("Complete", out)
        rc, out = self.run_tool("ideviceimagemounter", "-u", OLD_IOS["udid"], "-l")
        self.assertEqual(rc, 0, out)
        self.assertIn("ImageSignature", out)
        mounted = self.sim.ok({"op": "requests", "udid": OLD_IOS["udid"], "request": "MountImage"})["requests"]
        self.assertEqual(mounted[-1]["message"]["ImageType"], "Developer")

    def test_a_device_with_developer_mode_off_mounts_nothing(self):
        image, signature = self.image_files()
        rc, out = self.run_tool("ideviceimagemounter", "-u", DEVELOPER_MODE_OFF["udid"], image, signature)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("Developer mode is not enabled.", out)
        rc, out = self.run_tool("ideviceimagemounter", "-u", DEVELOPER_MODE_OFF["udid"], "-l")
        self.assertEqual(rc, 0, out)
        self.assertIn("ImageSignature[0]", out)  # none mounted

    def test_a_device_from_17_refuses_a_developer_image(self):
        image, signature = self.image_files()
        rc, out = self.run_tool("ideviceimagemounter", "-u", PAIRED["udid"], image, signature)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("can't mount", out)
        replies = self.sim.ok({"op": "requests", "udid": PAIRED["udid"], "service": "image_mounter"})["requests"]
        self.assertNotIn("MountImage", [r["request"] for r in replies])  # refused at the upload

    def test_read_back_a_delivered_file(self):
        tool_or_skip(self, "ifuse", "ifuse")
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse")
        documents = os.path.join(self.sim.state_dir, "containers", WITH_APPS["udid"], "com.fennick.app", "Documents")
        with open(os.path.join(documents, "pairingFile.plist"), "wb") as f:
            f.write(DELIVERED)
        mountpoint = tempfile.mkdtemp(prefix="devsim-blackbox-mnt-")
        self.addCleanup(os.rmdir, mountpoint)
        rc, out = self.run_tool("ifuse", "-u", WITH_APPS["udid"], "--documents", "com.fennick.app", mountpoint)
        if rc != 0 and "fuse" in out.lower():
            self.skipTest(f"FUSE mounts are not possible here: {out.strip()}")
        self.assertEqual(rc, 0, out)
        try:
            self.assertIn("pairingFile.plist", os.listdir(mountpoint))
            with open(os.path.join(mountpoint, "pairingFile.plist"), "rb") as f:
                self.assertEqual(f.read(), DELIVERED)
        finally:
            subprocess.run(["fusermount3" if shutil.which("fusermount3") else "fusermount", "-u", mountpoint],
                           capture_output=True, timeout=30)

    def test_unpair(self):
        rc, out = self.run_tool("idevicepair", "-u", UNPAIRS["udid"], "validate")
        self.assertEqual(rc, 0, out)
        rc, out = self.run_tool("idevicepair", "-u", UNPAIRS["udid"], "unpair")
        self.assertEqual(rc, 0, out)
        self.assertIn("SUCCESS", out)
        # The device forgot the host and the client its record (so its next use pairs again).
        device = next(d for d in self.sim.ok({"op": "list_devices"})["devices"] if d["udid"] == UNPAIRS["udid"])
        self.assertEqual(device["trusted_hosts"], [])
        self.assertIsNone(self.sim.ok({"op": "pair_record", "udid": UNPAIRS["udid"]})["data"])


if __name__ == "__main__":
    unittest.main()
