"""Devices served by several simulator processes: every device answers as itself, whichever process serves it,
and its pair record, sessions and services agree with its lockdown."""
import asyncio
import logging
import os
import plistlib
import resource
import socket
import struct
import time
import unittest
import unittest.mock

from simclient import Mux, ServiceClient, Sim, lockdown, start_service, stored_record
import shares  # noqa: E402
from shares import MAX_HANDED_BYTES, PIECE_BYTES  # noqa: E402

UDIDS = [f"00008110-00000000000F000{i}" for i in range(5)]
SPARE = "00008110-00000000000F0005"  # served by process 2; its pair record is overwritten
LARGE = "00008110-00000000000F0006"  # served by process 1; its pair record is overwritten
REUSED = "00008110-00000000000F0007"  # served by process 2; its pair record is overwritten
UNSERVED = "00008110-00000000000F00FF"  # no device: process 0 keeps its record
SERVED = UDIDS + [SPARE, LARGE, REUSED]
PROCESSES = 3


class SharesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"devices": [{"udid": udid, "name": f"device {i}"} for i, udid in enumerate(SERVED)]},
                      extra_args=("--processes", str(PROCESSES)))
        cls.ids = {d["udid"]: d["device_id"] for d in cls.sim.ready["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_every_device_is_listed_and_answers_as_itself(self):
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        listed = mux.request({"MessageType": "ListDevices"})["DeviceList"]
        self.assertEqual(sorted(d["Properties"]["SerialNumber"] for d in listed), sorted(SERVED))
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

    def test_process_zero_hands_on_the_connections_of_every_device(self):
        for udid in UDIDS:
            client = lockdown(self.sim, self.ids[udid])
            self.addCleanup(client.close)
            self.assertEqual(client.request({"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")
        # Process 0 keeps the request log of what it serves itself: the workers serve every device.
        log = self.sim.ok({"op": "requests"})["requests"]
        self.assertEqual([r for r in log if r["service"] == "lockdown"], [])
        self.assertIn("ListDevices", [r["request"] for r in log if r["service"] == "usbmuxd"])

    def test_a_first_request_sent_in_pieces_reaches_the_process_serving_its_device(self):
        payload = plistlib.dumps({"MessageType": "Connect", "DeviceID": self.ids[UDIDS[1]], "PortNumber": 32498})
        packet = struct.pack("<IIII", 16 + len(payload), 1, 8, 7) + payload
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        for piece in (packet[:5], packet[5:16], packet[16:40], packet[40:]):
            mux.sock.sendall(piece)
            time.sleep(0.05)
        (_, _, tag), reply = mux.recv()
        self.assertEqual((tag, reply["Number"]), (7, 0))
        device = ServiceClient(mux.sock)
        self.assertEqual(device.request({"Request": "GetValue", "Key": "DeviceName"})["Value"], "device 1")

    def test_a_connect_to_device_true_is_a_bad_command_and_reaches_no_device(self):
        self.assertEqual(self.ids[UDIDS[0]], 1)  # a boolean true compares equal to it
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        reply = mux.request({"MessageType": "Connect", "DeviceID": True, "PortNumber": 32498})
        self.assertEqual(reply, {"MessageType": "Result", "Number": 1})

    def test_a_first_request_longer_than_the_front_reads_still_reaches_its_device(self):
        # A pair record larger than what process 0 gathers before it hands a connection on.
        udid = SPARE
        record = plistlib.dumps({"HostID": "large", "Padding": b"\x01" * 100_000})
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        reply = mux.request({"MessageType": "SavePairRecord", "PairRecordID": udid, "PairRecordData": record})
        self.assertEqual(reply["Number"], 0)
        self.assertEqual(stored_record(self.sim, udid)["HostID"], "large")
        self.assertEqual(len(stored_record(self.sim, udid)["Padding"]), 100_000)

    def test_a_first_request_up_to_the_hand_over_limit_reaches_its_device(self):
        # Each is more than one message on the channel to a worker can hold.
        for name, packet_bytes in (("past a channel message", 300_000), ("at the limit", MAX_HANDED_BYTES)):
            with self.subTest(name):
                message = save_request(LARGE, name, packet_bytes)
                self.assertGreater(len(request_packet(message)), packet_bytes - 16)
                mux = self.sim.mux()
                self.addCleanup(mux.close)
                self.assertEqual(mux.request(message)["Number"], 0)
                self.assertEqual(stored_record(self.sim, LARGE)["HostID"], name)
                self.assertEqual(stored_record(self.sim, LARGE), plistlib.loads(message["PairRecordData"]))

    def test_a_first_request_past_the_hand_over_limit_ends_its_connection_and_changes_nothing(self):
        before = stored_record(self.sim, LARGE)
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        message = save_request(LARGE, "too large", MAX_HANDED_BYTES + 16)
        self.assertGreater(len(request_packet(message)), MAX_HANDED_BYTES)
        mux.send(message)
        self.assertEqual(mux.sock.recv(16), b"")
        self.assertEqual(stored_record(self.sim, LARGE), before)
        client = lockdown(self.sim, self.ids[LARGE])  # its worker goes on
        self.addCleanup(client.close)
        self.assertEqual(client.request({"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")

    def test_a_first_request_that_is_no_property_list_ends_its_connection(self):
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        junk = b"not a property list"
        mux.sock.sendall(struct.pack("<IIII", 16 + len(junk), 1, 8, 1) + junk)
        self.assertEqual(mux.sock.recv(16), b"")
        # The multiplexer goes on answering.
        self.assertIn("DeviceList", self.sim.mux().request({"MessageType": "ListDevices"}))

    def reused(self):
        """A connection whose first request went to process 1 (it serves UDIDS[0]), ready for more."""
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        self.assertIn("PairRecordData", mux.request({"MessageType": "ReadPairRecord", "PairRecordID": UDIDS[0]}))
        return mux

    def test_records_saved_on_a_connection_used_again_are_the_ones_every_connection_reads(self):
        mux = self.reused()
        for udid in (REUSED, UNSERVED):  # served by process 2; by no one
            with self.subTest(udid=udid):
                record = plistlib.dumps({"HostID": f"saved on a connection used again for {udid}"})
                self.assertEqual(mux.request({"MessageType": "SavePairRecord", "PairRecordID": udid,
                                              "PairRecordData": record})["Number"], 0)
                self.assertEqual(mux.request({"MessageType": "ReadPairRecord", "PairRecordID": udid}),
                                 {"PairRecordData": record})
                self.assertEqual(plistlib.dumps(stored_record(self.sim, udid)), record)
                deleted = self.sim.mux()
                self.addCleanup(deleted.close)
                self.assertEqual(deleted.request({"MessageType": "DeletePairRecord", "PairRecordID": udid})["Number"],
                                 0)
                self.assertEqual(mux.request({"MessageType": "ReadPairRecord", "PairRecordID": udid}),
                                 {"MessageType": "Result", "Number": 2})

    def test_a_connection_used_again_reaches_each_device_and_the_list_as_a_new_one_does(self):
        udid = UDIDS[3]  # served by process 2
        record = stored_record(self.sim, udid)
        mux = self.reused()
        self.assertEqual(plistlib.loads(mux.request({"MessageType": "ReadPairRecord",
                                                     "PairRecordID": udid})["PairRecordData"]), record)
        self.assertEqual(sorted(d["Properties"]["SerialNumber"]
                                for d in mux.request({"MessageType": "ListDevices"})["DeviceList"]), sorted(SERVED))
        self.assertEqual(mux.connect(self.ids[udid], 62078), 0)
        client = ServiceClient(mux.sock)
        reply = client.request({"Label": "test", "Request": "StartSession", "HostID": record["HostID"],
                                "SystemBUID": record["SystemBUID"]})
        self.assertTrue(reply.get("EnableSessionSSL"), reply)  # the device trusts the record the multiplexer gave

    def test_a_request_larger_than_a_channel_holds_goes_back_and_on_from_a_connection_used_again(self):
        mux = self.reused()
        message = save_request(REUSED, "large, on a connection used again", MAX_HANDED_BYTES)
        self.assertEqual(mux.request(message)["Number"], 0)
        self.assertEqual(stored_record(self.sim, REUSED), plistlib.loads(message["PairRecordData"]))

    def test_clients_that_say_nothing_or_leave_hold_no_one_back(self):
        silent = self.sim.mux()
        self.addCleanup(silent.close)
        silent.sock.sendall(struct.pack("<I", 16)[:3])  # part of a header, then nothing
        gone = self.sim.mux()
        gone.close()
        client = lockdown(self.sim, self.ids[UDIDS[2]])
        self.addCleanup(client.close)
        self.assertEqual(client.request({"Request": "GetValue", "Key": "DeviceName"})["Value"], "device 2")
        mux = self.sim.mux()
        self.addCleanup(mux.close)
        self.assertIn("DeviceList", mux.request({"MessageType": "ListDevices"}))


def request_packet(message):
    payload = plistlib.dumps(message)
    return struct.pack("<IIII", 16 + len(payload), 1, 8, 1) + payload


def save_request(udid, host_id, packet_bytes):
    """The SavePairRecord request with the largest record whose packet is at most `packet_bytes` long."""
    def message(padding):
        record = plistlib.dumps({"HostID": host_id, "Padding": b"\x02" * padding}, fmt=plistlib.FMT_BINARY)
        return {"MessageType": "SavePairRecord", "PairRecordID": udid, "PairRecordData": record}

    low, high = 0, packet_bytes  # the packet at `low` padding fits; at `high` it does not
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if len(request_packet(message(middle))) <= packet_bytes else (low, middle)
    return message(low)


class ChannelTest(unittest.TestCase):
    """Hand-overs on a channel of their own, read by a worker's loop."""

    def setUp(self):
        self.ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.addCleanup(self.ours.close)
        self.share = shares.Share(1, 2, {0: theirs})
        self.addCleanup(theirs.close)

    def served(self, send):
        """What the worker's loop served, as (bytes handed, what the handed socket's peer sent), after `send` wrote
        on the channel and closed it."""
        served = []

        async def serve(sock, handed):
            with sock:
                served.append((handed, await asyncio.get_running_loop().sock_recv(sock, 16)))

        async def run():
            worker = asyncio.ensure_future(shares.serve_handed_over(self.share, serve))
            await asyncio.get_running_loop().run_in_executor(None, send)
            await asyncio.wait_for(worker, 10)

        asyncio.run(run())
        return served

    def connection(self, name):
        """A socket to hand over, whose peer has sent `name`."""
        here, there = socket.socketpair()
        there.sendall(name)
        self.addCleanup(there.close)
        return here

    def test_every_size_up_to_the_limit_arrives_whole_and_in_order(self):
        sizes = [0, 1, PIECE_BYTES - 4, PIECE_BYTES - 3, PIECE_BYTES, 3 * PIECE_BYTES + 5, MAX_HANDED_BYTES]
        handed = [bytes([i]) * size for i, size in enumerate(sizes)]

        def send():
            for i, data in enumerate(handed):
                with self.connection(b"connection %d" % i) as sock:
                    shares.hand_over(self.ours, sock, data)
            self.ours.close()

        self.assertEqual(self.served(send), [(data, b"connection %d" % i) for i, data in enumerate(handed)])

    def test_more_than_the_limit_is_refused_before_anything_is_sent(self):
        def send():
            with self.connection(b"too long") as sock:
                with self.assertRaisesRegex(OSError, "too many to hand over"):
                    shares.hand_over(self.ours, sock, bytes(MAX_HANDED_BYTES + 1))
            self.ours.close()

        self.assertEqual(self.served(send), [])

    def test_a_hand_over_that_comes_wrong_is_dropped_with_its_socket_and_the_next_arrives(self):
        number = struct.Struct("<I").pack
        cases = {
            "cut short": [number(3 * PIECE_BYTES), bytes(PIECE_BYTES)],
            "a piece missing": [number(3 * PIECE_BYTES), bytes(PIECE_BYTES), number(2 * PIECE_BYTES), bytes(9)],
            "longer than it says": [number(5), bytes(6)],
            "a piece too long": [number(PIECE_BYTES + 5), bytes(PIECE_BYTES), number(PIECE_BYTES), bytes(6)],
            "no number": [b"\x01"],
        }
        for name, messages in cases.items():
            with self.subTest(name):
                self.setUp()
                wrong, wrong_peer = socket.socketpair()
                self.addCleanup(wrong_peer.close)

                def send():
                    with wrong:
                        socket.send_fds(self.ours, messages[:2], [wrong.fileno()])
                        for at in range(2, len(messages), 2):
                            self.ours.sendmsg(messages[at:at + 2])
                    self.ours.sendmsg([number(PIECE_BYTES), b"a piece of no hand-over"])
                    with self.connection(b"whole") as sock:
                        shares.hand_over(self.ours, sock, b"next")
                    self.ours.close()

                self.assertEqual(self.served(send), [(b"next", b"whole")])
                wrong_peer.settimeout(10)
                self.assertEqual(wrong_peer.recv(1), b"")  # no one holds the dropped connection


class HandBackTest(unittest.TestCase):
    """Connections a worker hands back to process 0, whose front routes them again."""

    def test_hand_backs_past_what_the_channel_holds_wait_for_room_and_arrive_whole_in_turn(self):
        process_zero, worker = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.addCleanup(process_zero.close)
        self.addCleanup(worker.close)
        worker.setblocking(False)
        share = shares.Share(1, 2, {0: worker})
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        handed = [bytes([1]) * MAX_HANDED_BYTES, bytes([2]) * (3 * PIECE_BYTES + 5), b"\x03"]
        peers = []

        def connection(name):
            here, there = socket.socketpair()
            self.addCleanup(here.close)
            self.addCleanup(there.close)
            there.sendall(name)
            peers.append(there)
            return here

        async def run():
            loop = asyncio.get_running_loop()
            taken = asyncio.Queue()

            async def serve_here(sock, data):
                with sock:
                    taken.put_nowait((data, await loop.sock_recv(sock, 16)))

            sends = [asyncio.ensure_future(share.pass_on(worker, connection(b"connection %d" % i), data))
                     for i, data in enumerate(handed)]
            await asyncio.sleep(0.2)
            waited = not sends[0].done()  # the channel holds less than the first: it waits, and the loop runs on
            front = shares.Front(listener, lambda payload: None, serve_here, {1: process_zero})
            front.start()
            await asyncio.wait_for(asyncio.gather(*sends), 10)
            arrived = [await asyncio.wait_for(taken.get(), 10) for _ in handed]
            front.close()
            return waited, arrived

        waited, arrived = asyncio.run(run())
        self.assertTrue(waited)
        self.assertEqual(arrived, [(data, b"connection %d" % i) for i, data in enumerate(handed)])


class FrontTest(unittest.TestCase):
    def test_out_of_descriptors_the_front_waits_a_moment_and_then_accepts(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        client = socket.create_connection(listener.getsockname())
        self.addCleanup(client.close)
        client.sendall(request_packet({"MessageType": "ListDevices"}))
        failures = []
        handler = logging.Handler()
        handler.emit = failures.append
        logging.getLogger("devsim.shares").addHandler(handler)
        self.addCleanup(logging.getLogger("devsim.shares").removeHandler, handler)
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, limits)

        async def run():
            loop = asyncio.get_running_loop()
            served = loop.create_future()

            async def serve_here(sock, handed):
                sock.close()
                served.set_result(handed)

            front = shares.Front(listener, lambda payload: None, serve_here)
            fillers = []
            # Every descriptor taken, then the front started: the connection waiting cannot be accepted.
            resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 8, limits[1]))
            try:
                while True:
                    fillers.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                pass
            front.start()
            await asyncio.sleep(0.5)
            tries = len(failures)
            for fd in fillers:
                os.close(fd)
            handed = await asyncio.wait_for(served, 10)
            front.close()
            return tries, handed

        tries, handed = asyncio.run(run())
        # A listener left readable is not tried again and again while nothing has changed.
        self.assertGreaterEqual(tries, 1)
        self.assertLessEqual(tries, 10)
        self.assertEqual(handed, request_packet({"MessageType": "ListDevices"}))


class FrontDeadlineTest(unittest.TestCase):
    DEADLINE = 1.0

    def test_a_client_without_a_whole_first_request_is_closed_at_the_deadline_and_a_prompt_one_served(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        deadline = unittest.mock.patch.object(shares, "FIRST_REQUEST_DEADLINE", self.DEADLINE)
        deadline.start()
        self.addCleanup(deadline.stop)
        packet = request_packet({"MessageType": "ListDevices"})

        def client(first_bytes=b""):
            sock = socket.create_connection(listener.getsockname())
            self.addCleanup(sock.close)
            sock.sendall(first_bytes)
            sock.setblocking(False)
            return sock

        async def run():
            loop = asyncio.get_running_loop()
            failures = []
            loop.set_exception_handler(lambda _, context: failures.append(context))
            served = asyncio.Queue()

            async def serve_here(sock, handed):
                sock.close()
                served.put_nowait(handed)

            front = shares.Front(listener, lambda payload: None, serve_here)
            front.start()
            silent, partial = client(), client(packet[:3])
            slow = client(packet[:20])
            await asyncio.sleep(self.DEADLINE / 10)
            slow.sendall(packet[20:])
            first_served = await asyncio.wait_for(served.get(), 10)
            ended = await asyncio.wait_for(asyncio.gather(loop.sock_recv(silent, 1), loop.sock_recv(partial, 1)), 10)
            client(packet)
            second_served = await asyncio.wait_for(served.get(), 10)
            await asyncio.sleep(self.DEADLINE / 2)  # no deadline is left behind for the connections served
            front.close()
            return ended, [first_served, second_served], failures

        ended, served, failures = asyncio.run(run())
        self.assertEqual(ended, [b"", b""])
        self.assertEqual(served, [packet, packet])
        self.assertEqual(failures, [])


class SharesOverTcpTest(unittest.TestCase):
    def test_a_device_served_elsewhere_answers_over_a_tcp_multiplexer(self):
        with Sim({"devices": [{"udid": udid, "name": f"device {i}"} for i, udid in enumerate(UDIDS[:2])]},
                 tcp=True, extra_args=("--processes", "2")) as sim:
            ids = {d["udid"]: d["device_id"] for d in sim.ready["devices"]}
            client = lockdown(sim, ids[UDIDS[1]])
            self.addCleanup(client.close)
            self.assertEqual(client.request({"Request": "GetValue", "Key": "DeviceName"})["Value"], "device 1")
            self.assertIn("DeviceList", Mux(sim.address).request({"MessageType": "ListDevices"}))


if __name__ == "__main__":
    unittest.main()
