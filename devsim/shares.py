"""Devices served by several processes (`--processes N`), for benchmarks with many devices: one Python process
answers one request at a time, so fifty devices asked at once would wait for each other there and not on the host.

Every process loads the same configuration, so each knows every device and lists them alike. Process 0 is the
multiplexer: its front reads the first request of each connection with plain socket calls and hands a connection for
a device to the process that serves it, socket and all (SCM_RIGHTS), with the bytes it has read; the rest (the device
list, notices, the BUID, the records of devices no worker serves) it serves itself. Routing every connection costs
process 0 about what serving a share of the devices costs a worker, so the workers serve them all: device i (in the
configuration's order) by worker 1 + i mod (N - 1). Each device's pair record and trust live in its worker alone: a
worker answers the request it was handed, and hands a later request on that connection back to process 0 unless it is
for one of its own devices, so no copy of a record is ever read or changed. The processes are forked before any event
loop runs; a worker stops when process 0's end of its channel closes, so none outlives it.
"""
import array
import asyncio
import errno
import logging
import os
import socket
import struct

from framing import MUX_HEADER

log = logging.getLogger("devsim.shares")

# The most a hand-over carries besides the socket: the request read, and whatever followed it.
MAX_HANDED_BYTES = 1 << 20
# The most of a first request the front gathers; a longer one is read by the multiplexer of process 0, which hands
# it on as it does any later request.
FRONT_READ = 1 << 16
# The most of them one message on a channel carries: well within any channel's send buffer.
PIECE_BYTES = 1 << 16
_PIECE_NUMBER = struct.Struct("<I")
# Seconds the front waits before it accepts again when it ran out of descriptors or memory.
ACCEPT_RETRY = 0.1
# Seconds a connection has from being accepted to its first request being read, before the front closes it. A client
# writes its request as soon as it is connected, so only one that stalled or was never a client waits this long: twice
# the 15 s without a byte after which the host gives up on an exchange itself, so no client still waiting is cut off,
# even on a loaded machine, while one that says nothing gives its descriptor back.
FIRST_REQUEST_DEADLINE = 30.0
_OUT_OF_RESOURCES = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)


class Share:
    def __init__(self, index, count, channels, pids=()):
        self.index = index
        self.count = count
        self.channels = channels  # process 0: the channel to process k at k; a worker: its channel at 0
        self.pids = list(pids)  # process 0: every process's id, its own first
        self._owners = {}
        self.sending = asyncio.Lock()  # a worker's hand-backs, one at a time: their pieces must follow each other

    def assign(self, udids):
        self._owners = {udid: 1 + i % (self.count - 1) for i, udid in enumerate(udids)}

    def channel_for(self, udid):
        """The channel a request for this device (None: for none of them) leaves on, or None to answer it here.
        Process 0 sends it to the worker that serves the device; a worker sends all but its own back to process 0."""
        owner = self._owners.get(udid, 0)
        if owner == self.index:
            return None
        return self.channels[owner] if self.index == 0 else self.channels[0]

    async def pass_on(self, channel, sock, handed):
        """Hands the connection on `sock`, with the bytes read from it, to the process at the other end of
        `channel`."""
        if self.index == 0:
            hand_over(channel, sock, handed)  # as the front does
        else:
            await _hand_back(self, sock, handed)


def fork(count):
    """Forks the workers; returns this process's Share."""
    channels = {}
    pids = [os.getpid()]
    for index in range(1, count):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        pid = os.fork()
        if pid == 0:
            for channel in channels.values():
                channel.close()
            ours.close()
            return Share(index, count, {0: theirs})
        theirs.close()
        channels[index] = ours
        pids.append(pid)
    return Share(0, count, channels, pids)


def _hand_over_messages(sock, handed):
    """The messages that pass the connection on `sock` and the bytes already read from it to another process, as
    (buffers, ancillary data). One message on a channel holds at most what its send buffer does (about 208 KiB by
    default), so the bytes go in pieces, each behind a number: the first piece goes with the socket and its number
    is how many bytes come in all; the rest follow it on the same channel, whose one reader takes them in order,
    each numbered with where it starts."""
    if len(handed) > MAX_HANDED_BYTES:
        raise OSError(f"{len(handed)} bytes are too many to hand over with a connection (at most {MAX_HANDED_BYTES})")
    view = memoryview(handed)
    rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [sock.fileno()]))]
    messages = [([_PIECE_NUMBER.pack(len(view)), view[:PIECE_BYTES]], rights)]
    for start in range(PIECE_BYTES, len(view), PIECE_BYTES):
        messages.append(([_PIECE_NUMBER.pack(start), view[start:start + PIECE_BYTES]], []))
    return messages


def hand_over(channel, sock, handed):
    """Passes a connection on over a channel whose sends block (process 0's)."""
    for buffers, ancillary in _hand_over_messages(sock, handed):
        channel.sendmsg(buffers, ancillary)


async def _hand_back(share, sock, handed):
    """Passes a connection from a worker back to process 0. The worker's channel does not block its loop: a piece
    with no room waits for it there, so that a worker never stops reading while process 0 waits to send to it."""
    loop = asyncio.get_running_loop()
    channel = share.channels[0]
    messages = _hand_over_messages(sock, handed)
    async with share.sending:
        for buffers, ancillary in messages:
            while True:
                try:
                    channel.sendmsg(buffers, ancillary)
                    break
                except BlockingIOError:
                    room = loop.create_future()
                    loop.add_writer(channel.fileno(), lambda: room.done() or room.set_result(None))
                    try:
                        await room
                    finally:
                        loop.remove_writer(channel.fileno())


class _Arrivals:
    """Gathers the hand-overs that come in on a channel into one buffer made once: each hand-over copies out only
    what it brought."""

    def __init__(self, label):
        self._label = label  # the receiving end, as logs name it
        # Room for a whole piece behind the bytes gathered, so that even a hand-over's first piece arriving while
        # another's are awaited is read whole.
        self._buffer = memoryview(bytearray(MAX_HANDED_BYTES + PIECE_BYTES))
        self._number = bytearray(_PIECE_NUMBER.size)
        self._fd = None  # the socket of the hand-over whose pieces are still coming
        self._total = 0
        self._got = 0

    def receive(self, channel):
        """Reads one message: (the bytes handed, the connection's fd) when a hand-over is whole, None while its
        pieces are coming, or False at the channel's end. BlockingIOError when nothing is there."""
        fds = array.array("i")
        parts = [self._number, self._buffer[self._got:self._got + PIECE_BYTES]]
        # Process 0's channels block for its sends; it reads them in its loop all the same.
        size, ancillary, flags, _ = channel.recvmsg_into(parts, socket.CMSG_SPACE(fds.itemsize), socket.MSG_DONTWAIT)
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
        for extra in fds[1:]:
            os.close(extra)
        if size == 0 and not fds:
            self._drop("the channel ended")
            return False
        size -= _PIECE_NUMBER.size
        if fds:
            start = self._got  # where the piece landed
            self._drop("another began")
            self._fd = fds[0]
            if start and size > 0:
                self._buffer[:size] = bytes(self._buffer[start:start + size])
        elif self._fd is None:
            log.info("%s: a piece of no hand-over came and was dropped", self._label)
            return None
        if size < 0 or flags & (socket.MSG_TRUNC | socket.MSG_CTRUNC):
            self._drop("a piece of it came malformed")
            return None
        number = _PIECE_NUMBER.unpack(self._number)[0]
        if fds:
            self._total = number
        elif number != self._got:
            self._drop("a piece of it went missing")
            return None
        self._got += size
        if not self._got <= self._total <= MAX_HANDED_BYTES:
            self._drop("it came longer than it said")
            return None
        if self._got < self._total:
            return None
        fd, self._fd, self._got = self._fd, None, 0
        return bytes(self._buffer[:self._total]), fd

    def _drop(self, why):
        """Forgets a hand-over whose pieces stopped coming, or that came wrong."""
        if self._fd is not None:
            log.info("%s: a connection handed over was dropped: %s", self._label, why)
            os.close(self._fd)
        self._fd, self._got = None, 0


def _take_hand_overs(loop, channel, label, take, ended):
    """Reads the hand-overs that come in on `channel` in the loop: take(sock, bytes read from it) for each, and
    ended() once the channel ends."""
    arrivals = _Arrivals(label)

    def readable():
        while True:  # every message queued, in one wake-up
            try:
                arrived = arrivals.receive(channel)
            except BlockingIOError:
                return
            except OSError as exc:
                log.info("%s: the channel failed: %s", label, exc)
                arrived = False
            if arrived is None:
                continue
            if arrived is False:
                loop.remove_reader(channel.fileno())
                ended()
                return
            handed, fd = arrived
            sock = socket.socket(fileno=fd)
            sock.setblocking(False)
            take(sock, handed)

    loop.add_reader(channel.fileno(), readable)


async def serve_handed_over(share, serve):
    """Runs serve(sock, bytes read from it) for each connection handed to this worker, until process 0 ends."""
    loop = asyncio.get_running_loop()
    channel = share.channels[0]
    channel.setblocking(False)
    ended = loop.create_future()
    serving = set()  # the event loop holds its tasks weakly

    def take(sock, handed):
        task = asyncio.ensure_future(serve(sock, handed))
        serving.add(task)
        task.add_done_callback(serving.discard)

    _take_hand_overs(loop, channel, f"worker {share.index}", take,
                     lambda: ended.done() or ended.set_result(None))
    try:
        await ended
    finally:
        for task in serving:
            task.cancel()
        await asyncio.gather(*serving, return_exceptions=True)


class Front:
    """Process 0's listener. Setting up a stream for every connection, only to hand most of them on, would cost
    process 0 more than all its own devices: so the first request is read here with plain calls, and only a
    connection that stays here gets a stream. What the front cannot route (a request that is cut short, too long
    or not a property list, a stream that ends) stays here too, where the multiplexer answers it as always.

    Connections that workers hand back (`workers`: the channel to each, by its index) are routed as if they had
    just come with the request they carry first.

    `route(payload)`: the channel to the process that serves the device the request is for, or None to keep it;
    `serve_here(sock, handed)`: serves a connection kept, with the bytes read from it."""

    def __init__(self, listener, route, serve_here, workers=None):
        self._listener = listener
        self._route = route
        self._serve_here = serve_here
        self._workers = dict(workers or {})  # the channels still read, by the worker's index
        self._loop = None
        self._retry = None  # the accepting that starts again after a failure for want of resources
        self._reading = {}  # fd -> the socket, what it sent so far, and the timer that closes it if it stalls
        self._serving = set()  # the event loop holds its tasks weakly

    def start(self):
        self._loop = asyncio.get_running_loop()
        self._listener.setblocking(False)
        self._listen()
        for index, channel in self._workers.items():
            _take_hand_overs(self._loop, channel, f"process 0, from worker {index}", self._taken_back,
                             lambda index=index: self._workers.pop(index, None))

    def _taken_back(self, sock, handed):
        size = _packet_size(handed)
        self._pass_on(sock, handed, size is not None and len(handed) >= size)

    def _listen(self):
        self._retry = None
        self._loop.add_reader(self._listener.fileno(), self._accept)

    def close(self):
        if self._retry is not None:
            self._retry.cancel()
        self._loop.remove_reader(self._listener.fileno())
        for channel in self._workers.values():
            self._loop.remove_reader(channel.fileno())
        self._workers.clear()
        for fd in list(self._reading):
            self._stop_reading(fd).close()

    def _accept(self):
        while True:  # every connection queued, in one wake-up
            try:
                sock, _ = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                log.warning("the multiplexer could not accept a connection: %s", exc)
                if exc.errno in _OUT_OF_RESOURCES:
                    # The listener stays readable: tried again at once, it would fail again and again until a
                    # descriptor or some memory comes free.
                    self._loop.remove_reader(self._listener.fileno())
                    self._retry = self._loop.call_later(ACCEPT_RETRY, self._listen)
                return
            sock.setblocking(False)
            got = bytearray()
            # A client writes its request as soon as it is connected, so it is often here already.
            read = self._read(sock, got)
            if read is None:
                fd = sock.fileno()
                self._reading[fd] = (sock, got, self._loop.call_later(FIRST_REQUEST_DEADLINE, self._give_up, fd))
                self._loop.add_reader(fd, self._readable, fd)
            else:
                self._pass_on(sock, got, read)

    def _readable(self, fd):
        sock, got, _ = self._reading[fd]
        read = self._read(sock, got)
        if read is not None:
            self._stop_reading(fd)
            self._pass_on(sock, got, read)

    def _give_up(self, fd):
        sock, got, _ = self._reading[fd]
        log.info("a connection that sent %d bytes and no whole request in %g s was closed", len(got),
                 FIRST_REQUEST_DEADLINE)
        self._stop_reading(fd).close()

    def _stop_reading(self, fd):
        """Forgets a connection whose first request is no longer awaited; returns its socket."""
        sock, _, deadline = self._reading.pop(fd)
        deadline.cancel()
        self._loop.remove_reader(fd)
        return sock

    @staticmethod
    def _read(sock, got):
        """Adds what is there of the first request to `got`. None while more is to come; else whether the request
        is whole (False: it cannot be routed here)."""
        try:
            data = sock.recv(FRONT_READ - len(got))
        except (BlockingIOError, InterruptedError):
            return None
        except OSError:
            data = b""
        got += data
        size = _packet_size(got)
        if data and len(got) < FRONT_READ and (size is None or len(got) < size):
            return None
        return bool(data) and size is not None and len(got) >= size

    def _pass_on(self, sock, got, whole):
        channel = self._route(bytes(got[MUX_HEADER.size:_packet_size(got)])) if whole else None
        if channel is None:
            task = asyncio.ensure_future(self._serve_here(sock, bytes(got)))
            self._serving.add(task)
            task.add_done_callback(self._serving.discard)
            return
        try:
            hand_over(channel, sock, bytes(got))
        except OSError as exc:
            log.warning("could not hand a connection to the process serving its device: %s", exc)
        sock.close()


def _packet_size(got):
    """The whole length of the multiplexer packet `got` starts with, once its header is in; None before."""
    if len(got) < MUX_HEADER.size:
        return None
    return MUX_HEADER.unpack_from(got)[0]
