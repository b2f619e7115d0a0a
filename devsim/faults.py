"""Injected faults: how a reply to one kind of request goes wrong.

A fault is a JSON object:
  {"request": "<kind>", "udid": "<only this device>", "match": {<fields the request must carry>},
   "times": <how many replies it spoils; absent = until cleared>, "delay": <seconds before replying>,
   "action": "close" | "close_after" | "error" | "reply" | "garbage" | "oversized" | "silence",
   "bytes": <for close_after and garbage>, "error": "<name>", "status": <AFC status code>, "extra": {<more reply keys>},
   "reply": {<the whole replacement reply>}, "raw": <garbage without framing>, "length": <announced>}
The kind is the multiplexer "MessageType" (also "Attached"/"Detached" for notices), the lockdown
"Request", a service "Command", or an AFC operation name.
"""
import asyncio

import jsonplist

ACTIONS = {None, "close", "close_after", "error", "reply", "garbage", "oversized", "silence"}


class FaultError(ValueError):
    pass


class Fault:
    def __init__(self, spec):
        if not isinstance(spec, dict) or not isinstance(spec.get("request"), str):
            raise FaultError("a fault needs a \"request\" kind")
        self.request = spec["request"]
        self.udid = spec.get("udid")
        self.match = jsonplist.from_json(spec.get("match", {}))
        self.times = spec.get("times")
        self.delay = float(spec.get("delay", 0))
        self.action = spec.get("action")
        if self.action not in ACTIONS:
            raise FaultError(f"unknown fault action {self.action!r}")
        if self.action is None and not self.delay:
            raise FaultError("a fault needs an action or a delay")
        self.bytes = int(spec.get("bytes", 0))
        self.error = spec.get("error", "InternalError")
        self.extra = jsonplist.from_json(spec.get("extra", {}))
        self.reply = jsonplist.from_json(spec["reply"]) if "reply" in spec else None
        if self.action == "reply" and not isinstance(self.reply, dict):
            raise FaultError("action \"reply\" needs a \"reply\" dictionary")
        self.status = spec.get("status")
        self.raw = bool(spec.get("raw", False))
        self.length = spec.get("length")
        if self.times is not None and (not isinstance(self.times, int) or self.times < 1):
            raise FaultError("\"times\" must be a positive integer")

    def applies(self, kind, udid, message):
        if kind != self.request:
            return False
        if self.udid is not None and self.udid != udid:
            return False
        return all(isinstance(message, dict) and message.get(k) == v for k, v in self.match.items())


class Faults:
    def __init__(self):
        self._items = []

    def add(self, spec):
        self._items.append(Fault(spec))

    def clear(self):
        self._items.clear()

    def count(self):
        return len(self._items)

    def take(self, kind, udid, message):
        for fault in self._items:
            if fault.applies(kind, udid, message):
                if fault.times is not None:
                    fault.times -= 1
                    if fault.times == 0:
                        self._items.remove(fault)
                return fault
        return None


def spoils(fault):
    """Whether the fault changes what is answered (so what would follow the real reply must not happen)."""
    return fault is not None and fault.action is not None


def rewrite_reply(fault, reply):
    """The reply dictionary after a fault that changes its content."""
    if fault is None:
        return reply
    if fault.action == "error":
        out = {"Error": fault.error}
        if isinstance(reply, dict) and "Request" in reply:
            out["Request"] = reply["Request"]
        out.update(fault.extra)
        return out
    if fault.action == "reply":
        return dict(fault.reply)
    return reply


GARBAGE = b"\x00\xffthis is not a property list\xfe"


async def deliver(stream, fault, frame, oversized, encoded_payload):
    """Writes one reply, spoiled as the fault says. Returns False when the connection must end.

    frame(payload bytes) -> the framed bytes; oversized(announced length or None) -> a header that
    announces more than any reader accepts.
    """
    if fault is not None and fault.delay:
        await asyncio.sleep(fault.delay)
    action = fault.action if fault is not None else None
    if action == "close":
        stream.close()
        return False
    if action == "silence":
        return True
    if action == "garbage":
        junk = (GARBAGE * (fault.bytes // len(GARBAGE) + 1))[:fault.bytes] if fault.bytes else GARBAGE
        await stream.write(junk if fault.raw else frame(junk))
        return True
    if action == "oversized":
        await stream.write(oversized(fault.length))
        return True
    data = frame(encoded_payload)
    if action == "close_after":
        await stream.write(data[:fault.bytes])
        stream.close()
        return False
    await stream.write(data)
    return True
