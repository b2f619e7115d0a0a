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
MANY = {"udid": "00008110-000000000000C003",
        "apps": [{"bundle_id": f"com.example.app{i:02}", "name": f"App {i}"} for i in range(23)]}
SHARES_ONE = {"udid": "00008110-000000000000C004",
              "apps": [APPS[0], {"bundle_id": "com.example.private", "name": "Private", "file_sharing": False}]}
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
        cls.sim = Sim({"devices": [PHONE, SECURE, MANY, SHARES_ONE]})
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def service(self, spec, name):
        client, reply = start_service(self.sim, self.ids[spec["udid"]], spec["udid"], name)
        self.addCleanup(client.close)
        return client, reply

    def vend(self, bundle_id, spec=PHONE, command="VendDocuments"):
        client, _ = self.service(spec, "com.apple.mobile.house_arrest")
        reply = client.request({"Command": command, "Identifier": bundle_id})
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

    def test_installation_proxy_lookup_by_bundle_id_with_chosen_attributes(self):
        client, _ = self.service(PHONE, "com.apple.mobile.installation_proxy")
        result = client.request({"Command": "Lookup", "ClientOptions": {
            "BundleIDs": ["com.fennick.app", "com.example.system", "com.not.installed"],
            "ReturnAttributes": ["CFBundleIdentifier", "CFBundleDisplayName"]}})["LookupResult"]
        self.assertEqual(result, {
            "com.fennick.app": {"CFBundleIdentifier": "com.fennick.app", "CFBundleDisplayName": "Fennick"},
            "com.example.system": {"CFBundleIdentifier": "com.example.system", "CFBundleDisplayName": "Settings"}})
        result = client.request({"Command": "Lookup", "ClientOptions": {
            "ApplicationType": "User", "BundleIDs": ["com.example.system"]}})["LookupResult"]
        self.assertEqual(result, {})

    def test_installation_proxy_browse_answers_in_pages(self):
        client, _ = self.service(MANY, "com.apple.mobile.installation_proxy")
        client.send({"Command": "Browse", "ClientOptions": {"ApplicationType": "User",
                                                            "ReturnAttributes": ["CFBundleIdentifier"]}})
        pages = []
        while True:
            reply = client.recv()
            if reply["Status"] == "Complete":
                break
            self.assertEqual(reply["Status"], "BrowsingApplications")
            pages.append(reply)
        self.assertEqual([(p["CurrentIndex"], p["CurrentAmount"], p["Total"]) for p in pages],
                         [(0, 10, 23), (10, 10, 23), (20, 3, 23)])
        listed = [app for p in pages for app in p["CurrentList"]]
        self.assertEqual(listed, [{"CFBundleIdentifier": f"com.example.app{i:02}"} for i in range(23)])
        # Nothing to list: only the end.
        client.send({"Command": "Browse", "ClientOptions": {"ApplicationType": "System"}})
        self.assertEqual(client.recv(), {"Status": "Complete"})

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
        for command in ("VendDocuments", "VendContainer"):
            client, _ = self.service(PHONE, "com.apple.mobile.house_arrest")
            self.assertEqual(client.request({"Command": command, "Identifier": "com.not.installed"})["Error"],
                             "InstallationLookupFailed")

    def test_an_app_that_does_not_share_its_documents_has_none_vended(self):
        client, _ = self.service(SHARES_ONE, "com.apple.mobile.installation_proxy")
        result = client.request({"Command": "Lookup", "ClientOptions": {"ApplicationType": "User"}})["LookupResult"]
        self.assertIs(result["com.example.private"]["UIFileSharingEnabled"], False)
        self.assertIs(result["com.fennick.app"]["UIFileSharingEnabled"], True)
        client, _ = self.service(SHARES_ONE, "com.apple.mobile.house_arrest")
        self.assertEqual(client.request({"Command": "VendDocuments", "Identifier": "com.example.private"})["Error"],
                         "InstallationLookupFailed")
        self.vend("com.example.private", SHARES_ONE, "VendContainer")
        self.vend("com.fennick.app", SHARES_ONE)

    def test_vend_container_shows_the_sandbox(self):
        afc = self.vend("com.fennick.app", command="VendContainer")
        rop, _, body, _ = afc.request(3, b"/")
        self.assertEqual(rop, 2)
        self.assertEqual(body.split(b"\x00")[:-1], [b".", b"..", b"Documents", b"Library", b"tmp"])

    def test_afc_folders_reading_and_device_info(self):
        afc = self.vend("com.example.system")
        self.assertEqual(afc.status(9, b"/Documents/new/deeper"), 0)               # MakeDirectory, parents too
        self.assertEqual(afc.status(9, b"/Documents/new"), 0)                      # there already
        self.assertEqual(afc.write_file("/Documents/new/deeper/f.bin", bytes(range(200))), 0)
        self.assertEqual(afc.status(9, b"/Documents/new/deeper/f.bin"), 16)        # a file: ObjectExists
        rop, _, body, _ = afc.request(3, b"/Documents/new")
        self.assertEqual((rop, body.split(b"\x00")[:-1]), (2, [b".", b"..", b"deeper"]))
        rop, _, body, _ = afc.request(10, b"/Documents/new")
        fields = body.split(b"\x00")
        self.assertEqual(dict(zip(fields[0::2], fields[1::2]))[b"st_ifmt"], b"S_IFDIR")
        for op, path in ((3, b"/Documents/missing"), (10, b"/Documents/missing"), (8, b"/Documents/missing"),
                         (3, b"/Documents/new/deeper/f.bin")):
            self.assertEqual(afc.status(op, path), 8, (op, path))                 # ObjectNotFound
        self.assertEqual(afc.status(8, b"/Documents/new"), 33)                     # DirNotEmpty

        fd, _ = afc.open("/Documents/new/deeper/f.bin", mode=1)
        rop, _, body, _ = afc.request(15, struct.pack("<QQ", fd, 50))              # FileRead
        self.assertEqual((rop, body), (2, bytes(range(50))))
        self.assertEqual(afc.status(17, struct.pack("<QQq", fd, 0, 190)), 0)       # FileSeek from the start
        rop, header, _, _ = afc.request(18, struct.pack("<Q", fd))                 # FileTell
        self.assertEqual((rop, struct.unpack("<Q", header)[0]), (19, 190))
        self.assertEqual(afc.request(15, struct.pack("<QQ", fd, 50))[2], bytes(range(190, 200)))
        self.assertEqual(afc.request(15, struct.pack("<QQ", fd, 50))[2], b"")       # end of file
        self.assertEqual(afc.status(17, struct.pack("<QQq", fd, 2, -5)), 0)        # from the end
        self.assertEqual(afc.request(15, struct.pack("<QQ", fd, 50))[2], bytes(range(195, 200)))
        self.assertEqual(afc.status(17, struct.pack("<QQq", fd, 7, 0)), 7)         # no such origin
        self.assertEqual(afc.status(20, struct.pack("<Q", fd)), 0)
        self.assertEqual(afc.status(15, struct.pack("<QQ", fd, 1)), 7)             # closed descriptor

        rop, _, body, _ = afc.request(11)                                          # GetDeviceInfo
        fields = body.split(b"\x00")
        info = dict(zip(fields[0::2], fields[1::2]))
        self.assertEqual(rop, 2)
        self.assertEqual(info[b"Model"], b"iPhone14,2")
        self.assertGreater(int(info[b"FSTotalBytes"]), int(info[b"FSFreeBytes"]))
        self.assertEqual(afc.status(8, b"/"), 10)                                  # the container itself stays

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
