"""Byte streams the simulated services run on: a plain asyncio socket, or TLS layered over one.

TLS runs through pyOpenSSL memory BIOs because the device side must request the host's client
certificate and then compare it with its pairing itself; the standard library only offers chain
verification, which refuses the certificates hosts make for pairing (CA key usage only).
"""
import asyncio

from OpenSSL import SSL, crypto

import shares
from buffer_pool import BufferPool

CHUNK = 65536
# What a socket may hold unread before asyncio stops reading it, and the most one read takes: large enough that a
# bulk transfer (an image upload) moves in few reads.
SOCKET_BUFFER = 1 << 20
_read_buffers = BufferPool(SOCKET_BUFFER)


class _DivertedReads(asyncio.BufferedProtocol):
    """Stands in for a socket's StreamReaderProtocol while bulk bytes pass: each read lands in one buffer made once
    and goes to `consume` as a view that is valid during the call only, with no copy on the way; while a future
    `consume` returned is pending, the socket is not read. Reads stop at `left` bytes (None: at the end of the
    stream), so the bytes after them stay for the StreamReader. Whatever else the transport reports (its writes
    pausing, the connection ending) still reaches the StreamReaderProtocol, which the stream's writer depends on."""

    def __init__(self, transport, consume, left):
        self._transport = transport
        self._inner = transport.get_protocol()
        self._consume = consume
        self._left = left
        self._buffer = memoryview(_read_buffers.take())
        self._paused = False
        self.waited = None  # what the last piece's `consume` asked to wait for
        self.done = asyncio.get_running_loop().create_future()
        transport.set_protocol(self)
        if not transport.is_reading():
            transport.resume_reading()  # the StreamReader had paused it while its buffer was full

    def get_buffer(self, sizehint):
        return self._buffer if self._left is None else self._buffer[:min(self._left, len(self._buffer))]

    def buffer_updated(self, nbytes):
        if self._left is not None:
            self._left -= nbytes
        try:
            self.waited = self._consume(self._buffer[:nbytes])
        except Exception as exc:
            self._finish(exc)
            return
        if self._left == 0:
            self._finish(None)
        elif self.waited is not None and not self.waited.done():
            self._transport.pause_reading()
            self._paused = True
            self.waited.add_done_callback(self._resume)

    def _resume(self, _):
        if self._paused and self._transport.get_protocol() is self:
            self._paused = False
            self._transport.resume_reading()

    def eof_received(self):
        self._finish(None)
        return self._inner.eof_received()

    def connection_lost(self, exc):
        self._finish(None)
        self._inner.connection_lost(exc)

    def pause_writing(self):
        self._inner.pause_writing()

    def resume_writing(self):
        self._inner.resume_writing()

    def stop(self):
        """Gives the reads back to the StreamReaderProtocol, and the buffer back to the pool."""
        if self._transport.get_protocol() is self:
            self._transport.set_protocol(self._inner)
            if self._paused:
                self._paused = False
                self._transport.resume_reading()
        if self._buffer is not None:
            buffer = self._buffer.obj
            self._buffer.release()
            self._buffer = None
            _read_buffers.give(buffer)

    def _finish(self, exc):
        self.stop()
        if self.done.done():
            return
        if exc is not None:
            self.done.set_exception(exc)
        else:
            self.done.set_result(self._left)


class SocketTransport:
    def __init__(self, reader, writer):
        self._reader = reader
        self._writer = writer

    async def pass_on(self, n, consume):
        """Hands the next n bytes (None: all until the stream ends) to `consume` straight from the socket; returns
        how many of the n did not come (None when n was None)."""
        buffered = self._reader._buffer  # what the StreamReader already holds comes first
        while buffered and n != 0:  # it may read on while the consumer waits
            take = len(buffered) if n is None else min(n, len(buffered))
            with memoryview(buffered) as view:
                waited = consume(view[:take])
            del buffered[:take]
            if waited is not None:
                await waited
            n = None if n is None else n - take
        if n == 0 or self._reader.at_eof() or self._writer.transport.is_closing():
            return n
        diverted = _DivertedReads(self._writer.transport, consume, n)
        try:
            left = await diverted.done
            if diverted.waited is not None:
                await diverted.waited
            return left
        finally:
            diverted.stop()

    async def hand_over(self, share, channel, handed):
        """Passes the connection to another process with `handed`, the bytes read from it so far, and with what
        the StreamReader holds unread behind them."""
        self._writer.transport.pause_reading()  # what comes next is the other process's to read
        await share.pass_on(channel, self._writer.get_extra_info("socket"), handed + bytes(self._reader._buffer))

    async def recv(self):
        try:
            return await self._reader.read(SOCKET_BUFFER)
        except (ConnectionError, OSError):
            return b""

    async def send(self, data):
        self._writer.write(data)
        await self._writer.drain()

    def close(self):
        self._writer.close()

    def peer(self):
        return self._writer.get_extra_info("peername")


TLS_RECORD_TYPES = range(20, 24)
CLOSE_NOTIFY_WAIT = 2.0


class TlsTransport:
    """TLS over another transport. Records are handed to OpenSSL whole, so that after the peer's
    close_notify the bytes that follow are still ours to read as plain text."""

    def __init__(self, inner, connection):
        self._inner = inner
        self._conn = connection
        self._raw = bytearray()

    def _feed_records(self, limit=None):
        fed = 0
        while len(self._raw) >= 5 and (limit is None or fed < limit):
            size = 5 + int.from_bytes(self._raw[3:5], "big")
            if len(self._raw) < size:
                break
            self._conn.bio_write(bytes(self._raw[:size]))
            del self._raw[:size]
            fed += 1
        return fed

    async def _flush(self):
        out = bytearray()
        while True:
            try:
                out += self._conn.bio_read(CHUNK)
            except SSL.WantReadError:
                break
        if out:
            await self._inner.send(bytes(out))

    async def _pull(self):
        data = await self._inner.recv()
        if not data:
            return False
        self._raw += data
        self._feed_records()
        return True

    async def handshake(self, initial):
        self._raw += initial
        self._feed_records()
        while True:
            try:
                self._conn.do_handshake()
                break
            except SSL.WantReadError:
                await self._flush()
                if not await self._pull():
                    raise ConnectionError("peer closed during TLS handshake")
        await self._flush()

    async def recv(self):
        while True:
            try:
                data = self._conn.recv(CHUNK)
                await self._flush()
                return data
            except SSL.WantReadError:
                await self._flush()
                if not await self._pull():
                    return b""
            except SSL.ZeroReturnError:
                return b""
            except SSL.Error:
                return b""

    async def send(self, data):
        view = memoryview(data)
        while view:
            written = self._conn.send(view[:CHUNK].tobytes())
            view = view[written:]
            await self._flush()

    async def shutdown(self):
        """Ends TLS with close_notify, waits briefly for the peer's, and hands back the plain transport
        underneath with the bytes that already arrived after it."""
        try:
            self._conn.shutdown()
        except SSL.Error:
            pass
        await self._flush()
        while True:
            if self._raw and self._raw[0] not in TLS_RECORD_TYPES:
                break  # the peer went on in plain text without a close_notify
            if self._feed_records(limit=1):
                try:
                    self._conn.recv(CHUNK)
                except SSL.WantReadError:
                    continue
                except (SSL.ZeroReturnError, SSL.Error):
                    break
                continue
            try:
                data = await asyncio.wait_for(self._inner.recv(), CLOSE_NOTIFY_WAIT)
            except asyncio.TimeoutError:
                break
            if not data:
                break
            self._raw += data
        return self._inner, bytes(self._raw)

    def close(self):
        self._inner.close()

    def peer_certificate_der(self):
        cert = self._conn.get_peer_certificate()
        if cert is None:
            return None
        return crypto.dump_certificate(crypto.FILETYPE_ASN1, cert)

    def peer(self):
        return self._inner.peer()


class Stream:
    """Buffered reads over a transport; what a service handler talks to."""

    def __init__(self, transport, buffered=b""):
        """`buffered`: bytes of this stream that were read already (by the process that handed it over)."""
        self.transport = transport
        self._buf = bytearray(buffered)
        self.closed = False

    async def _fill(self):
        data = await self.transport.recv()
        if not data:
            return False
        self._buf += data
        return True

    async def read_exactly_or_eof(self, n):
        """n bytes, or None when the stream ends before the first byte; a partial read is an error."""
        while len(self._buf) < n:
            if not await self._fill():
                if not self._buf:
                    return None
                raise ConnectionError("early end of stream")
        with memoryview(self._buf) as view:
            out = bytes(view[:n])
        del self._buf[:n]
        return out

    async def read_exactly(self, n):
        data = await self.read_exactly_or_eof(n)
        if data is None:
            if n == 0:
                return b""
            raise ConnectionError("early end of stream")
        return data

    async def pass_on(self, n, consume):
        """Hands the next n bytes (None: every byte until the stream ends) to `consume` in the pieces they arrive
        in, without gathering them (an upload is hashed as it comes, a tunnel's packets go on as they come). A piece
        is a view that is valid during the call only; `consume` may return a future, and the next piece comes once
        it is done. The stream ending before n bytes is a ConnectionError."""
        if self._buf:
            take = len(self._buf) if n is None else min(n, len(self._buf))
            with memoryview(self._buf) as view:
                waited = consume(view[:take])
            del self._buf[:take]
            if waited is not None:
                await waited
            n = None if n is None else n - take
        if n == 0:
            return
        if isinstance(self.transport, SocketTransport):
            left = await self.transport.pass_on(n, consume)
        else:
            left = await self._pass_on_reads(n, consume)
        if left:
            raise ConnectionError("early end of stream")

    async def _pass_on_reads(self, n, consume):
        while n is None or n:
            data = await self.transport.recv()
            if not data:
                return n
            with memoryview(data) as view:
                take = len(view) if n is None else min(n, len(view))
                waited = consume(view[:take])
                self._buf += view[take:]
            if waited is not None:
                await waited
            n = None if n is None else n - take
        return 0

    async def read_some(self):
        if self._buf:
            out = bytes(self._buf)
            self._buf.clear()
            return out
        data = await self.transport.recv()
        return data

    async def write(self, data):
        await self.transport.send(data)

    async def hand_over(self, share, channel, handed):
        """Passes this stream (a socket's) to another process with `handed`, the bytes of it read so far, and
        closes it here."""
        await self.transport.hand_over(share, channel, handed + bytes(self._buf))
        self.close()

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.transport.close()
            except Exception:
                pass

    async def start_tls_server(self, cert_der, key_pem):
        """Switches this stream to TLS as the server; returns the peer's certificate (DER) or None."""
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.set_min_proto_version(SSL.TLS1_VERSION)
        ctx.use_certificate(crypto.load_certificate(crypto.FILETYPE_ASN1, cert_der))
        ctx.use_privatekey(crypto.load_privatekey(crypto.FILETYPE_PEM, key_pem))
        # Accept any certificate during the handshake; the caller compares it with the pairing.
        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *args: True)
        conn = SSL.Connection(ctx, None)
        conn.set_accept_state()
        tls = TlsTransport(self.transport, conn)
        initial = bytes(self._buf)
        self._buf.clear()
        await tls.handshake(initial)
        self.transport = tls
        return tls.peer_certificate_der()

    async def stop_tls(self):
        if isinstance(self.transport, TlsTransport):
            self.transport, leftover = await self.transport.shutdown()
            self._buf[:0] = leftover
