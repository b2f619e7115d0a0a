"""Bulk bytes handed on as they come: a consumer that asks to wait gets no more bytes until its wait ends, whichever
way the bytes arrive, and the bytes after the count stay for the next read."""
import asyncio
import socket
import unittest

import simclient  # noqa: F401  (puts the simulator's modules on the path)
from streams import SocketTransport, Stream  # noqa: E402

FIRST = b"f" * 1000
SECOND = b"s" * 300000
REST = b"next request"


class ListTransport:
    """A transport whose reads come from a list."""

    def __init__(self, incoming):
        self.incoming = list(incoming)

    async def recv(self):
        return self.incoming.pop(0) if self.incoming else b""

    def close(self):
        pass


async def until(condition):
    for _ in range(1000):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("waited 10 s")


async def hold_after_first_piece(make_stream, first_before_start):
    """Passes on FIRST + SECOND while the consumer holds the first piece back; returns (pieces seen while held,
    every piece, what the stream reads next). `make_stream` gives the stream, a coroutine function that sends bytes
    to it, and the peer to close at the end; FIRST is sent before the pass begins, or once it waits for bytes."""
    hold = asyncio.get_running_loop().create_future()
    pieces = []

    def consume(view):
        pieces.append(bytes(view))
        return hold if len(pieces) == 1 else None

    stream, send, peer = await make_stream()
    if first_before_start:
        await send(FIRST)
        await asyncio.sleep(0.05)  # read by the stream before the pass begins
    passing = asyncio.ensure_future(stream.pass_on(len(FIRST) + len(SECOND), consume))
    if not first_before_start:
        await asyncio.sleep(0.05)
        await send(FIRST)
    await until(lambda: pieces)
    sending = asyncio.ensure_future(send(SECOND + REST))  # more than the socket holds while it is not read
    await asyncio.sleep(0.1)
    seen_while_held = len(pieces)
    hold.set_result(None)
    await asyncio.wait_for(passing, 10)
    await sending
    after = await stream.read_exactly(len(REST))
    stream.close()
    peer.close()
    return seen_while_held, pieces, after


async def socket_stream():
    ours, theirs = socket.socketpair()
    theirs.setblocking(False)
    reader, writer = await asyncio.open_connection(sock=ours)

    async def send(data):
        await asyncio.get_running_loop().sock_sendall(theirs, data)
    return Stream(SocketTransport(reader, writer)), send, theirs


async def list_stream():
    transport = ListTransport([FIRST, SECOND + REST])

    async def send(data):
        pass  # the list holds every read
    return Stream(transport), send, transport


class PassOnTest(unittest.TestCase):
    def test_a_consumer_that_waits_gets_nothing_more_until_its_wait_ends(self):
        for name, make, first_before_start in [("read by the stream first", socket_stream, True),
                                               ("read straight from the socket", socket_stream, False),
                                               ("another transport", list_stream, False)]:
            with self.subTest(name):
                seen_while_held, pieces, after = asyncio.run(hold_after_first_piece(make, first_before_start))
                self.assertEqual(seen_while_held, 1)
                self.assertEqual(pieces[0], FIRST)
                self.assertEqual(b"".join(pieces), FIRST + SECOND)
                self.assertEqual(after, REST)


if __name__ == "__main__":
    unittest.main()
