"""The device's side of remote pairing, free of any transport: the accessory that a host pairs with (pair-setup
by consent or by code, pair-verify, encrypted control requests), and the controller that pairs with a host
offering itself. Messages are the bodies of plain control-channel envelopes (dicts); byte strings inside them
travel in the transport's form, which the transport's `codec` converts (`encode(bytes)`, `decode(value)`).
"""
import base64
import json
import os

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import opack
import srp6a

CONSENT_PIN = b"000000"

METHOD, IDENTIFIER, SALT, PUBLIC_KEY, PROOF, ENCRYPTED_DATA, STATE, ERROR, SIGNATURE, INFO = 0, 1, 2, 3, 4, 5, 6, 7, 10, 17
AUTHENTICATION_ERROR = b"\x02"


class ProtocolError(Exception):
    """The peer sent something this side cannot go on with; the connection is dropped."""


def tlv_encode(items):
    out = b""
    for kind, value in items:
        for start in range(0, max(len(value), 1), 255):
            piece = value[start:start + 255]
            out += bytes([kind, len(piece)]) + piece
    return out


def tlv_decode(data):
    items, pos = [], 0
    while len(data) - pos >= 2:
        kind, length = data[pos], data[pos + 1]
        if pos + 2 + length > len(data):
            raise ProtocolError("TLV8 item runs past the record")
        items.append((kind, data[pos + 2:pos + 2 + length]))
        pos += 2 + length
    return items


def joined(items, kind):
    return b"".join(v for k, v in items if k == kind)


def hkdf(key, salt, info, length=32):
    return HKDF(algorithm=hashes.SHA512(), length=length, salt=salt or None, info=info).derive(key)


def nonce(label):
    return b"\0\0\0\0" + label


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def pairing_data(codec, record, kind):
    return {"event": {"_0": {"pairingData": {"_0": {"data": codec.encode(record), "kind": kind,
                                                     "startNewSession": False}}}}}


def rejection(reason):
    return {"event": {"_0": {"pairingRejectedWithError": {"wrappedError": {"userInfo": {
        "NSLocalizedDescription": reason}}}}}}


async def consent_given():
    """A user who confirms the trust prompt at once."""
    return None


def dig(value, *keys):
    """The value at the path of dictionary keys, or None where a step is missing or not a dictionary."""
    for key in keys:
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def pairing_payload(body):
    """(kind, TLV8 data value) of a pairingData event, else None."""
    inner = dig(body, "event", "_0", "pairingData", "_0")
    if not isinstance(inner, dict) or "data" not in inner:
        return None
    return inner.get("kind"), inner["data"]


def identity_info(data):
    """The OPACK Info of a peer's identity record: a dictionary whose "altIRK", when there, is data."""
    info = opack.decode(data)
    if not isinstance(info, dict) or not isinstance(info.get("altIRK", b""), bytes):
        raise opack.OpackError("the identity's Info is not a dictionary with data for altIRK")
    return info


class Identity:
    """The device's long-term pairing identity and what it presents of itself."""

    def __init__(self, config):
        self.identifier = config.get("identifier", "devsim-device-identifier")
        self.key = Ed25519PrivateKey.generate()
        self.alt_irk = bytes.fromhex(config["alt_irk"]) if "alt_irk" in config else os.urandom(16)
        self.info = {"altIRK": self.alt_irk, "accountID": config.get("account_id", "devsim-account"),
                     "model": config.get("model", "iPhone14,2"), "name": config.get("name", "devsim iPhone"),
                     "remotepairing_udid": config.get("udid", "00008101-000A0B0C0D0E0F10"),
                     "btAddr": "AA:BB:CC:DD:EE:FF"}
        self.trusted = {}  # controller identifier -> Ed25519 public key bytes

    def signed_record(self, key, salt, info, forged=False):
        """[Identifier, PublicKey, Signature, Info] signed under the HKDF prefix of the pair-setup key; `forged`
        signs with a key of no one's, so the signature does not hold under the public key presented."""
        public = raw_public(self.key)
        ident = self.identifier.encode()
        signer = Ed25519PrivateKey.generate() if forged else self.key
        signature = signer.sign(hkdf(key, salt, info) + ident + public)
        return tlv_encode([(IDENTIFIER, ident), (PUBLIC_KEY, public), (SIGNATURE, signature),
                           (INFO, opack.encode(self.info))])


SETUP_FAULTS = {"accessory": {"error_m2", "empty_salt", "empty_b", "error_m4", "no_proof", "error_m6",
                              "forge_signature", "damage_record"},
                "controller": {"m1_state", "forge_signature", "damage_record", "silent_before_m1",
                               "silent_before_m5"}}


def setup_fault(config, role):
    """The pair-setup fault the configuration asks of this role ("setup_fault"), or None."""
    fault = config.get("setup_fault")
    if fault is not None and fault not in SETUP_FAULTS[role]:
        raise ValueError(f"unknown pair-setup fault {fault!r} for the {role}")
    return fault


def damaged(sealed):
    """The sealed record with one bit of its first byte flipped: its tag no longer holds."""
    return bytes([sealed[0] ^ 0x01]) + sealed[1:]


def refusal(state):
    return tlv_encode([(STATE, state), (ERROR, AUTHENTICATION_ERROR)])


def check_host_handshake(handshake):
    """The host's handshake: {"_0": {"hostOptions": {"attemptPairVerify": bool}, "wireProtocolVersion": int}}."""
    options = handshake.get("_0") if isinstance(handshake, dict) else None
    host_options = options.get("hostOptions") if isinstance(options, dict) else None
    version = options.get("wireProtocolVersion") if isinstance(options, dict) else None
    if not isinstance(host_options, dict) or not isinstance(host_options.get("attemptPairVerify"), bool) \
            or not isinstance(version, int) or isinstance(version, bool):
        raise ProtocolError(f"handshake without the host's options and protocol version: {handshake!r}")


class Accessory:
    """One control channel of the device as the accessory. `config`: "mode" ("consent" or "code"), "code",
    "reject" (a reason: pair-setup is refused), "forge_verify_identity", "empty_m4", "forget_pairings" (pair-setup
    succeeds but the device keeps no trust in the controller), "accept_any_controller" (pair-verify takes any
    controller, as a device that impersonates another would), "setup_fault" (one of SETUP_FAULTS["accessory"]:
    an error item in M2, M4 or M6, an empty salt or B, an M4 without proof, an M6 whose signature is forged or
    whose sealed record is damaged). In consent mode the device
    shows its trust prompt: `consent()` (async) waits for the user and gives None when they accept, else the
    reason they declined. In code mode `code()` gives the code of each pair-setup (default: the "code" setting)."""

    def __init__(self, identity, config, events, open_listener, consent=consent_given, code=None):
        self.identity, self.config, self.events, self.open_listener = identity, config, events, open_listener
        self.fault = setup_fault(config, "accessory")
        self.consent = consent
        self.code = code or (lambda: self.config["code"])
        self.greeted = False  # the host's handshake has come
        self.setup = None
        self.verify = None
        self.channel = None  # (client key, server key) after a pair-verify
        self.tunnel_key = None  # the pair-verify shared secret, once verified
        self.counter = 0

    async def handle(self, body, codec):
        """The reply bodies to one plain body, each yielded as soon as it is ready."""
        if isinstance(body, dict) and "request" in body:
            handshake = dig(body, "request", "_0", "handshake")
            if handshake is not None:
                check_host_handshake(handshake)
                self.greeted = True
                yield {"response": {"forRequestIdentifier": 0, "_1": {"handshake": {"_0": self.own_handshake()}}}}
                return
            raise ProtocolError("unknown plain request")
        if not self.greeted:
            # A host announces itself before anything else on the channel; a device goes on with no one who has
            # not.
            raise ProtocolError(f"a message before the host's handshake: {body!r}")
        if dig(body, "event", "_0", "pairVerifyFailed") is not None:
            self.verify = None
            return
        payload = pairing_payload(body)
        if payload is None:
            raise ProtocolError(f"not a pairing message: {body!r}")
        kind, data = payload
        record = tlv_decode(codec.decode(data))
        state = joined(record, STATE)[:1]
        if kind == "setupManualPairing":
            async for reply in self.pair_setup(state, record, codec):
                yield reply
        elif kind == "verifyManualPairing":
            for reply in self.pair_verify(state, record, codec):
                yield reply
        else:
            raise ProtocolError(f"unknown pairing kind {kind!r}")

    def own_handshake(self):
        """What the device tells of itself in answer to the host's handshake: its protocol versions, what it
        allows, and who it is."""
        info = self.identity.info
        return {"wireProtocolVersion": 19, "minimumSupportedWireProtocolVersion": 8,
                "deviceOptions": {"allowsPairSetup": "reject" not in self.config,
                                  "allowsPinlessPairing": self.config.get("mode", "consent") == "consent",
                                  "allowsIncomingTunnelConnections": True,
                                  "allowsUpgradeOfLockdownPairings": False, "allowsSharingSensitiveInfo": False},
                "peerDeviceInfo": {"udid": info["remotepairing_udid"], "deviceKVSIncludesSensitiveInfo": False,
                                   "identifier": self.identity.identifier, "name": info["name"],
                                   "model": info["model"]}}

    async def pair_setup(self, state, record, codec):
        if state == b"\x01":
            if self.setup is not None:
                # An exchange is one pass from M1 to its end (a refused M4, M6): M1 again in the middle of one is
                # a step out of order, as M3 again is.
                raise ProtocolError("pair-setup M1 again while an exchange is under way")
            if joined(record, METHOD) != b"\x00":
                # Only pair-setup (method 0) is offered; a request for another method is refused before the user is
                # asked.
                self.events({"setup_failed": "M1 asks for no pair-setup"})
                yield pairing_data(codec, refusal(b"\x02"), "setupManualPairing")
                return
            if "reject" in self.config:
                yield rejection(self.config["reject"])
                return
            consent = self.config.get("mode", "consent") == "consent"
            if consent:
                yield {"event": {"_0": {"awaitingUserConsent": {}}}}
                declined = await self.consent()
                if declined is not None:
                    self.events({"setup_failed": declined})
                    yield rejection(declined)
                    return
            password = CONSENT_PIN if consent else self.code().encode()
            self.setup = srp6a.Server(os.urandom(16), password, os.urandom)
            if self.fault == "error_m2":
                self.setup = None  # the refusal ends the exchange
                self.events({"setup_failed": "refused the pair-setup at M2"})
                yield pairing_data(codec, refusal(b"\x02"), "setupManualPairing")
                return
            salt = b"" if self.fault == "empty_salt" else self.setup.salt
            b_pub = b"" if self.fault == "empty_b" else self.setup.b_pub
            yield pairing_data(codec, tlv_encode([(STATE, b"\x02"), (SALT, salt), (PUBLIC_KEY, b_pub)]),
                               "setupManualPairing")
            return
        if state == b"\x03" and self.setup and getattr(self.setup, "key", None) is None:
            outcome = self.setup.process(joined(record, PUBLIC_KEY))
            if outcome is None or outcome[1] != joined(record, PROOF) or self.fault == "error_m4":
                self.setup = None
                self.events({"setup_failed": "wrong code"})
                yield pairing_data(codec, refusal(b"\x04"), "setupManualPairing")
                return
            self.setup.key = outcome[0]
            proof = [] if self.fault == "no_proof" else [(PROOF, outcome[2])]
            yield pairing_data(codec, tlv_encode([(STATE, b"\x04")] + proof), "setupManualPairing")
            return
        if state == b"\x05" and self.setup and getattr(self.setup, "key", None):
            key = self.setup.key
            self.setup = None
            aead = ChaCha20Poly1305(hkdf(key, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info"))
            m5_items = [len(v) for k, v in record if k == ENCRYPTED_DATA]
            prefix = hkdf(key, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
            try:
                inner = tlv_decode(aead.decrypt(nonce(b"PS-Msg05"), joined(record, ENCRYPTED_DATA), None))
                ident, public = joined(inner, IDENTIFIER), joined(inner, PUBLIC_KEY)
                Ed25519PublicKey.from_public_bytes(public).verify(joined(inner, SIGNATURE), prefix + ident + public)
                info = identity_info(joined(inner, INFO))
                identifier = ident.decode()
            except (InvalidTag, InvalidSignature, ValueError) as exc:
                # An M5 that does not open, whose identity is not signed by the key it names or tells nothing
                # readable of the controller (its identifier no UTF-8 text), is refused in M6 with an
                # authentication error, as a wrong proof is in M4; the exchange is over.
                reason = "M5 does not open" if isinstance(exc, InvalidTag) else \
                    "M5 identity is not readable" if isinstance(exc, (opack.OpackError, UnicodeDecodeError)) else \
                    "controller signature does not verify"
                self.events({"setup_failed": reason})
                yield pairing_data(codec, refusal(b"\x06"), "setupManualPairing")
                return
            if self.fault == "error_m6":
                self.events({"setup_failed": "refused the controller's identity"})
                yield pairing_data(codec, refusal(b"\x06"), "setupManualPairing")
                return
            if not self.config.get("forget_pairings"):
                self.identity.trusted[identifier] = public
            self.events({"paired": {"identifier": identifier, "name": info.get("name"),
                                    "controller_alt_irk": info.get("altIRK", b"").hex(), "m5_items": m5_items}})
            sealed = aead.encrypt(nonce(b"PS-Msg06"), self.identity.signed_record(
                key, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info",
                forged=self.fault == "forge_signature"), None)
            if self.fault == "damage_record":
                sealed = damaged(sealed)
            yield pairing_data(codec, tlv_encode([(ENCRYPTED_DATA, sealed), (STATE, b"\x06")]),
                               "setupManualPairing")
            return
        raise ProtocolError(f"pair-setup message in state {state!r} out of order")

    def pair_verify(self, state, record, codec):
        if state == b"\x01":
            host_public = joined(record, PUBLIC_KEY)
            own = X25519PrivateKey.generate()
            own_public = raw_public(own)
            shared = own.exchange(X25519PublicKey.from_public_bytes(host_public))
            key = hkdf(shared, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
            signer = Ed25519PrivateKey.generate() if self.config.get("forge_verify_identity") else self.identity.key
            ident = self.identity.identifier.encode()
            proof = tlv_encode([(IDENTIFIER, ident), (SIGNATURE, signer.sign(own_public + ident + host_public))])
            sealed = ChaCha20Poly1305(key).encrypt(nonce(b"PV-Msg02"), proof, None)
            self.verify = (host_public, own_public, shared, key)
            return [pairing_data(codec, tlv_encode([(STATE, b"\x02"), (PUBLIC_KEY, own_public),
                                                    (ENCRYPTED_DATA, sealed)]), "verifyManualPairing")]
        if state == b"\x03" and self.verify:
            host_public, own_public, shared, key = self.verify
            self.verify = None
            try:
                inner = tlv_decode(ChaCha20Poly1305(key).decrypt(nonce(b"PV-Msg03"),
                                                                 joined(record, ENCRYPTED_DATA), None))
                ident = joined(inner, IDENTIFIER)
                trusted = self.identity.trusted.get(ident.decode(errors="replace"))
                if not self.config.get("accept_any_controller"):
                    if trusted is None:
                        raise InvalidSignature()
                    Ed25519PublicKey.from_public_bytes(trusted).verify(joined(inner, SIGNATURE),
                                                                       host_public + ident + own_public)
            except (InvalidTag, InvalidSignature, ValueError):
                return [pairing_data(codec, tlv_encode([(STATE, b"\x04"), (ERROR, AUTHENTICATION_ERROR)]),
                                     "verifyManualPairing")]
            self.channel = (hkdf(shared, None, b"ClientEncrypt-main"), hkdf(shared, None, b"ServerEncrypt-main"))
            self.tunnel_key = shared  # the pre-shared key of the Wi-Fi tunnel listener
            self.counter = 0
            self.events({"verified": ident.decode(errors="replace")})
            m4 = b"" if self.config.get("empty_m4") else tlv_encode([(STATE, b"\x04")])
            return [pairing_data(codec, m4, "verifyManualPairing")]
        raise ProtocolError(f"pair-verify message in state {state!r} out of order")

    async def handle_encrypted(self, sealed):
        """The sealed reply to one sealed request, or a plain body when the configuration says "encrypted_reply":
        {"plain": body}. Other faults of "encrypted_reply": "plaintext" (the reply's text), "key": "client" (sealed
        under the host's key), "nonce_offset" (added to the request's counter), "sealed_hex" (the sealed bytes)."""
        if self.channel is None:
            raise ProtocolError("encrypted request before pair-verify")
        iv = self.counter.to_bytes(8, "little") + b"\0\0\0\0"
        try:
            request = json.loads(ChaCha20Poly1305(self.channel[0]).decrypt(iv, sealed, None))
        except (InvalidTag, ValueError):
            raise ProtocolError("encrypted request does not open")
        try:
            listener = request["request"]["_0"]["createListener"]
        except (KeyError, TypeError):
            raise ProtocolError("unknown encrypted request")
        # The listener's pre-shared key is the one the request names, which must be this channel's shared secret.
        if not isinstance(listener, dict) or listener.get("key") != base64.b64encode(self.tunnel_key).decode() \
                or listener.get("transportProtocolType") != "tcp":
            raise ProtocolError("createListener names another key than the pair-verify secret, or not TCP")
        port = self.config.get("listener_port")
        if port is None:
            port = await self.open_listener(self.tunnel_key)
        self.events({"create_listener": {"key": listener.get("key"), "transport": listener.get("transportProtocolType"),
                                         "port": port, "sealed_length": len(sealed)}})
        fault = self.config.get("encrypted_reply", {})
        if "plain" in fault:
            return fault["plain"]
        if "sealed_hex" in fault:
            return bytes.fromhex(fault["sealed_hex"])
        reply = fault["plaintext"].encode() if "plaintext" in fault else json.dumps(
            {"response": {"_1": {"createListener": {"port": port}}}}).encode()
        key = self.channel[0] if fault.get("key") == "client" else self.channel[1]
        reply_iv = (self.counter + fault.get("nonce_offset", 0)).to_bytes(8, "little") + b"\0\0\0\0"
        self.counter += 1
        return ChaCha20Poly1305(key).encrypt(reply_iv, reply, None)


class Controller:
    """The device pairing with a host that offers itself: pair-setup as controller with the code the host
    shows; once paired the device trusts the host's key. Drives the exchange through `send(body)` and
    `receive()` (async) of a transport. `fault`: one of SETUP_FAULTS["controller"] (an M1 in state 2, an M5
    whose signature is forged or whose sealed record is damaged, no M1 after the handshake, no M5 after M4), or
    None."""

    def __init__(self, identity, codec, send, receive, events, fault=None):
        self.identity, self.codec, self.send, self.receive, self.events = identity, codec, send, receive, events
        self.fault = setup_fault({"setup_fault": fault}, "controller")

    async def exchange(self, items, start):
        await self.send({"event": {"_0": {"pairingData": {"_0": {
            "data": self.codec.encode(tlv_encode(items)), "kind": "setupManualPairing",
            "startNewSession": start}}}}})
        payload = pairing_payload(await self.receive())
        if payload is None:
            raise ProtocolError("host did not answer with pairing data")
        return tlv_decode(self.codec.decode(payload[1]))

    async def withhold(self):
        """Says nothing more: waits for the host's next message or the end of the connection, then gives up."""
        try:
            await self.receive()
        except ProtocolError:
            pass
        self.events({"setup_failed": "the device said nothing more"})
        return None

    async def pair(self, code):
        """`code()` (async) gives the code the host showed. Returns the host's identity information."""
        await self.send({"request": {"_0": {"handshake": {"_0": {"hostOptions": {"attemptPairVerify": False},
                                                                 "wireProtocolVersion": 19}}}}})
        await self.receive()
        if self.fault == "silent_before_m1":
            return await self.withhold()
        m2 = await self.exchange([(METHOD, b"\x00"), (STATE, b"\x02" if self.fault == "m1_state" else b"\x01")],
                                 True)
        salt, b_pub = joined(m2, SALT), joined(m2, PUBLIC_KEY)
        password = (await code()).encode()
        outcome = srp6a.client(os.urandom(32), password, salt, b_pub)
        if outcome is None:
            raise ProtocolError("host's B is refused")
        a_pub, key, m1, expected_m2 = outcome
        m4 = await self.exchange([(STATE, b"\x03"), (PUBLIC_KEY, a_pub), (PROOF, m1)], False)
        if joined(m4, ERROR):
            self.events({"setup_failed": "host refused the proof"})
            return None
        if joined(m4, PROOF) != expected_m2:
            raise ProtocolError("host's proof does not match")
        if self.fault == "silent_before_m5":
            return await self.withhold()
        aead = ChaCha20Poly1305(hkdf(key, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info"))
        record = self.identity.signed_record(key, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info",
                                             forged=self.fault == "forge_signature")
        sealed = aead.encrypt(nonce(b"PS-Msg05"), record, None)
        if self.fault == "damage_record":
            sealed = damaged(sealed)
        m6 = await self.exchange([(ENCRYPTED_DATA, sealed), (STATE, b"\x05")], False)
        if joined(m6, ERROR):
            self.events({"setup_failed": "host refused the identity"})
            return None
        inner = tlv_decode(aead.decrypt(nonce(b"PS-Msg06"), joined(m6, ENCRYPTED_DATA), None))
        ident, public = joined(inner, IDENTIFIER), joined(inner, PUBLIC_KEY)
        prefix = hkdf(key, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info")
        Ed25519PublicKey.from_public_bytes(public).verify(joined(inner, SIGNATURE), prefix + ident + public)
        info = identity_info(joined(inner, INFO))
        self.identity.trusted[ident.decode()] = public
        host = {"identifier": ident.decode(), "name": info.get("name"), "model": info.get("model"),
                "udid": info.get("remotepairing_udid"), "account_id": info.get("accountID"),
                "alt_irk": info.get("altIRK", b"").hex()}
        self.events({"paired": host})
        return host
