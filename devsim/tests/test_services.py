import os
import struct
import unittest

from simclient import Sim, recv_exactly, start_service, stored_record

APPS = [
    {"bundle_id": "com.fennick.app", "name": "Fennick"},
    {"bundle_id": "com.hollowquay.client", "name": "Hollowquay", "folders": ["Marrowby/Documents"]},
    {"bundle_id": "com.example.system", "name": "Settings", "type": "System"},
    {"bundle_id": "com.example.odd", "info": ["not", "a", "dictionary"]},
]
PHONE = {"udid": "00008110-000000000000C001", "apps": APPS, "images": [{"ImageType": "Developer"}]}
SECURE = {"udid": "00008110-000000000000C002", "apps": APPS[:1],
          "service_ssl": ["com.apple.mobile.installation_proxy", "com.apple.mobile.house_arrest"]}

MAGIC = b"CFA6LPAA"


class Afc:
    def __init__(self, client):
        self.client = client
        self.num = 0

    def request(self, op, header_payload=b"", payload=b""):
        hl = 40 + len(header_payload)
        self.client.sock.sendall(struct.pack("<8sQQQQ", MAGIC, hl + len(payload), hl, self.num, op)
                                 + header_payload + payload)
        self.num += 1
        magic, entire, hlen, num, rop = struct.unpack("<8sQQQQ", recv_exactly(self.client.sock, 40))
        assert magic == MAGIC
        header = recv_exactly(self.client.sock, hlen - 40)
        body = recv_exactly(self.client.sock, entire - hlen) if entire > hlen else b""
        return rop, header, body, num

    def status(self, op, header_payload=b"", payload=b""):
        rop, header, _, _ = self.request(op, header_payload, payload)
        assert rop == 1, rop
        return struct.unpack_from("<Q", header)[0]

    def open(self, path, mode=4):
        rop, header, _, _ = self.request(13, struct.pack("<Q", mode) + path.encode())
        if rop == 1:
            return None, struct.unpack_from("<Q", header)[0]
        assert rop == 14, rop
        return struct.unpack_from("<Q", header)[0], 0

    def write_file(self, path, data):
        fd, status = self.open(path)
        if fd is None:
            return status
        for start in range(0, len(data), 1 << 20):
            status = self.status(16, struct.pack("<Q", fd), data[start:start + (1 << 20)])
            if status:
                return status
        return self.status(20, struct.pack("<Q", fd))


class ServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [PHONE, SECURE]})
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def service(self, spec, name):
        client, reply = start_service(self.sim, self.ids[spec["udid"]], spec["udid"], name)
        self.addCleanup(client.close)
        return client, reply

    def vend(self, bundle_id, spec=PHONE):
        client, _ = self.service(spec, "com.apple.mobile.house_arrest")
        reply = client.request({"Command": "VendDocuments", "Identifier": bundle_id})
        self.assertEqual(reply.get("Status"), "Complete", reply)
        return Afc(client)

    def test_installation_proxy_lookup_by_application_type(self):
        client, reply = self.service(PHONE, "com.apple.mobile.installation_proxy")
        self.assertIs(reply["EnableServiceSSL"], False)
        result = client.request({"Command": "Lookup", "ClientOptions": {"ApplicationType": "User"}})["LookupResult"]
        self.assertEqual(sorted(result), ["com.example.odd", "com.fennick.app", "com.hollowquay.client"])
        self.assertEqual(result["com.fennick.app"]["CFBundleDisplayName"], "Fennick")
        self.assertEqual(result["com.example.odd"], ["not", "a", "dictionary"])
        everything = client.request({"Command": "Lookup"})["LookupResult"]
        self.assertIn("com.example.system", everything)
        self.assertIn("Error", client.request({"Command": "Browse"}))

    def test_image_mounter_copy_devices_lists_configured_entries(self):
        client, _ = self.service(PHONE, "com.apple.mobile.mobile_image_mounter")
        self.assertEqual(client.request({"Command": "CopyDevices"})["EntryList"], [{"ImageType": "Developer"}])
        self.sim.ok({"op": "set_images", "udid": PHONE["udid"], "images": []})
        self.assertEqual(client.request({"Command": "CopyDevices"})["EntryList"], [])
        self.sim.ok({"op": "set_images", "udid": PHONE["udid"], "images": [{"ImageType": "Developer"}]})

    def test_house_arrest_then_afc_writes_files_into_the_container(self):
        afc = self.vend("com.fennick.app")
        data = os.urandom((1 << 20) + 17)
        self.assertEqual(afc.write_file("/Documents/pairingFile.plist", data), 0)
        self.assertEqual(afc.write_file("/Documents/pairingFile.plist", b"second"), 0)  # mode 4 truncates
        files = self.sim.ok({"op": "files", "udid": PHONE["udid"], "bundle_id": "com.fennick.app",
                             "contents": True})["files"]
        self.assertEqual([(f["path"], f["size"]) for f in files], [("/Documents/pairingFile.plist", 6)])
        with open(files[0]["local_path"], "rb") as f:
            self.assertEqual(f.read(), b"second")

    def test_afc_paths_need_existing_folders_and_stay_inside_the_container(self):
        afc = self.vend("com.hollowquay.client")
        self.assertEqual(afc.write_file("/Documents/Marrowby/Documents/QRTPairingFile.mobiledevicepairing", b"x"), 0)
        self.assertEqual(afc.open("/Documents/NoSuchFolder/file")[1], 8)       # ObjectNotFound
        self.assertEqual(afc.open("/Documents/../../../escape")[1], 10)       # PermDenied
        self.assertEqual(afc.open("/Documents/Marrowby")[1], 9)                # ObjectIsDir
        self.assertEqual(afc.status(16, struct.pack("<Q", 999), b"data"), 7)  # unknown descriptor
        self.assertEqual(afc.status(99), 6)                                    # unknown operation
        self.assertFalse(os.path.exists(os.path.join(self.sim.state_dir, "escape")))

    def test_afc_rename_info_and_remove(self):
        afc = self.vend("com.fennick.app")
        self.assertEqual(afc.write_file("/Documents/a.txt", b"hello"), 0)
        self.assertEqual(afc.status(24, b"/Documents/a.txt\x00/Documents/b.txt\x00"), 0)
        rop, _, body, _ = afc.request(10, b"/Documents/b.txt")
        self.assertEqual(rop, 2)
        fields = body.split(b"\x00")
        info = dict(zip(fields[0::2], fields[1::2]))
        self.assertEqual((info[b"st_size"], info[b"st_ifmt"]), (b"5", b"S_IFREG"))
        self.assertEqual(afc.status(8, b"/Documents/b.txt\x00"), 0)  # with or without the zero byte
        self.assertEqual(afc.status(8, b"/Documents/b.txt"), 8)
        self.assertEqual(afc.request(10, b"/Documents/b.txt")[0], 1)

    def test_vend_documents_for_an_unknown_app_fails(self):
        client, _ = self.service(PHONE, "com.apple.mobile.house_arrest")
        self.assertEqual(client.request({"Command": "VendDocuments", "Identifier": "com.not.installed"})["Error"],
                         "InstallationLookupFailed")

    def test_service_connections_with_tls(self):
        client, reply = self.service(SECURE, "com.apple.mobile.installation_proxy")
        self.assertIs(reply["EnableServiceSSL"], True)
        record = stored_record(self.sim, SECURE["udid"])
        client.start_tls(record)
        self.assertIn("com.fennick.app",
                      client.request({"Command": "Lookup", "ClientOptions": {"ApplicationType": "User"}})["LookupResult"])

    def test_a_service_port_takes_one_connection(self):
        client, reply = self.service(PHONE, "com.apple.mobile.installation_proxy")
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        self.assertEqual(mux.connect(self.ids[PHONE["udid"]], reply["Port"]), 3)


if __name__ == "__main__":
    unittest.main()
