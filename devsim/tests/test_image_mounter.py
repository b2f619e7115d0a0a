"""The simulated image mounter's personalisation, upload and mount, driven with plain sockets and plistlib."""
import base64
import hashlib
import os
import plistlib
import struct
import unittest

from simclient import Sim, start_service

NO_MANIFEST = {"udid": "00008120-00000000000E0001", "personalization": {"ticket": {"$data": "dGlja2V0"}}}
MANIFEST = {"udid": "00008120-00000000000E0002", "personalization": {"manifest": {"$data": "3q2+7w=="}}}
OLD = {"udid": "00008030-00000000000E0003", "product_version": "16.7.2"}
MOUNTS_TWICE_OLD = {"udid": "00008030-00000000000E0004", "product_version": "16.7.2"}
MOUNTS_TWICE = {"udid": "00008120-00000000000E0005", "personalization": {"ticket": {"$data": "dGlja2V0"}}}
SERVICE = "com.apple.mobile.mobile_image_mounter"
PERSONALIZATION = [{"Command": "QueryPersonalizationManifest", "PersonalizedImageType": "DeveloperDiskImage",
                    "ImageType": "DeveloperDiskImage", "ImageSignature": bytes(48)},
                   {"Command": "QueryPersonalizationIdentifiers"},
                   {"Command": "QueryNonce", "PersonalizedImageType": "DeveloperDiskImage"}]


class ImageMounterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [NO_MANIFEST, MANIFEST, OLD, MOUNTS_TWICE_OLD, MOUNTS_TWICE]})
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def mounter(self, spec):
        client, _ = start_service(self.sim, self.ids[spec["udid"]], spec["udid"], SERVICE)
        self.addCleanup(client.close)
        return client

    def upload(self, client, image, signature, kind="Personalized"):
        reply = client.request({"Command": "ReceiveBytes", "ImageType": kind, "ImageSize": len(image),
                                "ImageSignature": signature})
        self.assertEqual(reply, {"Status": "ReceiveBytesAck"})
        for start in range(0, len(image), 65536):
            client.sock.sendall(image[start:start + 65536])
        return client.recv()

    def test_device_without_manifest_gives_identifiers_and_nonce(self):
        client = self.mounter(NO_MANIFEST)
        image = os.urandom(3 * 65536 + 100)
        digest = hashlib.sha384(image).digest()
        reply = client.request({"Command": "QueryPersonalizationManifest", "PersonalizedImageType": "DeveloperDiskImage",
                                "ImageType": "DeveloperDiskImage", "ImageSignature": digest})
        self.assertEqual(reply.get("Error"), "MissingManifest")
        self.assertEqual(client.sock.recv(1), b"")  # the device ends the connection: the host goes on over a new one
        client = self.mounter(NO_MANIFEST)
        identifiers = client.request({"Command": "QueryPersonalizationIdentifiers"})["PersonalizationIdentifiers"]
        self.assertEqual(identifiers["BoardId"], 12)
        self.assertEqual(identifiers["ChipID"], 33056)
        self.assertTrue(any(k.startswith("Ap,") for k in identifiers))
        nonce = client.request({"Command": "QueryNonce", "PersonalizedImageType": "DeveloperDiskImage"})
        self.assertEqual(len(nonce["PersonalizationNonce"]), 32)

        # Only the configured ticket is accepted as the signature.
        self.assertIn("Error", client.request({"Command": "ReceiveBytes", "ImageType": "Personalized",
                                               "ImageSize": 1, "ImageSignature": b"other"}))
        self.assertEqual(self.upload(client, image, b"ticket"), {"Status": "Complete"})
        uploads = self.sim.ok({"op": "requests", "udid": NO_MANIFEST["udid"], "request": "ImageBytes"})["requests"]
        self.assertEqual(uploads[-1]["message"]["Length"], len(image))

        self.assertIn("Error", client.request({"Command": "MountImage", "ImageType": "Personalized",
                                               "ImageSignature": b"ticket"}))  # no trust cache
        reply = client.request({"Command": "MountImage", "ImageType": "Personalized", "ImageSignature": b"ticket",
                                "ImageTrustCache": b"\x01\x02"})
        self.assertEqual(reply, {"Status": "Complete"})
        self.assertEqual(len(client.request({"Command": "CopyDevices"})["EntryList"]), 1)
        # The device keeps the ticket as its manifest.
        reply = client.request({"Command": "QueryPersonalizationManifest", "PersonalizedImageType": "DeveloperDiskImage",
                                "ImageType": "DeveloperDiskImage", "ImageSignature": digest})
        self.assertEqual(reply, {"ImageSignature": b"ticket"})

    def test_an_upload_ends_at_its_size_and_what_follows_is_the_next_request(self):
        def framed(message):
            payload = plistlib.dumps(message)
            return struct.pack(">I", len(payload)) + payload

        # The image sent in one go with the request before it (so that one read may hold all three), or after the
        # acknowledgement; small enough to arrive in one read, or large enough to take many, or to come faster than
        # it is hashed.
        for size, in_one_go in [(100, True), (3 * 1024 * 1024 + 7, True), (3 * 1024 * 1024 + 7, False),
                                (12 * 1024 * 1024 + 5, False)]:
            with self.subTest(size=size, in_one_go=in_one_go):
                client = self.mounter(NO_MANIFEST)
                image = os.urandom(size)
                receive = framed({"Command": "ReceiveBytes", "ImageType": "Personalized", "ImageSize": size,
                                  "ImageSignature": b"ticket"})
                lookup = framed({"Command": "LookupImage", "ImageType": "Personalized"})
                if in_one_go:
                    client.sock.sendall(receive + image + lookup)
                    self.assertEqual(client.recv(), {"Status": "ReceiveBytesAck"})
                else:
                    client.sock.sendall(receive)
                    self.assertEqual(client.recv(), {"Status": "ReceiveBytesAck"})
                    client.sock.sendall(image + lookup)
                self.assertEqual(client.recv(), {"Status": "Complete"})
                self.assertEqual(client.recv(), {"ImageSignature": [], "Status": "Complete"})
                uploads = self.sim.ok({"op": "requests", "udid": NO_MANIFEST["udid"],
                                       "request": "ImageBytes"})["requests"]
                self.assertEqual(uploads[-1]["message"]["Length"], size)
                self.assertEqual(uploads[-1]["message"]["SHA384"], {"$data": base64.b64encode(
                    hashlib.sha384(image).digest()).decode()})

    def test_upload_checks_the_digest_and_mount_needs_the_upload(self):
        client = self.mounter(MANIFEST)
        image = os.urandom(5 * 1024 * 1024 + 3)
        reply = client.request({"Command": "QueryPersonalizationManifest", "PersonalizedImageType": "DeveloperDiskImage",
                                "ImageType": "DeveloperDiskImage", "ImageSignature": hashlib.sha384(image).digest()})
        self.assertEqual(reply, {"ImageSignature": b"\xde\xad\xbe\xef"})
        # Mounting before anything was uploaded on this connection fails.
        self.assertIn("Error", client.request({"Command": "MountImage", "ImageType": "Personalized",
                                               "ImageSignature": b"\xde\xad\xbe\xef", "ImageTrustCache": b"\x01"}))
        # Bytes that are not the image the manifest was asked for, also when only the last one differs.
        self.assertEqual(self.upload(client, os.urandom(len(image)), b"\xde\xad\xbe\xef"), {"Status": "DigestMismatch"})
        self.assertEqual(self.upload(client, image[:-1] + bytes([image[-1] ^ 1]), b"\xde\xad\xbe\xef"),
                         {"Status": "DigestMismatch"})
        self.assertIn("Error", client.request({"Command": "MountImage", "ImageType": "Personalized",
                                               "ImageSignature": b"\xde\xad\xbe\xef", "ImageTrustCache": b"\x01"}))
        self.assertEqual(self.upload(client, image, b"\xde\xad\xbe\xef"), {"Status": "Complete"})
        self.assertEqual(client.request({"Command": "MountImage", "ImageType": "Personalized",
                                         "ImageSignature": b"\xde\xad\xbe\xef", "ImageTrustCache": b"\x01"}),
                         {"Status": "Complete"})

    def test_before_17_only_signed_developer_images(self):
        client = self.mounter(OLD)
        for request in PERSONALIZATION + [
                {"Command": "ReceiveBytes", "ImageType": "Personalized", "ImageSize": 1, "ImageSignature": b"s"},
                {"Command": "MountImage", "ImageType": "Personalized", "ImageSignature": b"s",
                 "ImageTrustCache": b"\x01"}]:
            self.assertEqual(client.request(request)["Error"], "UnsupportedImageType", request)
        self.assertIn("Error", client.request({"Command": "ReceiveBytes", "ImageType": "Developer", "ImageSize": 1,
                                               "ImageSignature": b""}))  # no signature
        self.assertEqual(self.upload(client, os.urandom(1000), b"signature", "Developer"), {"Status": "Complete"})
        self.assertEqual(client.request({"Command": "LookupImage", "ImageType": "Developer"}),
                         {"ImageSignature": [], "Status": "Complete"})
        self.assertEqual(client.request({"Command": "MountImage", "ImageType": "Developer", "ImageSignature": b"signature",
                                         "ImagePath": "/private/var/mobile/Media/PublicStaging/staging.dimage"}),
                         {"Status": "Complete"})
        self.assertEqual(client.request({"Command": "LookupImage", "ImageType": "Developer"}),
                         {"ImageSignature": [b"signature"], "Status": "Complete"})
        entries = client.request({"Command": "CopyDevices"})["EntryList"]
        self.assertEqual([e["MountPath"] for e in entries], ["/Developer"])
        self.assertEqual(client.request({"Command": "UnmountImage", "MountPath": "/Developer"}), {"Status": "Complete"})
        self.assertEqual(client.request({"Command": "CopyDevices"})["EntryList"], [])

    def test_a_second_mount_at_the_same_path_is_refused_and_one_entry_stays(self):
        for spec, kind, path, extra in [(MOUNTS_TWICE_OLD, "Developer", "/Developer", {}),
                                        (MOUNTS_TWICE, "Personalized", "/System/Developer",
                                         {"ImageTrustCache": b"\x01"})]:
            with self.subTest(kind=kind):
                client = self.mounter(spec)
                self.assertEqual(self.upload(client, os.urandom(1000), b"ticket", kind), {"Status": "Complete"})
                mount = {"Command": "MountImage", "ImageType": kind, "ImageSignature": b"ticket", **extra}
                self.assertEqual(client.request(mount), {"Status": "Complete"})
                refused = client.request(mount)
                self.assertEqual(refused["Error"], "InternalError")
                self.assertTrue(refused["DetailedError"].endswith(f"is already mounted at {path}"), refused)
                entries = client.request({"Command": "CopyDevices"})["EntryList"]
                self.assertEqual([(e["MountPath"], e["ImageSignature"]) for e in entries], [(path, b"ticket")])

    def test_unmounting_where_nothing_is_mounted_names_the_path(self):
        client = self.mounter(OLD)
        for path in ["/Developer", "/System/Developer"]:
            with self.subTest(path=path):
                refused = client.request({"Command": "UnmountImage", "MountPath": path})
                self.assertEqual(refused["Error"], "InternalError")
                self.assertIn("There is no matching entry in the device map for", refused["DetailedError"])
                self.assertIn(path, refused["DetailedError"])

    def test_from_17_developer_images_are_refused(self):
        client = self.mounter(MANIFEST)
        self.assertEqual(client.request({"Command": "ReceiveBytes", "ImageType": "Developer", "ImageSize": 1,
                                         "ImageSignature": b"s"})["Error"], "UnsupportedImageType")
        self.assertEqual(client.request({"Command": "MountImage", "ImageType": "Developer",
                                         "ImageSignature": b"s"})["Error"], "UnsupportedImageType")
        self.assertEqual(client.request({"Command": "LookupImage", "ImageType": "Personalized"})["Status"], "Complete")

    def test_developer_mode_status_and_hangup(self):
        self.sim.ok({"op": "set_value", "udid": OLD["udid"], "domain": "com.apple.security.mac.amfi",
                     "key": "DeveloperModeStatus", "value": False})
        self.addCleanup(self.sim.ok, {"op": "set_value", "udid": OLD["udid"], "domain": "com.apple.security.mac.amfi",
                                      "key": "DeveloperModeStatus", "value": True})
        client = self.mounter(OLD)
        self.assertEqual(client.request({"Command": "QueryDeveloperModeStatus"}), {"DeveloperModeStatus": False})
        self.assertEqual(client.request({"Command": "Hangup"}), {"Goodbye": True})
        self.assertEqual(client.sock.recv(1), b"")  # the device closed the connection

    def added_mounter(self, spec):
        """The mounter of a device added for one test alone."""
        self.sim.ok({"op": "add_device", "device": spec})
        self.addCleanup(self.sim.ok, {"op": "remove_device", "udid": spec["udid"]})
        device_id = next(d["device_id"] for d in self.sim.ok({"op": "list_devices"})["devices"]
                         if d["udid"] == spec["udid"])
        client, _ = start_service(self.sim, device_id, spec["udid"], SERVICE)
        self.addCleanup(client.close)
        return client

    def test_with_developer_mode_off_a_device_from_16_mounts_nothing(self):
        amfi = {"com.apple.security.mac.amfi": {"DeveloperModeStatus": False}}
        for version, kind, extra in [("16.7.2", "Developer", {}),
                                     ("17.2", "Personalized", {"ImageTrustCache": b"\x01"})]:
            with self.subTest(kind=kind):
                udid = f"00008030-00000000000E01{version[:2]}"
                client = self.added_mounter({"udid": udid, "product_version": version, "values": amfi,
                                             "personalization": {"ticket": {"$data": "dGlja2V0"}}})
                self.assertEqual(self.upload(client, os.urandom(1000), b"ticket", kind), {"Status": "Complete"})
                mount = {"Command": "MountImage", "ImageType": kind, "ImageSignature": b"ticket", **extra}
                refused = client.request(mount)
                self.assertIn("Developer mode is not enabled.", refused["Error"])
                self.assertEqual(client.request({"Command": "CopyDevices"})["EntryList"], [])
                self.sim.ok({"op": "set_value", "udid": udid, "domain": "com.apple.security.mac.amfi",
                             "key": "DeveloperModeStatus", "value": True})
                self.assertEqual(client.request(mount), {"Status": "Complete"})

    def test_before_16_there_is_no_developer_mode_to_stop_a_mount(self):
        client = self.added_mounter({"udid": "00008030-00000000000E0006", "product_version": "15.7",
                                     "values": {"com.apple.security.mac.amfi": {"DeveloperModeStatus": False}}})
        self.assertEqual(self.upload(client, os.urandom(1000), b"s", "Developer"), {"Status": "Complete"})
        self.assertEqual(client.request({"Command": "MountImage", "ImageType": "Developer", "ImageSignature": b"s"}),
                         {"Status": "Complete"})

    def test_malformed_requests_are_refused(self):
        client = self.mounter(MANIFEST)
        self.assertIn("Error", client.request({"Command": "QueryPersonalizationManifest",
                                               "PersonalizedImageType": "DeveloperDiskImage",
                                               "ImageType": "DeveloperDiskImage", "ImageSignature": b"short"}))
        self.assertIn("Error", client.request({"Command": "QueryNonce"}))
        self.assertIn("Error", client.request({"Command": "ReceiveBytes", "ImageType": "Personalized",
                                               "ImageSize": -1, "ImageSignature": b"\xde\xad\xbe\xef"}))
        self.assertIn("Error", client.request({"Command": "ReceiveBytes", "ImageType": "Other",
                                               "ImageSize": 1, "ImageSignature": b"\xde\xad\xbe\xef"}))
        self.assertIn("Error", client.request({"Command": "LookupImage"}))
        self.assertEqual(client.request({"Command": "CopyDevices"})["Status"], "Complete")


if __name__ == "__main__":
    unittest.main()
