"""Replies and the request loop of lockdown-style connections: property lists, each after a 32-bit
big-endian length, and each reply spoiled by an injected fault where one applies to it.

A handler answers one request through `handle(kind, message) -> (reply, after)` (or an awaitable of that).
`after` is None or an async callable `after(stream, send)` run once the reply is out, for what follows it
on the byte stream (raw image bytes, a change of protocol); `send(kind, reply)` writes one more reply and
says whether the connection goes on. `after` returns False to end the loop.
"""
import inspect
import logging
import struct

import faults
from framing import encode_plist, read_service_message, service_frame

log = logging.getLogger("devsim.exchange")


async def send_reply(device, stream, kind, message, reply):
    """Frames and writes one reply to `message`, applying an injected fault for this kind of request.

    Returns (whether the connection goes on, whether the real reply went out)."""
    fault = device.sim.faults.take(kind, device.udid, message)
    payload = encode_plist(faults.rewrite_reply(fault, reply), binary=device.binary_replies)

    def oversized(length):
        return struct.pack(">I", 0xFFFFFFFF if length is None else int(length) & 0xFFFFFFFF)

    alive = await faults.deliver(stream, fault, service_frame, oversized, payload)
    return alive, not faults.spoils(fault)


async def request_loop(device, stream, service, key, handle):
    """Answers requests until the stream ends; `key` names the field that says what a request asks for,
    `service` is what the requests are recorded under."""
    while True:
        message = await read_service_message(stream)
        if message is None:
            return
        kind = message.get(key)
        kind = kind if isinstance(kind, str) else ""
        device.sim.record_request(service, device.udid, kind, message)
        log.debug("%s %s: %s", service, device.udid, kind)
        answer = handle(kind, message)
        reply, after = await answer if inspect.isawaitable(answer) else answer
        alive, replied = await send_reply(device, stream, kind, message, reply)
        if not alive:
            return
        if after is None or not replied:
            continue

        async def send(next_kind, next_reply, message=message):
            return (await send_reply(device, stream, next_kind, message, next_reply))[0]

        if not await after(stream, send):
            return


class CommandService:
    """A service whose requests name a "Command", served on one connection of one device.

    Subclasses set `name` (what their requests are recorded under) and `commands` (command -> method
    taking the request and returning (reply, after))."""
    name = None
    commands = {}

    def __init__(self, device):
        self.device = device

    def handle(self, command, message):
        method = self.commands.get(command)
        if method is None:
            return {"Error": "UnknownCommand"}, None
        return method(self, message)

    async def serve(self, stream):
        await request_loop(self.device, stream, self.name, "Command", self.handle)
