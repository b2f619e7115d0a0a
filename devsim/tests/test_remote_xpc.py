"""devsim's XPC codec against the published byte layouts, and its RemoteXPC/RSD endpoint driven by a python3-h2
client over loopback TCP."""
import asyncio
import os
import socket
import sys
import threading
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402

import remote_xpc  # noqa: E402
import rsd  # noqa: E402
import xpc  # noqa: E402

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


def h2_client_session(port, requests):
    """A python3-h2 client: the host's set-up, then each request on stream 1; returns every message the device
    sent on stream 1, in order, once it has answered every request."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, validate_inbound_headers=False))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", "/"), (":authority", "x")])
    conn.send_data(1, xpc.encode_message(xpc.ALWAYS_SET, {}))
    conn.send_headers(3, [(":method", "POST"), (":scheme", "http"), (":path", "/"), (":authority", "x")])
    conn.send_data(3, xpc.encode_message(xpc.ALWAYS_SET | xpc.INIT_HANDSHAKE))
    conn.send_data(1, xpc.encode_message(0x201))
    outgoing = memoryview(b"".join(xpc.encode_message(0x101, request) for request in requests))

    def pump():
        nonlocal outgoing
        while outgoing:
            n = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size, len(outgoing))
            if n <= 0:
                break
            conn.send_data(1, bytes(outgoing[:n]))
            outgoing = outgoing[n:]

    pump()
    sock.sendall(conn.data_to_send())
    buffer, messages, answers = bytearray(), [], 0
    while answers < len(requests):
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if event.stream_id == 1:
                    buffer += event.data
        pump()
        sock.sendall(conn.data_to_send())
        while True:
            try:
                message = xpc.take_message(buffer, 1 << 26)
            except xpc.Incomplete:
                break
            messages.append(message)
            answers += message.has_body and message.body != {}
    sock.close()
    return messages


class Endpoint(unittest.TestCase):
    def serve(self, config):
        """Runs the endpoint on its own event loop thread; returns its port."""
        started = threading.Event()
        holder = {}

        async def run():
            server = await remote_xpc.serve("127.0.0.1", 0, rsd.Rsd(config).handle)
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

    def test_set_up_messages_come_before_the_answer(self):
        port = self.serve({"uuid": "U", "services": {"svc": {"Entitlement": "e", "Port": "5"}}})
        messages = h2_client_session(port, [{"MessageType": "Handshake", "UUID": uuid.uuid4()}])
        self.assertEqual([(m.flags, m.body) for m in messages[:2]], [(xpc.ALWAYS_SET, {}), (0x201, None)])
        answer = messages[-1].body
        self.assertEqual(answer["Services"], {"svc": {"Entitlement": "e", "Port": "5"}})
        self.assertEqual(answer["UUID"], "U")
        self.assertIsInstance(answer["MessagingProtocolVersion"], xpc.UInt64)

    def test_large_values_are_echoed_under_flow_control(self):
        port = self.serve({})
        blob = bytes(range(256)) * 8192  # 2 MiB, more than the client's windows
        messages = h2_client_session(port, [{"Blob": blob}])
        self.assertEqual(messages[-1].body, {"Blob": blob})


if __name__ == "__main__":
    unittest.main()
