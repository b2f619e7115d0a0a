"""The device side of RemoteXPC: cleartext HTTP/2 (python3-h2) carrying XPC messages.

The host opens root stream 1 and reply stream 3 and sends its set-up messages; like a device, we answer
them with our own set-up messages (an empty dictionary, flag-only messages) before any real reply. Every
message with a non-empty body on stream 1 goes to the handler, whose answer (if not None) goes back on
stream 1. A handler that is an async generator answers with each value it yields, sent as it comes, and the
next message waits until it has finished (as a device that waits for its user before it answers).
"""
import asyncio
import inspect
import logging

import h2.config
import h2.connection
import h2.events
import h2.exceptions

import xpc

log = logging.getLogger("devsim.remote_xpc")

ROOT_STREAM = 1
REPLY_STREAM = 3
MAX_BODY = 64 * 1024 * 1024
REPLY_FLAGS = xpc.ALWAYS_SET | xpc.DATA_FLAG | xpc.REPLY


class HangUp(Exception):
    """Raised by a handler that cannot go on with what the host sent: the connection is closed."""


class Endpoint:
    """One connection. `handler(body)` returns the value to answer with, or None.

    With `greeting`, a callable giving a body, the device speaks first: that body goes out on the root stream once
    the host's set-up there is complete (its flag-only message). With `close_after_setup` the device drops the
    connection at that point instead."""

    def __init__(self, reader, writer, handler, greeting=None, close_after_setup=False):
        self.reader = reader
        self.writer = writer
        self.handler = handler
        self.greeting = greeting
        self.close_after_setup = close_after_setup
        self.set_up = False
        config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False,
                                           validate_outbound_headers=False, normalize_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.buffers = {}
        self.inbox = []  # (stream, message) received and not yet handled
        self.answered_headers = set()
        self.outgoing = []  # (stream, bytes) waiting for flow-control window

    async def run(self):
        self.conn.initiate_connection()
        try:
            await self._flush()
            while True:
                data = await self.reader.read(65536)
                if not data:
                    return
                for event in self.conn.receive_data(data):
                    if isinstance(event, h2.events.DataReceived):
                        self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                        self._take(event.stream_id, event.data)
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return
                while self.inbox:
                    await self._on_message(*self.inbox.pop(0))
                self._pump()
                await self._flush()
                if self.set_up and self.close_after_setup:
                    return
        except (h2.exceptions.ProtocolError, xpc.XpcError) as exc:
            log.warning("RemoteXPC connection failed: %s", exc)
        except HangUp as exc:
            log.info("RemoteXPC connection dropped by its service: %s", exc)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.writer.close()

    def _take(self, stream, data):
        buffer = self.buffers.setdefault(stream, bytearray())
        buffer += data
        while True:
            try:
                message = xpc.take_message(buffer, MAX_BODY)
            except xpc.Incomplete:
                return
            self.inbox.append((stream, message))

    async def _on_message(self, stream, message):
        if stream not in self.answered_headers:
            self.answered_headers.add(stream)
            self.conn.send_headers(stream, [(":status", "200")])
        if message.flags & xpc.INIT_HANDSHAKE:
            self._send(stream, xpc.encode_message(xpc.ALWAYS_SET | xpc.INIT_HANDSHAKE))
            return
        if stream != ROOT_STREAM:
            return
        if not message.has_body:
            self._send(stream, xpc.encode_message(message.flags))
            if not self.set_up:
                self.set_up = True
                if self.greeting is not None and not self.close_after_setup:
                    self._send(stream, xpc.encode_message(xpc.ALWAYS_SET | xpc.DATA_FLAG, self.greeting()))
            return
        if message.body == {}:
            self._send(stream, xpc.encode_message(xpc.ALWAYS_SET, {}))
            return
        answer = self.handler(message.body)
        if inspect.isasyncgen(answer):
            async for value in answer:
                self._send(stream, xpc.encode_message(REPLY_FLAGS, value))
                await self._flush()
        elif answer is not None:
            self._send(stream, xpc.encode_message(REPLY_FLAGS, answer))

    def _send(self, stream, data):
        self.outgoing.append((stream, memoryview(data)))
        self._pump()

    def _pump(self):
        """Sends what the host's windows allow, in order; the rest waits for its window updates."""
        while self.outgoing:
            stream, data = self.outgoing[0]
            window = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if window <= 0:
                return
            self.conn.send_data(stream, bytes(data[:window]))
            if len(data) <= window:
                self.outgoing.pop(0)
            else:
                self.outgoing[0] = (stream, data[window:])

    async def _flush(self):
        out = self.conn.data_to_send()
        if out:
            self.writer.write(out)
            await self.writer.drain()

