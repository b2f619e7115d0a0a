"""The host's side of remote pairing over TCP for the simulator's tests: pair-setup as controller (devsim's own
controller role, which speaks the same protocol), pair-verify with the device key kept from it, the encrypted
createListener request, and the TLS-PSK tunnel connection with its CDTunnel handshake."""
import asyncio
import base64
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import rp_pairing  # noqa: E402
import rp_tcp  # noqa: E402
import tls_psk  # noqa: E402
import tunnel  # noqa: E402
from rp_pairing import (ENCRYPTED_DATA, ERROR, IDENTIFIER, PUBLIC_KEY, SIGNATURE, STATE, hkdf, joined,  # noqa: E402
                        nonce, raw_public, tlv_decode, tlv_encode)
from streams import SocketTransport, Stream  # noqa: E402

HANDSHAKE = {"request": {"_0": {"handshake": {"_0": {"hostOptions": {"attemptPairVerify": True},
                                                     "wireProtocolVersion": 19}}}}}


class VerifyRefused(Exception):
    """The device answered pair-verify with an error item."""


class Host:
    """One control channel to a device, as the host."""

    def __init__(self, identity):
        self.identity = identity
        self.channel = None
        self.writer = None
        self.shared = None
        self.keys = None
        self.counter = 0

    async def connect(self, address, port, sock=None):
        """To the control channel at `address` and `port`, or over `sock`, a connection made already."""
        reader, self.writer = await (asyncio.open_connection(sock=sock) if sock else
                                     asyncio.open_connection(address, port))
        self.channel = rp_tcp.Channel(reader, self.writer, "host")

    def close(self):
        if self.writer is not None:
            self.writer.close()

    async def receive(self):
        message = await self.channel.read()
        if message is None or message[0] is None:
            raise rp_pairing.ProtocolError("device closed the channel or sent no plain message")
        return message[0]

    async def pair(self, code):
        """Pair-setup with the code `code()` (async) gives; the device's identity, or None when it refused."""
        controller = rp_pairing.Controller(self.identity, rp_tcp.Base64Codec,
                                           lambda body: self.channel.write("plain", body), self.receive,
                                           lambda event: None)
        return await controller.pair(code)

    async def verify(self, device_identifier, check=True):
        """Pair-verify, checking the device's proof against the key kept from pair-setup (unless `check` is
        false). Leaves the channel keys in place; VerifyRefused when the device refuses this host."""
        await self.channel.write("plain", HANDSHAKE)
        await self.receive()
        own = X25519PrivateKey.generate()
        own_public = raw_public(own)
        m2 = await self._exchange([(STATE, b"\x01"), (PUBLIC_KEY, own_public)])
        device_public = joined(m2, PUBLIC_KEY)
        shared = own.exchange(X25519PublicKey.from_public_bytes(device_public))
        key = ChaCha20Poly1305(hkdf(shared, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info"))
        proof = tlv_decode(key.decrypt(nonce(b"PV-Msg02"), joined(m2, ENCRYPTED_DATA), None))
        ident = joined(proof, IDENTIFIER)
        if check:
            Ed25519PublicKey.from_public_bytes(self.identity.trusted[device_identifier]).verify(
                joined(proof, SIGNATURE), device_public + ident + own_public)
        own_ident = self.identity.identifier.encode()
        signature = self.identity.key.sign(own_public + own_ident + device_public)
        sealed = key.encrypt(nonce(b"PV-Msg03"), tlv_encode([(IDENTIFIER, own_ident), (SIGNATURE, signature)]), None)
        m4 = await self._exchange([(STATE, b"\x03"), (ENCRYPTED_DATA, sealed)])
        if joined(m4, ERROR):
            raise VerifyRefused()
        self.shared = shared
        self.keys = (hkdf(shared, None, b"ClientEncrypt-main"), hkdf(shared, None, b"ServerEncrypt-main"))
        self.counter = 0

    async def _exchange(self, items):
        await self.channel.write("plain", {"event": {"_0": {"pairingData": {"_0": {
            "data": rp_tcp.Base64Codec.encode(tlv_encode(items)), "kind": "verifyManualPairing",
            "startNewSession": False}}}}})
        payload = rp_pairing.pairing_payload(await self.receive())
        if payload is None:
            raise rp_pairing.ProtocolError("device did not answer with pairing data")
        return tlv_decode(rp_tcp.Base64Codec.decode(payload[1]))

    async def create_listener(self):
        """The port of the tunnel listener the device opens."""
        iv = self.counter.to_bytes(8, "little") + b"\0\0\0\0"
        request = {"request": {"_0": {"createListener": {"key": base64.b64encode(self.shared).decode(),
                                                         "transportProtocolType": "tcp"}}}}
        sealed = ChaCha20Poly1305(self.keys[0]).encrypt(iv, json.dumps(request).encode(), None)
        await self.channel.write("streamEncrypted", rp_tcp.Base64Codec.encode(sealed))
        message = await self.channel.read()
        if message is None or message[1] is None:
            raise rp_pairing.ProtocolError(f"no sealed answer to createListener: {message!r}")
        reply = json.loads(ChaCha20Poly1305(self.keys[1]).decrypt(iv, message[1], None))
        self.counter += 1
        return reply["response"]["_1"]["createListener"]["port"]

    async def open_tunnel(self, address, port, sock=None):
        """(stream, CDTunnel reply) of the TLS-PSK tunnel at the listener (or over `sock`, connected to it)."""
        reader, writer = await (asyncio.open_connection(sock=sock) if sock else
                                asyncio.open_connection(address, port))
        transport = tls_psk.PskTransport(SocketTransport(reader, writer), self.shared, client=True)
        stream = Stream(transport)
        await transport.handshake()
        await stream.write(tunnel.cdtunnel_packet({"mtu": 1500, "type": "clientHandshakeRequest"}))
        return stream, await tunnel.read_cdtunnel(stream)
