"""The remote pairing control channel over TCP, as the device speaks it: each envelope a frame of "RPPairing",
a 16-bit big-endian length and JSON; byte strings inside bodies as standard base64 text.

  rp_tcp.py accessory --listen 127.0.0.1:0 [--config JSON]
      the device as accessory; prints {"ready": true, "port": P}, then one JSON line per event
      ("paired", "verified", "create_listener", "setup_failed", "dropped", "tunnel", "tunnel_failed"); in
      consent mode its user confirms the trust prompt the config's "consent_seconds" (default 0) after it opened

A createListener request opens a TLS pre-shared-key listener keyed by the pair-verify shared secret, on the
address the control channel listens on. It answers the CDTunnel handshake with the config's "tunnel_reply" (or a
fixed one) and then sends back what the host sends, as no TCP/IP stack stands behind a standalone accessory.
  rp_tcp.py controller --connect 127.0.0.1:P --code-file PATH [--config JSON]
      the device pairing with a host that offers itself; the code is read from PATH once it exists and typed
      the config's "typing_seconds" (default 0) later; the config's "setup_fault" spoils its pair-setup
      (rp_pairing.SETUP_FAULTS["controller"])
"""
import argparse
import asyncio
import base64
import json
import os
import struct
import sys

import rp_pairing
import tls_psk
import tunnel
from config_check import is_integer
from framing import FrameError
from streams import SocketTransport, Stream

MAGIC = b"RPPairing"


class Base64Codec:
    @staticmethod
    def encode(data):
        return base64.b64encode(data).decode()

    @staticmethod
    def decode(value):
        if not isinstance(value, str):
            raise rp_pairing.ProtocolError("pairing data is not text")
        try:
            return base64.b64decode(value, validate=True)
        except ValueError as exc:
            raise rp_pairing.ProtocolError(f"pairing data is not base64: {exc}")


class Channel:
    def __init__(self, reader, writer, originated_by):
        self.reader, self.writer, self.originated_by = reader, writer, originated_by
        self.sequence = 0

    async def read(self):
        """(plain body, None) or (None, sealed bytes); None at the end of the stream."""
        try:
            header = await self.reader.readexactly(len(MAGIC) + 2)
            (length,) = struct.unpack(">H", header[len(MAGIC):])
            envelope = json.loads(await self.reader.readexactly(length))
        except asyncio.IncompleteReadError:
            return None
        # The other side speaks in the other role: a controller's envelopes say "host", a responder's "device".
        peer = "device" if self.originated_by == "host" else "host"
        if not isinstance(envelope, dict) or envelope.get("originatedBy") != peer \
                or not is_integer(envelope.get("sequenceNumber")) or envelope["sequenceNumber"] < 0:
            raise rp_pairing.ProtocolError(f"not a control-channel envelope from the {peer}: {envelope!r}")
        message = envelope.get("message", {})
        if "plain" in message:
            return message["plain"]["_0"], None
        if "streamEncrypted" in message:
            return None, base64.b64decode(message["streamEncrypted"]["_0"], validate=True)
        raise rp_pairing.ProtocolError(f"unknown envelope {envelope!r}")

    async def write(self, kind, payload):
        envelope = {"message": {kind: {"_0": payload}}, "originatedBy": self.originated_by,
                    "sequenceNumber": self.sequence}
        body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
        self.writer.write(MAGIC + struct.pack(">H", len(body)) + body)
        await self.writer.drain()
        self.sequence += 1


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


TUNNEL_REPLY = {"clientParameters": {"address": "fd00:7a11::2", "mtu": 1500, "netmask": "ffff:ffff:ffff:ffff::"},
                "serverAddress": "fd00:7a11::1", "serverRSDPort": 58783, "type": "serverHandshakeResponse"}


async def accept_psk_tunnel(reader, writer, key):
    """The device's end of a tunnel connection up to the host's CDTunnel request: the TLS-PSK handshake under
    `key`, then the request, each within the handshake deadline. Returns (stream, request); the stream is closed
    when either fails (ConnectionError, FrameError or asyncio.TimeoutError)."""
    transport = tls_psk.PskTransport(SocketTransport(reader, writer), key)
    stream = Stream(transport)
    try:
        await asyncio.wait_for(transport.handshake(), tunnel.HANDSHAKE_DEADLINE)
        return stream, await asyncio.wait_for(tunnel.read_cdtunnel(stream), tunnel.HANDSHAKE_DEADLINE)
    except BaseException:
        stream.close()
        raise


async def open_listener(key, config, host):
    """The tunnel listener for one key, on the address the control channel listens on; its port."""
    async def serve(reader, writer):
        try:
            stream, request = await accept_psk_tunnel(reader, writer, key)
        except (asyncio.TimeoutError, ConnectionError, FrameError) as exc:
            emit({"tunnel_failed": str(exc) or type(exc).__name__})
            return
        try:
            emit({"tunnel": request})
            await stream.write(tunnel.cdtunnel_packet(config.get("tunnel_reply", TUNNEL_REPLY)))
            while data := await stream.read_some():
                await stream.write(data)
        except (ConnectionError, FrameError) as exc:
            emit({"tunnel_failed": str(exc) or type(exc).__name__})
        finally:
            stream.close()
    server = await asyncio.start_server(serve, host, 0)
    open_listener.servers.append(server)
    return server.sockets[0].getsockname()[1]


open_listener.servers = []


async def serve_channel(accessory, reader, writer):
    """The device's side of one control channel as the accessory, until the host leaves or sends what cannot
    be gone on with (a "dropped" event); the connection is closed then."""
    channel = Channel(reader, writer, "device")
    try:
        while True:
            message = await channel.read()
            if message is None:
                return
            body, sealed = message
            if sealed is not None:
                reply = await accessory.handle_encrypted(sealed)
                if isinstance(reply, bytes):
                    await channel.write("streamEncrypted", Base64Codec.encode(reply))
                else:
                    await channel.write("plain", reply)
                continue
            async for reply in accessory.handle(body, Base64Codec):
                await channel.write("plain", reply)
    except (rp_pairing.ProtocolError, ValueError, KeyError, TypeError) as exc:
        accessory.events({"dropped": str(exc)})
    except ConnectionError:
        pass
    finally:
        writer.close()


def consent_after(seconds):
    """A user who confirms the trust prompt `seconds` after it opened."""
    async def consent():
        await asyncio.sleep(seconds)
    return consent


async def serve_accessory(identity, config, host, reader, writer):
    accessory = rp_pairing.Accessory(identity, config, emit, lambda key: open_listener(key, config, host),
                                     consent=consent_after(config.get("consent_seconds", 0)))
    await serve_channel(accessory, reader, writer)


async def run_accessory(listen, config):
    host, port = listen.rsplit(":", 1)
    identity = rp_pairing.Identity(config)
    server = await asyncio.start_server(lambda r, w: serve_accessory(identity, config, host, r, w), host, int(port))
    emit({"ready": True, "port": server.sockets[0].getsockname()[1], "alt_irk": identity.alt_irk.hex(),
          "identifier": identity.identifier})
    async with server:
        await server.serve_forever()


async def pair_with_host(identity, reader, writer, code, events, fault=None):
    """The device as controller on a connection to a host that offers itself: handshake, then pair-setup with
    the code `code()` (async) gives, spoilt by `fault` (rp_pairing.Controller). Returns the host's identity, or
    None when the host refused the proof."""
    channel = Channel(reader, writer, "host")

    async def receive():
        message = await channel.read()
        if message is None or message[0] is None:
            raise rp_pairing.ProtocolError("host closed the channel or sent no plain message")
        return message[0]

    controller = rp_pairing.Controller(identity, Base64Codec, lambda body: channel.write("plain", body), receive,
                                       events, fault)
    return await controller.pair(code)


async def run_controller(connect, code_file, config):
    host, port = connect.rsplit(":", 1)
    reader, writer = await asyncio.open_connection(host, int(port))

    async def code():
        for _ in range(200):
            if os.path.exists(code_file):
                with open(code_file) as f:
                    typed = f.read().strip()
                # The user takes this long to type it on the device.
                await asyncio.sleep(config.get("typing_seconds", 0))
                return typed
            await asyncio.sleep(0.05)
        raise rp_pairing.ProtocolError("no code was shown")

    try:
        paired = await pair_with_host(rp_pairing.Identity(config), reader, writer, code, emit,
                                      config.get("setup_fault"))
        return 0 if paired else 1
    finally:
        writer.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["accessory", "controller"])
    parser.add_argument("--listen")
    parser.add_argument("--connect")
    parser.add_argument("--code-file")
    parser.add_argument("--config", default="{}")
    args = parser.parse_args()
    config = json.loads(args.config)
    if args.role == "accessory":
        asyncio.run(run_accessory(args.listen, config))
    else:
        sys.exit(asyncio.run(run_controller(args.connect, args.code_file, config)))


if __name__ == "__main__":
    main()
