"""The remote pairing control channel over RemoteXPC, as a device's untrusted tunnel service speaks it over USB:
each envelope an XPC dictionary {"mangledTypeName": "RemotePairing.ControlChannelMessageEnvelope", "value":
envelope}; byte strings inside bodies are XPC data. The device plays the accessory (handshake, pair-verify,
pair-setup); its trust prompt is the device's trust script. This road carries no encrypted requests.

`ControlChannel` knows no transport: its `handle(body)` is the handler of a `remote_xpc.Endpoint`.
`device_channel(device)` is the channel of one connection to a device's untrusted tunnel service
(`untrusted_tunnel.py`, the door inside a tunnel); the device's "remote_pairing" settings (the accessory's
configuration: "identifier", "alt_irk", "forge_verify_identity", "empty_m4", "reject", "forget_pairings") and its
identity, which keeps the hosts it paired with, are shared by all its connections.

  rp_xpc.py --listen 127.0.0.1:0 [--config JSON]
      a standalone accessory on loopback; prints {"ready": true, "port": P, ...}, then one JSON line per event.
      The configuration is the accessory's (rp_pairing.Accessory) plus "trust" (as a device's).
"""
import argparse
import asyncio
import json
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import remote_xpc  # noqa: E402
import rp_pairing  # noqa: E402
import xpc  # noqa: E402
from device import Trust  # noqa: E402

log = logging.getLogger("devsim.rp_xpc")

SERVICE = "com.apple.internal.dt.coredevice.untrusted.tunnelservice"
ENVELOPE_TYPE = "RemotePairing.ControlChannelMessageEnvelope"
# Each "pending" answer of a trust script stands for this long with the prompt open.
PENDING_SECONDS = 1.0


class DataCodec:
    @staticmethod
    def encode(data):
        return bytes(data)

    @staticmethod
    def decode(value):
        if not isinstance(value, bytes):
            raise rp_pairing.ProtocolError("pairing data is not XPC data")
        return value


def trust_prompt(trust):
    """The accessory's consent hook for a trust script: open for `pending` × PENDING_SECONDS, then its result
    ("accept", or the reason the user declined)."""
    async def consent():
        await asyncio.sleep(trust.pending * PENDING_SECONDS)
        return None if trust.result == "accept" else trust.result
    return consent


class ControlChannel:
    """The device's side of one RemoteXPC connection of the untrusted tunnel service."""

    def __init__(self, accessory):
        self.accessory = accessory
        self.sequence = 0

    def envelope(self, body):
        value = {"message": {"plain": {"_0": body}}, "originatedBy": "device",
                 "sequenceNumber": xpc.UInt64(self.sequence)}
        self.sequence += 1
        return {"mangledTypeName": ENVELOPE_TYPE, "value": value}

    async def handle(self, body):
        """The envelopes answering one host envelope, yielded as they are ready."""
        try:
            envelope = body["value"]
            plain = envelope["message"]["plain"]["_0"]
        except (KeyError, TypeError):
            raise remote_xpc.HangUp(f"not a plain control-channel envelope: {body!r}")
        # The envelope is a typed value: its type's name, who sent it and its number are all part of it.
        if body.get("mangledTypeName") != ENVELOPE_TYPE or envelope.get("originatedBy") != "host" \
                or not isinstance(envelope.get("sequenceNumber"), xpc.UInt64):
            raise remote_xpc.HangUp(f"not a control-channel envelope from a host: {body!r}")
        try:
            async for reply in self.accessory.handle(plain, DataCodec):
                yield self.envelope(reply)
        except (rp_pairing.ProtocolError, ValueError, KeyError, TypeError, AttributeError) as exc:
            self.accessory.events({"dropped": str(exc)})
            raise remote_xpc.HangUp(str(exc))


async def no_listener(_key):
    raise rp_pairing.ProtocolError("no tunnel listener over USB")


def remote_identity(device):
    """The device's remote-pairing identity, made on first use from its "remote_pairing" settings; it outlives
    connections, so a host paired in one is known in the next."""
    if device.remote_identity is None:
        defaults = {"udid": device.udid, "name": device.values[""].get("DeviceName"),
                    "model": device.values[""].get("ProductType")}
        device.remote_identity = rp_pairing.Identity({**defaults, **device.remote_pairing})
    return device.remote_identity


def recorder(device):
    """The events hook of the device's remote pairing roles: each event is recorded as the device's request of
    the service "remote_pairing"."""
    def record(event):
        for kind, details in event.items():
            device.sim.record_request("remote_pairing", device.udid, kind, details)
    return record


def device_channel(device):
    """A control channel for one connection to `device`'s untrusted tunnel service."""
    accessory = rp_pairing.Accessory(remote_identity(device), device.remote_pairing, recorder(device), no_listener,
                                     consent=trust_prompt(device.trust))
    return ControlChannel(accessory)


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


async def run_standalone(listen, config):
    host, port = listen.rsplit(":", 1)
    identity = rp_pairing.Identity(config)
    trust = Trust(config.get("trust"))

    async def on_client(reader, writer):
        accessory = rp_pairing.Accessory(identity, config, emit, no_listener, consent=trust_prompt(trust))
        await remote_xpc.Endpoint(reader, writer, ControlChannel(accessory).handle).run()

    server = await asyncio.start_server(on_client, host, int(port))
    emit({"ready": True, "port": server.sockets[0].getsockname()[1], "alt_irk": identity.alt_irk.hex(),
          "identifier": identity.identifier})
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--config", default="{}")
    args = parser.parse_args()
    asyncio.run(run_standalone(args.listen, json.loads(args.config)))


if __name__ == "__main__":
    main()
