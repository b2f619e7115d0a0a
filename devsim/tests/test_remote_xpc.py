"""devsim's XPC codec against the published byte layouts, and its RemoteXPC/RSD endpoint driven by a python3-h2
client over loopback TCP."""
import asyncio
import os
import sys
import threading
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import rsd  # noqa: E402
import xpc  # noqa: E402
from xpc_host import loopback_session  # noqa: E402

EMPTY_DICT_PAYLOAD = bytes.fromhex("42371342 05000000 00f00000 04000000 00000000")


class Codec(unittest.TestCase):
    def test_fixtures(self):
        cases = [
            ({}, EMPTY_DICT_PAYLOAD),
            (True, bytes.fromhex("42371342 05000000 00200000 01000000")),
            ("abc", bytes.fromhex("42371342 05000000 00900000 04000000 61626300")),
            ("", bytes.fromhex("42371342 05000000 00900000 01000000 00000000")),
            (b"\x01\x02\x03\x04\x05", bytes.fromhex("42371342 05000000 00800000 05000000 0102030405000000")),
            ({"ab": None}, bytes.fromhex("42371342 05000000 00f00000 0c000000 01000000 61620000 00100000")),
        ]
        for value, encoded in cases:
            with self.subTest(value=value):
                self.assertEqual(xpc.encode_payload(value), encoded)
                self.assertEqual(xpc.decode_payload(encoded), value)

    def test_kinds_round_trip(self):
        value = {"i": -5, "u": xpc.UInt64(5), "d": 2.5, "t": xpc.Date(10), "u4": uuid.uuid4(),
                 "a": [None, False], "f": xpc.FileTransfer(3, {"x": b""})}
        decoded = xpc.decode_payload(xpc.encode_payload(value))
        self.assertEqual(decoded, value)
        self.assertIsInstance(decoded["u"], xpc.UInt64)

    def test_bool_reads_first_byte(self):
        self.assertIs(xpc.decode_payload(bytes.fromhex("42371342 05000000 00200000 07ffffff")), True)

    def test_malformed(self):
        for name, raw in [("magic", "43371342 05000000 00100000"), ("version", "42371342 04000000 00100000"),
                          ("type", "42371342 05000000 00600000"), ("nul", "42371342 05000000 00900000 04000000 61006300"),
                          ("short", "42371342 05000000 00800000 ffffffff")]:
            with self.subTest(name):
                with self.assertRaises(xpc.XpcError):
                    xpc.decode_payload(bytes.fromhex(raw))

    def test_message_header_and_reassembly(self):
        self.assertEqual(xpc.encode_message(0x201),
                         bytes.fromhex("920bb029 01020000 0000000000000000 0100000000000000"))
        whole = xpc.encode_message(0x1, {}) + xpc.encode_message(0x101, "next")
        self.assertEqual(len(whole) - len(xpc.encode_message(0x101, "next")), 44)
        buffer = bytearray(whole[:30])
        with self.assertRaises(xpc.Incomplete):
            xpc.take_message(buffer, 1 << 20)
        buffer += whole[30:]
        self.assertEqual(xpc.take_message(buffer, 1 << 20).body, {})
        self.assertEqual(xpc.take_message(buffer, 1 << 20).body, "next")
        self.assertEqual(buffer, bytearray())


class Endpoint(unittest.TestCase):
    def serve(self, config):
        """Runs the endpoint on its own event loop thread; returns its port."""
        started = threading.Event()
        holder = {}

        async def run():
            server = await asyncio.start_server(rsd.Rsd(config).serve_connection, "127.0.0.1", 0)
            holder.update(port=server.sockets[0].getsockname()[1], loop=asyncio.get_running_loop(),
                          stop=asyncio.Event())
            started.set()
            await holder["stop"].wait()
            server.close()

        thread = threading.Thread(target=lambda: asyncio.run(run()), daemon=True)
        thread.start()
        self.assertTrue(started.wait(10))
        self.addCleanup(thread.join, 10)
        self.addCleanup(lambda: holder["loop"].call_soon_threadsafe(holder["stop"].set))
        return holder["port"]

    def test_a_host_that_only_reads_gets_the_table_after_its_set_up(self):
        port = self.serve({"uuid": "U", "services": {"svc": {"Entitlement": "e", "Port": "5"}}})
        messages = loopback_session(port, [], 1)
        self.assertEqual([(m.flags, m.body) for m in messages[:2]], [(xpc.ALWAYS_SET, {}), (0x201, None)])
        answer = messages[-1].body
        self.assertEqual(answer["Services"], {"svc": {"Entitlement": "e", "Port": "5"}})
        self.assertEqual(answer["UUID"], "U")
        self.assertIsInstance(answer["MessagingProtocolVersion"], xpc.UInt64)

    def test_the_hosts_handshake_is_not_answered_a_second_time(self):
        port = self.serve({"uuid": "U"})
        messages = loopback_session(port, [{"MessageType": "Handshake", "UUID": uuid.uuid4()}, {"Next": 1}], 2)
        bodies = [m.body for m in messages if m.has_body and m.body != {}]
        self.assertEqual([b.get("UUID") for b in bodies], ["U", None])
        self.assertEqual(bodies[1], {"Next": 1})

    def test_large_values_are_echoed_under_flow_control(self):
        port = self.serve({})
        blob = bytes(range(256)) * 8192  # 2 MiB, more than the client's windows
        messages = loopback_session(port, [{"Blob": blob}], 2)
        self.assertEqual(messages[-1].body, {"Blob": blob})


if __name__ == "__main__":
    unittest.main()
