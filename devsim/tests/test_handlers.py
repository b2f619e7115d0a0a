"""Service handlers served without a socket, port or multiplexer, as a new front door would serve them."""
import asyncio
import errno
import os
import plistlib
import shutil
import struct
import tempfile
import unittest
from unittest import mock

import simclient  # noqa: F401  (puts the simulator's modules on the path)
import registry  # noqa: E402
import rsd_door  # noqa: E402, F401  (registers the services behind RSD)
from framing import service_frame  # noqa: E402
from services.house_arrest import HouseArrest  # noqa: E402
from services import afc  # noqa: E402
from services.installation_proxy import InstallationProxy  # noqa: E402
from simulator import Simulator  # noqa: E402
from streams import Stream  # noqa: E402

DEVICE = {"udid": "00008120-0000000000D00001", "apps": [{"bundle_id": "com.example.fennick"},
                                                        {"bundle_id": "com.example.system", "type": "System"}]}


class MemoryTransport:
    """Bytes in from a list, bytes out into a buffer."""

    def __init__(self, incoming):
        self.incoming = list(incoming)
        self.sent = bytearray()

    async def recv(self):
        return self.incoming.pop(0) if self.incoming else b""

    async def send(self, data):
        self.sent += data

    def close(self):
        pass


def framed(message):
    return service_frame(plistlib.dumps(message))


def replies(data):
    out = []
    while data:
        (length,) = struct.unpack_from(">I", data)
        out.append(plistlib.loads(data[4:4 + length]))
        data = data[4 + length:]
    return out


class HandlerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="devsim-handlers-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sim = Simulator(self.dir, listen_lockdown=None)
        self.device = asyncio.run(self.sim.add_device(DEVICE)).device

    def serve(self, door, name, incoming):
        transport = MemoryTransport(incoming)
        asyncio.run(registry.lookup(door, name)(self.device).serve(Stream(transport)))
        return replies(bytes(transport.sent))

    def test_one_handler_under_several_names_and_doors(self):
        registry.register("test-door", ["com.example.lookup.shim.remote", "com.example.lookup"], InstallationProxy)
        with self.assertRaises(ValueError):
            registry.register("test-door", ["com.example.other", "com.example.lookup"], HouseArrest)
        cases = [("test-door", "com.example.lookup.shim.remote", InstallationProxy),
                 ("test-door", "com.example.lookup", InstallationProxy),
                 ("test-door", "com.example.other", None),  # a refused registration registers nothing
                 ("test-door", "com.apple.mobile.installation_proxy", None),
                 (registry.LOCKDOWN, "com.apple.mobile.installation_proxy", InstallationProxy),
                 (registry.LOCKDOWN, "com.example.lookup.shim.remote", None)]
        for door, name, handler in cases:
            with self.subTest(door=door, name=name):
                self.assertIs(registry.lookup(door, name), handler)

    def test_decoded_requests_answered_without_a_stream(self):
        reply, after = InstallationProxy(self.device).handle(
            "Lookup", {"Command": "Lookup", "ClientOptions": {"ApplicationType": "User"}})
        self.assertEqual(list(reply["LookupResult"]), ["com.example.fennick"])
        self.assertIsNone(after)
        self.assertEqual(InstallationProxy(self.device).handle("Nope", {}), ({"Error": "UnknownCommand"}, None))

    def test_served_on_a_byte_stream_split_anywhere(self):
        data = framed({"Command": "Lookup"}) + framed({"Command": "Nope"})
        cut = len(framed({"Command": "Lookup"})) + 1  # the second request starts in the middle of a piece
        got = self.serve(registry.LOCKDOWN, "com.apple.mobile.installation_proxy",
                         [data[:3], data[3:cut], data[cut:]])
        self.assertEqual([sorted(r["LookupResult"]) if "LookupResult" in r else r for r in got],
                         [["com.example.fennick", "com.example.system"], {"Error": "UnknownCommand"}])

    def test_a_service_behind_rsd_answers_only_a_whole_checkin(self):
        checkin = {"Label": "", "ProtocolVersion": "2", "Request": "RSDCheckin"}
        lookup = framed({"Command": "Lookup", "ClientOptions": {"ApplicationType": "User"}})
        cases = [("the host's check-in", checkin, ["RSDCheckin", "StartService", "Lookup"]),
                 ("with a label", dict(checkin, Label="tallowick"), ["RSDCheckin", "StartService", "Lookup"]),
                 ("without a label", {"ProtocolVersion": "2", "Request": "RSDCheckin"}, []),
                 ("a label that is no text", dict(checkin, Label=1), []),
                 ("without a protocol version", {"Label": "", "Request": "RSDCheckin"}, []),
                 ("protocol version 1", dict(checkin, ProtocolVersion="1"), []),
                 ("protocol version as a number", dict(checkin, ProtocolVersion=2), []),
                 ("another request", dict(checkin, Request="StartService"), [])]
        for name, first, expected in cases:
            with self.subTest(name):
                got = self.serve(registry.RSD, "com.apple.mobile.installation_proxy.shim.remote",
                                 [framed(first) + lookup])
                self.assertEqual([r.get("Request", "Lookup" if "LookupResult" in r else r) for r in got], expected)

    def upload_and_mount(self, signature):
        """The statuses of a personalised image's upload, its raw bytes right behind the request, and its mount."""
        image = b"disk image bytes"
        got = self.serve(registry.LOCKDOWN, "com.apple.mobile.mobile_image_mounter", [
            framed({"Command": "ReceiveBytes", "ImageType": "Personalized", "ImageSize": len(image),
                    "ImageSignature": signature}) + image,
            framed({"Command": "MountImage", "ImageType": "Personalized", "ImageSignature": signature,
                    "ImageTrustCache": b"trust cache"})])
        return [r.get("Status") for r in got]

    def test_raw_bytes_after_a_reply(self):
        self.assertEqual(self.upload_and_mount(b"signature"), ["ReceiveBytesAck", "Complete", "Complete"])
        self.assertEqual(self.device.images[-1]["ImageSignature"], b"signature")

    def test_an_image_type_that_is_no_text_is_an_invalid_argument(self):
        for kind in ({}, [], 7, b"Personalized"):
            with self.subTest(kind=kind):
                got = self.serve(registry.LOCKDOWN, "com.apple.mobile.mobile_image_mounter", [
                    framed({"Command": "ReceiveBytes", "ImageType": kind, "ImageSize": 1, "ImageSignature": b"s"}),
                    framed({"Command": "MountImage", "ImageType": kind, "ImageSignature": b"s"}),
                    framed({"Command": "CopyDevices"})])
                self.assertEqual([r.get("Error") for r in got], ["InvalidArgument", "InvalidArgument", None])

    def test_listed_images_of_no_known_type_block_no_mount(self):
        self.device.images[:] = [{"DiskImageType": ["Personalized"]}, "an entry", {"ImageType": 5}]
        self.assertEqual(self.upload_and_mount(b"signature"), ["ReceiveBytesAck", "Complete", "Complete"])

    def test_storage_that_fills_up_during_a_write_answers_no_space_left_and_keeps_what_it_took(self):
        root = self.device.container("com.example.fennick")
        os.makedirs(root, exist_ok=True)
        service = afc.AfcService(self.device, root)
        self.addCleanup(service.close)
        opened, fd, _ = service.handle(afc.OP_FILE_OPEN, struct.pack("<Q", 4) + b"/pairingFile.plist", b"")
        self.assertEqual(opened, afc.OP_FILE_OPEN_RES)
        written = os.write

        def fills_up(descriptor, data):
            # The storage takes three bytes of the write, then has room for none.
            if data[:1] == b"x":
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return written(descriptor, data[:3])

        with mock.patch("os.write", side_effect=fills_up):
            self.assertEqual(service.handle(afc.OP_WRITE, fd, b"abcxyz"), afc.status_reply(afc.NO_SPACE_LEFT))
        with open(os.path.join(root, "pairingFile.plist"), "rb") as f:
            self.assertEqual(f.read(), b"abc")


if __name__ == "__main__":
    unittest.main()
