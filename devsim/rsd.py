#!/usr/bin/python3
"""The device's RSD service: over RemoteXPC it sends its service table unprompted, once the host's set-up is in.

  rsd.py --listen 127.0.0.1:0 [--config FILE]

The configuration (JSON, all keys optional):
  {"services": {"<name>": <entry>, ...}, "uuid": "<text>", "properties": {...},
   "messaging_protocol_version": 7, "answer": <any value>}
An entry is sent as given (so a test can send malformed ones), for example
  {"Entitlement": "com.apple.x", "Port": "49152", "Properties": {"UsesRemoteXPC": true}}.
"answer" replaces the whole answer. JSON values map to XPC as dict, list, str, bool, int (signed) and
float; {"$uint": n} is an unsigned integer and {"$data": "<base64>"} data.

Once listening it prints {"ready": true, "rsd": "127.0.0.1:PORT"} and then, for each "Handshake" a host sends
(the table has gone out already, so it gets no answer), {"handshake": {"uuid": "...", "request": {...}}}. Any
other request with a body is answered with the same body, which the benchmarks use for round trips. SIGTERM and
SIGINT stop it.
"""
import argparse
import asyncio
import base64
import ipaddress
import json
import os
import signal
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import remote_xpc  # noqa: E402
import xpc  # noqa: E402

DEFAULT_SERVICES = {
    "com.apple.internal.dt.coredevice.untrusted.tunnelservice": {
        "Entitlement": "com.apple.mobile.lockdown.remote.untrusted", "Port": "49152",
        "Properties": {"UsesRemoteXPC": True, "ServiceVersion": 2}},
    "com.apple.mobile.lockdown.remote.trusted": {
        "Entitlement": "com.apple.mobile.lockdown.remote.trusted", "Port": "49153",
        "Properties": {"UsesRemoteXPC": False}},
    "com.apple.mobile.mobile_image_mounter.shim.remote": {
        "Entitlement": "com.apple.mobile.lockdown.remote.trusted", "Port": "49154",
        "Properties": {"UsesRemoteXPC": False, "Features": ["com.apple.mobile.lockdown.remote.trusted"]}},
}


def from_json(value):
    if isinstance(value, dict):
        if set(value) == {"$uint"}:
            return xpc.UInt64(value["$uint"])
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


def to_json(value):
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, uuid.UUID):
        return {"$uuid": str(value)}
    if isinstance(value, xpc.UInt64):
        return {"$uint": int(value)}
    if isinstance(value, bytes):
        return {"$data": base64.b64encode(value).decode()}
    if isinstance(value, (xpc.Date, xpc.FileTransfer)):
        return repr(value)
    return value


class Rsd:
    def __init__(self, config, on_handshake=None):
        """on_handshake(uuid text, request as JSON) is called for each handshake received."""
        self.config = config
        self.on_handshake = on_handshake
        self.uuid = config.get("uuid", str(uuid.uuid4()).upper())

    def answer(self):
        if "answer" in self.config:
            return from_json(self.config["answer"])
        return {
            "MessageType": "Handshake",
            "MessagingProtocolVersion": xpc.UInt64(self.config.get("messaging_protocol_version", 7)),
            "Services": from_json(self.config.get("services", DEFAULT_SERVICES)),
            "UUID": self.uuid,
            "Properties": from_json(self.config.get("properties", {"ProductType": "iPhone14,2",
                                                                    "UniqueDeviceID": "00008110-SIM"})),
        }

    def handle(self, body):
        if isinstance(body, dict) and body.get("MessageType") == "Handshake":
            if self.on_handshake is not None:
                self.on_handshake(str(body.get("UUID")), to_json(body))
            return None
        return body

    async def serve_connection(self, reader, writer):
        """One host connection: the device greets with its table, then echoes what the host sends."""
        await remote_xpc.Endpoint(reader, writer, self.handle, greeting=self.answer).run()


def loopback(text):
    host, sep, port = text.rpartition(":")
    host = host.strip("[]")
    if not sep or not ipaddress.ip_address(host).is_loopback:
        raise SystemExit("--listen takes a loopback <address>:<port>")
    return host, int(port)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True)
    parser.add_argument("--config")
    args = parser.parse_args()
    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
    host, port = loopback(args.listen)
    def show(request_uuid, request):
        print(json.dumps({"handshake": {"uuid": request_uuid, "request": request}}), flush=True)

    rsd = Rsd(config, show)
    server = await asyncio.start_server(rsd.serve_connection, host, port)
    bound_host, bound_port = server.sockets[0].getsockname()[:2]
    print(json.dumps({"ready": True, "rsd": f"{bound_host}:{bound_port}"}), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
