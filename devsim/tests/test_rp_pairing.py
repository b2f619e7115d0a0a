"""devsim's two roles of remote pairing against each other over the framed TCP control channel: the controller
pairs with the accessory by consent and by code, a wrong code is refused, and so are the accessory's spoilt
identities."""
import asyncio
import base64
import json
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from cryptography.exceptions import InvalidSignature, InvalidTag  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

import opack  # noqa: E402
import rp_host  # noqa: E402
import rp_pairing  # noqa: E402
import rp_tcp  # noqa: E402
import srp6a  # noqa: E402
from rp_host import HANDSHAKE  # noqa: E402


def handshake_with(options):
    return {"request": {"_0": {"handshake": {"_0": options}}}}


def setup_message(items):
    return rp_pairing.pairing_data(rp_tcp.Base64Codec, rp_pairing.tlv_encode(items), "setupManualPairing")


def records(replies):
    """The TLV8 records among an accessory's replies."""
    payloads = [rp_pairing.pairing_payload(reply) for reply in replies]
    return [rp_pairing.tlv_decode(rp_tcp.Base64Codec.decode(p[1])) for p in payloads if p is not None]


def answer(accessory, body):
    """The accessory's replies to one body."""
    async def run():
        return [reply async for reply in accessory.handle(body, rp_tcp.Base64Codec)]
    return asyncio.run(run())


def m3_for(m2):
    """A controller's M3 with the consent PIN, for the accessory's M2."""
    salt, b_pub = rp_pairing.joined(m2, rp_pairing.SALT), rp_pairing.joined(m2, rp_pairing.PUBLIC_KEY)
    a_pub, _, proof, _ = srp6a.client(os.urandom(32), rp_pairing.CONSENT_PIN, salt, b_pub)
    return setup_message([(rp_pairing.STATE, b"\x03"), (rp_pairing.PUBLIC_KEY, a_pub), (rp_pairing.PROOF, proof)])


def from_host(body):
    return {"message": {"plain": {"_0": body}}, "originatedBy": "host", "sequenceNumber": 0}


def sent_to_a_new_channel(envelopes, events):
    """All a fresh accessory sends back, up to the end of the connection, when a host's frames carry
    `envelopes`."""
    async def run():
        accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}), {}, events, None)
        server = await asyncio.start_server(lambda r, w: rp_tcp.serve_channel(accessory, r, w), "127.0.0.1", 0)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.sockets[0].getsockname()[1])
        for envelope in envelopes:
            body = json.dumps(envelope).encode()
            writer.write(rp_tcp.MAGIC + struct.pack(">H", len(body)) + body)
        answered = await asyncio.wait_for(reader.read(), 10)
        writer.close()
        server.close()
        return answered
    return asyncio.run(run())


# Identity Info of a controller that signs it properly but tells nothing readable of itself.
UNREADABLE_INFO = {"info that is text": "controller", "altIRK that is text": {"altIRK": "00" * 16, "name": "ctl"}}


class UndecodableIdentifier(str):
    """An identifier whose bytes are no UTF-8 text."""

    def encode(self, *args, **kwargs):
        return b"\xffcontroller"


class RemotePairingRolesTest(unittest.TestCase):
    def pair(self, accessory_config, code):
        events = []

        async def run():
            identity = rp_pairing.Identity({"identifier": "accessory-id"})
            server = await asyncio.start_server(
                lambda r, w: rp_tcp.serve_accessory(identity, accessory_config, "127.0.0.1", r, w), "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            channel = rp_tcp.Channel(reader, writer, "host")
            pending = []

            async def receive():
                while not pending:
                    body, _ = await channel.read()
                    if "awaitingUserConsent" not in body.get("event", {}).get("_0", {}):
                        pending.append(body)
                return pending.pop(0)

            async def give_code():
                return code

            controller = rp_pairing.Controller(rp_pairing.Identity({"identifier": "controller-id", "name": "ctl"}),
                                               rp_tcp.Base64Codec, lambda b: channel.write("plain", b), receive,
                                               events.append)
            host = await controller.pair(give_code)
            writer.close()
            server.close()
            return host, identity

        return asyncio.run(run()), events

    def test_code_pairing_exchanges_identities(self):
        (host, identity), _ = self.pair({"mode": "code", "code": "246810"}, "246810")
        self.assertEqual(host["identifier"], "accessory-id")
        self.assertEqual(host["alt_irk"], identity.alt_irk.hex())
        self.assertIn("controller-id", identity.trusted)

    def test_consent_pairing_uses_the_consent_pin(self):
        (host, identity), _ = self.pair({"mode": "consent"}, rp_pairing.CONSENT_PIN.decode())
        self.assertEqual(host["identifier"], "accessory-id")

    def test_a_tcp_accessory_waits_for_its_user_as_long_as_configured(self):
        events = []

        async def run():
            identity = rp_pairing.Identity({"identifier": "accessory-id"})
            server = await asyncio.start_server(
                lambda r, w: rp_tcp.serve_accessory(identity, {"mode": "consent", "consent_seconds": 1.0},
                                                    "127.0.0.1", r, w), "127.0.0.1", 0)
            reader, writer = await asyncio.open_connection("127.0.0.1", server.sockets[0].getsockname()[1])
            channel = rp_tcp.Channel(reader, writer, "host")
            controller = rp_pairing.Controller(rp_pairing.Identity({"identifier": "controller-id"}),
                                               rp_tcp.Base64Codec, lambda b: channel.write("plain", b),
                                               lambda: self.plain_answer(channel, events), events.append)

            async def give_code():
                return rp_pairing.CONSENT_PIN.decode()

            start = asyncio.get_running_loop().time()
            host = await controller.pair(give_code)
            took = asyncio.get_running_loop().time() - start
            writer.close()
            server.close()
            return host, took

        host, took = asyncio.run(run())
        self.assertEqual(host["identifier"], "accessory-id")
        self.assertGreaterEqual(took, 1.0)
        self.assertIn("awaiting consent", events)

    def test_the_tcp_controllers_user_types_the_code_as_late_as_configured(self):
        async def run():
            identity = rp_pairing.Identity({"identifier": "accessory-id"})
            server = await asyncio.start_server(
                lambda r, w: rp_tcp.serve_accessory(identity, {"mode": "code", "code": "246810"}, "127.0.0.1", r, w),
                "127.0.0.1", 0)
            with tempfile.TemporaryDirectory() as folder:
                code_file = os.path.join(folder, "code")
                with open(code_file, "w") as f:
                    f.write("246810")
                start = asyncio.get_running_loop().time()
                status = await rp_tcp.run_controller(f"127.0.0.1:{server.sockets[0].getsockname()[1]}", code_file,
                                                     {"identifier": "controller-id", "typing_seconds": 1.0})
                took = asyncio.get_running_loop().time() - start
            server.close()
            return status, took

        status, took = asyncio.run(run())
        self.assertEqual(status, 0)
        self.assertGreaterEqual(took, 1.0)

    @staticmethod
    async def plain_answer(channel, events):
        while True:
            body, _ = await channel.read()
            if "awaitingUserConsent" not in body.get("event", {}).get("_0", {}):
                return body
            events.append("awaiting consent")

    def test_wrong_code_is_refused(self):
        (host, identity), events = self.pair({"mode": "code", "code": "246810"}, "111111")
        self.assertIsNone(host)
        self.assertEqual(identity.trusted, {})
        self.assertEqual(events, [{"setup_failed": "host refused the proof"}])

    def test_devsims_controller_refuses_a_forged_or_damaged_identity(self):
        for fault, error in (("forge_signature", InvalidSignature), ("damage_record", InvalidTag)):
            with self.subTest(fault=fault), self.assertRaises(error):
                self.pair({"mode": "consent", "setup_fault": fault}, rp_pairing.CONSENT_PIN.decode())

    def test_a_silent_controller_sends_nothing_more_until_the_host_ends_the_connection(self):
        for fault, sent in (("silent_before_m1", 1), ("silent_before_m5", 3)):
            with self.subTest(fault=fault):
                events, bodies, host_ends = [], [], []

                async def run():
                    accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}),
                                                     {"mode": "code", "code": "246810"}, events.append, None)

                    def serve(r, w):
                        host_ends.append(w)
                        return rp_tcp.serve_channel(accessory, r, w)

                    server = await asyncio.start_server(serve, "127.0.0.1", 0)
                    reader, writer = await asyncio.open_connection("127.0.0.1", server.sockets[0].getsockname()[1])
                    channel = rp_tcp.Channel(reader, writer, "host")

                    async def send(body):
                        bodies.append(body)
                        await channel.write("plain", body)

                    async def receive():
                        message = await channel.read()
                        if message is None:
                            raise rp_pairing.ProtocolError("closed")
                        return message[0]

                    async def give_code():
                        return "246810"

                    controller = rp_pairing.Controller(rp_pairing.Identity({"identifier": "controller-id"}),
                                                       rp_tcp.Base64Codec, send, receive, events.append, fault)
                    pairing = asyncio.ensure_future(controller.pair(give_code))
                    await asyncio.sleep(1.0)
                    self.assertFalse(pairing.done())
                    for end in host_ends:
                        end.close()
                    outcome = await asyncio.wait_for(pairing, 10)
                    writer.close()
                    server.close()
                    return outcome

                self.assertIsNone(asyncio.run(run()))
                # The handshake, then M1 and M3 before M5.
                self.assertEqual(len(bodies), sent)
                self.assertIn({"setup_failed": "the device said nothing more"}, events)

    def test_an_envelope_without_the_controllers_role_or_a_number_is_dropped_unanswered(self):
        handshake = {"request": {"_0": {"handshake": {"_0": {"hostOptions": {"attemptPairVerify": True},
                                                          "wireProtocolVersion": 19}}}}}
        cases = {
            "from a device": {"originatedBy": "device", "sequenceNumber": 0},
            "from no one": {"sequenceNumber": 0},
            "no number": {"originatedBy": "host"},
            "a negative number": {"originatedBy": "host", "sequenceNumber": -1},
            "a number as text": {"originatedBy": "host", "sequenceNumber": "0"},
            "a number true": {"originatedBy": "host", "sequenceNumber": True},
        }
        for name, fields in cases.items():
            with self.subTest(name):
                events = []
                self.assertEqual(sent_to_a_new_channel([{"message": {"plain": {"_0": handshake}}, **fields}],
                                                       events.append), b"")
                self.assertEqual(list(events[0]), ["dropped"])

    def test_a_pair_setup_m1_without_method_zero_is_refused_before_the_user_is_asked(self):
        for name, items in (("no method", [(rp_pairing.STATE, b"\x01")]),
                            ("method 1", [(rp_pairing.METHOD, b"\x01"), (rp_pairing.STATE, b"\x01")]),
                            ("two methods", [(rp_pairing.METHOD, b"\x00"), (rp_pairing.METHOD, b"\x00"),
                                             (rp_pairing.STATE, b"\x01")])):
            with self.subTest(name):
                events = []
                accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}), {},
                                                 events.append, None)
                m1 = rp_pairing.pairing_data(rp_tcp.Base64Codec, rp_pairing.tlv_encode(items), "setupManualPairing")
                answer(accessory, HANDSHAKE)
                replies = answer(accessory, m1)
                self.assertEqual(len(replies), 1)  # no prompt for consent
                kind, data = rp_pairing.pairing_payload(replies[0])
                m2 = rp_pairing.tlv_decode(rp_tcp.Base64Codec.decode(data))
                self.assertEqual(rp_pairing.joined(m2, rp_pairing.STATE), b"\x02")
                self.assertNotEqual(rp_pairing.joined(m2, rp_pairing.ERROR), b"")
                self.assertEqual(events, [{"setup_failed": "M1 asks for no pair-setup"}])

    def test_the_host_handshake_carries_its_options_and_protocol_version(self):
        m1 = setup_message([(rp_pairing.METHOD, b"\x00"), (rp_pairing.STATE, b"\x01")])
        cases = [
            ("the host's handshake", [HANDSHAKE, m1], True),
            ("not asking for pair-verify", [handshake_with({"hostOptions": {"attemptPairVerify": False},
                                                            "wireProtocolVersion": 19}), m1], True),
            ("no host options", [handshake_with({"wireProtocolVersion": 19}), m1], False),
            ("options without attemptPairVerify", [handshake_with({"hostOptions": {}, "wireProtocolVersion": 19}),
                                                   m1], False),
            ("attemptPairVerify as text", [handshake_with({"hostOptions": {"attemptPairVerify": "true"},
                                                           "wireProtocolVersion": 19}), m1], False),
            ("no protocol version", [handshake_with({"hostOptions": {"attemptPairVerify": True}}), m1], False),
            ("protocol version as text", [handshake_with({"hostOptions": {"attemptPairVerify": True},
                                                          "wireProtocolVersion": "19"}), m1], False),
            ("protocol version true", [handshake_with({"hostOptions": {"attemptPairVerify": True},
                                                       "wireProtocolVersion": True}), m1], False),
            ("an empty handshake", [handshake_with({}), m1], False),
        ]
        for name, bodies, answered in cases:
            with self.subTest(name):
                accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}), {},
                                                 lambda event: None, None)
                if answered:
                    m2 = records([reply for body in bodies for reply in answer(accessory, body)])[-1]
                    self.assertEqual(rp_pairing.joined(m2, rp_pairing.STATE), b"\x02")
                else:
                    with self.assertRaises(rp_pairing.ProtocolError):
                        for body in bodies:
                            answer(accessory, body)

    def test_the_handshake_answer_tells_who_the_device_is_and_what_it_allows(self):
        cases = (("consent", {}, True, True), ("code", {"mode": "code", "code": "246810"}, True, False),
                 ("refusing", {"reject": "not offered"}, False, True))
        for name, config, pair_setup, pinless in cases:
            with self.subTest(name):
                identity = rp_pairing.Identity({"identifier": "accessory-id", "name": "Den TV", "model": "AppleTV14,1",
                                                "udid": "UDID-1"})
                accessory = rp_pairing.Accessory(identity, config, lambda event: None, None)
                (reply,) = answer(accessory, HANDSHAKE)
                self.assertEqual(reply["response"]["forRequestIdentifier"], 0)
                own = reply["response"]["_1"]["handshake"]["_0"]
                self.assertEqual((own["wireProtocolVersion"], own["minimumSupportedWireProtocolVersion"]), (19, 8))
                self.assertEqual(own["deviceOptions"]["allowsPairSetup"], pair_setup)
                self.assertEqual(own["deviceOptions"]["allowsPinlessPairing"], pinless)
                self.assertEqual(own["peerDeviceInfo"], {"udid": "UDID-1", "deviceKVSIncludesSensitiveInfo": False,
                                                         "identifier": "accessory-id", "name": "Den TV",
                                                         "model": "AppleTV14,1"})

    def test_nothing_is_answered_before_the_hosts_handshake(self):
        verify_m1 = rp_pairing.pairing_data(rp_tcp.Base64Codec, rp_pairing.tlv_encode(
            [(rp_pairing.STATE, b"\x01"), (rp_pairing.PUBLIC_KEY, bytes(32))]), "verifyManualPairing")
        cases = {
            "pair-setup M1": setup_message([(rp_pairing.METHOD, b"\x00"), (rp_pairing.STATE, b"\x01")]),
            "pair-verify M1": verify_m1,
            "pairVerifyFailed": {"event": {"_0": {"pairVerifyFailed": {}}}},
        }
        for name, body in cases.items():
            with self.subTest(name):
                events = []
                self.assertEqual(sent_to_a_new_channel([from_host(body)], events.append), b"")
                self.assertEqual(list(events[0]), ["dropped"])
                self.assertIn("before the host's handshake", events[0]["dropped"])

    def test_bodies_of_no_known_shape_end_the_channel(self):
        cases = {
            "a request that is text": {"request": "handshake"},
            "a request without a body": {"request": {}},
            "a request of another kind": {"request": {"_0": {"createListener": {}}}},
            "a handshake that is text": {"request": {"_0": {"handshake": "hello"}}},
            "an event that is text": {"event": "pairVerifyFailed"},
            "an event without a body": {"event": {}},
            "pairing data that is text": {"event": {"_0": {"pairingData": {"_0": "AAEA"}}}},
            "pairing data without data": {"event": {"_0": {"pairingData": {"_0": {"kind": "setupManualPairing"}}}}},
            "a list": ["request"],
            "a number": 5,
        }
        for name, body in cases.items():
            with self.subTest(name):
                events = []
                answered = sent_to_a_new_channel([from_host(HANDSHAKE), from_host(body)], events.append)
                self.assertIn(b"wireProtocolVersion", answered)  # the handshake's answer, and nothing after it
                self.assertEqual([list(event) for event in events], [["dropped"]])

    def test_pair_setup_steps_out_of_order_are_dropped(self):
        m1 = setup_message([(rp_pairing.METHOD, b"\x00"), (rp_pairing.STATE, b"\x01")])
        m5 = setup_message([(rp_pairing.STATE, b"\x05"), (rp_pairing.ENCRYPTED_DATA, bytes(64))])
        cases = [
            ("M3 before M1", ["m3-blank"], 0),
            ("M5 before M1", [m5], 0),
            ("M5 before M3", [m1, m5], 1),
            ("M3 again after M4", [m1, "m3", "m3"], 2),
            ("M1 again after M2", [m1, m1], 1),
            ("M1 again after M4", [m1, "m3", m1], 2),
            ("a state of no step", [setup_message([(rp_pairing.STATE, b"\x07")])], 0),
            ("no state", [setup_message([(rp_pairing.METHOD, b"\x00")])], 0),
        ]
        for name, steps, accepted in cases:
            with self.subTest(name):
                accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}), {},
                                                 lambda event: None, None)
                answer(accessory, HANDSHAKE)
                m2 = None
                with self.assertRaises(rp_pairing.ProtocolError):
                    for done, step in enumerate(steps):
                        if step == "m3-blank":
                            step = setup_message([(rp_pairing.STATE, b"\x03"), (rp_pairing.PUBLIC_KEY, bytes(384)),
                                                  (rp_pairing.PROOF, bytes(64))])
                        elif step == "m3":
                            step = m3_for(m2)
                        got = records(answer(accessory, step))
                        m2 = got[-1] if m2 is None else m2
                        self.assertLess(done, accepted, got)
                        self.assertEqual(rp_pairing.joined(got[-1], rp_pairing.ERROR), b"")

    def test_a_new_pair_setup_opens_once_the_last_one_has_ended(self):
        m1 = setup_message([(rp_pairing.METHOD, b"\x00"), (rp_pairing.STATE, b"\x01")])
        # How the last exchange ended: a refused proof (a code other than the consent PIN), a refused M2.
        for name, config, first in (("refused M4", {"mode": "code", "code": "111111"}, ["m3"]),
                                    ("refused M2", {"setup_fault": "error_m2"}, [])):
            with self.subTest(name):
                events = []
                accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}), config,
                                                 events.append, None)
                answer(accessory, HANDSHAKE)
                m2 = records(answer(accessory, m1))[-1]
                for step in first:
                    self.assertNotEqual(rp_pairing.joined(records(answer(accessory, m3_for(m2)))[-1],
                                                          rp_pairing.ERROR), b"")
                self.assertEqual([list(e) for e in events], [["setup_failed"]])
                again = records(answer(accessory, m1))[-1]
                self.assertEqual(rp_pairing.joined(again, rp_pairing.STATE), b"\x02")

    def test_an_m5_that_does_not_open_verify_or_read_is_refused_in_m6(self):
        m1 = setup_message([(rp_pairing.METHOD, b"\x00"), (rp_pairing.STATE, b"\x01")])
        controller = rp_pairing.Identity({"identifier": "controller-id"})

        def m5_for(key, spoil):
            aead = ChaCha20Poly1305(rp_pairing.hkdf(key, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info"))
            if spoil == "another key":
                aead = ChaCha20Poly1305(bytes(32))
            signer = controller
            if spoil in UNREADABLE_INFO:
                signer = rp_pairing.Identity({"identifier": "controller-id"})
                signer.info = UNREADABLE_INFO[spoil]
            if spoil == "identifier that is no text":
                signer = rp_pairing.Identity({"identifier": UndecodableIdentifier("controller")})
            record = signer.signed_record(key, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info",
                                          forged=spoil == "forged signature")
            sealed = aead.encrypt(rp_pairing.nonce(b"PS-Msg05"), record, None)
            return setup_message([(rp_pairing.ENCRYPTED_DATA, sealed), (rp_pairing.STATE, b"\x05")])

        for spoil, reason in (("another key", "M5 does not open"),
                              ("forged signature", "controller signature does not verify"),
                              ("info that is text", "M5 identity is not readable"),
                              ("altIRK that is text", "M5 identity is not readable"),
                              ("identifier that is no text", "M5 identity is not readable")):
            with self.subTest(spoil):
                events = []
                device = rp_pairing.Identity({"identifier": "accessory-id"})
                accessory = rp_pairing.Accessory(device, {}, events.append, None)
                answer(accessory, HANDSHAKE)
                m2 = records(answer(accessory, m1))[-1]
                a_pub, key, proof, _ = srp6a.client(os.urandom(32), rp_pairing.CONSENT_PIN,
                                                    rp_pairing.joined(m2, rp_pairing.SALT),
                                                    rp_pairing.joined(m2, rp_pairing.PUBLIC_KEY))
                m3 = setup_message([(rp_pairing.STATE, b"\x03"), (rp_pairing.PUBLIC_KEY, a_pub),
                                    (rp_pairing.PROOF, proof)])
                self.assertEqual(rp_pairing.joined(records(answer(accessory, m3))[-1], rp_pairing.ERROR), b"")
                m6 = records(answer(accessory, m5_for(key, spoil)))[-1]
                self.assertEqual(m6, [(rp_pairing.STATE, b"\x06"), (rp_pairing.ERROR, b"\x02")])
                self.assertEqual(events, [{"setup_failed": reason}])
                self.assertEqual(device.trusted, {})
                # The refusal ended the exchange: the host may start again.
                again = records(answer(accessory, m1))[-1]
                self.assertEqual(rp_pairing.joined(again, rp_pairing.STATE), b"\x02")

    def test_a_device_that_lets_any_controller_in_takes_an_identifier_that_is_no_text(self):
        events = []
        accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}),
                                         {"accept_any_controller": True}, events.append, None)
        host = rp_host.Host(rp_pairing.Identity({"identifier": UndecodableIdentifier("controller")}))

        async def run():
            server = await asyncio.start_server(lambda r, w: rp_tcp.serve_channel(accessory, r, w), "127.0.0.1", 0)
            try:
                await host.connect("127.0.0.1", server.sockets[0].getsockname()[1])
                await host.verify(None, check=False)
            finally:
                host.close()
                server.close()
        asyncio.run(run())
        self.assertEqual(events, [{"verified": "\ufffdcontroller"}])

    def test_devsims_controller_gives_up_when_the_host_refuses_its_identity(self):
        replies = iter([{"response": {}}, "m2", "m4", "m6"])
        server = srp6a.Server(os.urandom(16), b"246810", os.urandom)
        events = []

        async def send(body):
            sent.append(body)

        async def receive():
            step = next(replies)
            if step == "m2":
                return setup_message([(rp_pairing.STATE, b"\x02"), (rp_pairing.SALT, server.salt),
                                      (rp_pairing.PUBLIC_KEY, server.b_pub)])
            if step == "m4":
                _, a_pub = [rp_pairing.joined(rp_pairing.tlv_decode(rp_tcp.Base64Codec.decode(
                    rp_pairing.pairing_payload(sent[-1])[1])), kind) for kind in (rp_pairing.STATE,
                                                                                   rp_pairing.PUBLIC_KEY)]
                outcome = server.process(a_pub)
                return setup_message([(rp_pairing.STATE, b"\x04"), (rp_pairing.PROOF, outcome[2])])
            if step == "m6":
                return setup_message([(rp_pairing.STATE, b"\x06"), (rp_pairing.ERROR, b"\x02")])
            return step

        async def give_code():
            return "246810"

        sent = []
        controller = rp_pairing.Controller(rp_pairing.Identity({"identifier": "controller-id"}), rp_tcp.Base64Codec,
                                           send, receive, events.append)
        self.assertIsNone(asyncio.run(controller.pair(give_code)))
        self.assertEqual(events, [{"setup_failed": "host refused the identity"}])

    def test_create_listener_must_name_the_pair_verify_secret_and_tcp(self):
        secret = bytes(range(32))
        right = base64.b64encode(secret).decode()
        cases = {
            "the secret and tcp": ({"key": right, "transportProtocolType": "tcp"}, True),
            "another key": ({"key": base64.b64encode(bytes(32)).decode(), "transportProtocolType": "tcp"}, False),
            "the secret without padding": ({"key": right.rstrip("="), "transportProtocolType": "tcp"}, False),
            "the secret in URL-safe base64": ({"key": base64.urlsafe_b64encode(bytes([0xFB]) * 32).decode(),
                                               "transportProtocolType": "tcp"}, False),
            "no key": ({"transportProtocolType": "tcp"}, False),
            "udp": ({"key": right, "transportProtocolType": "udp"}, False),
            "no transport": ({"key": right}, False),
            "no dictionary": ("listen", False),
        }
        for name, (listener, opens) in cases.items():
            with self.subTest(name):
                accessory = rp_pairing.Accessory(rp_pairing.Identity({"identifier": "accessory-id"}), {},
                                                 lambda event: None, None)
                accessory.tunnel_key = secret if name != "the secret in URL-safe base64" else bytes([0xFB]) * 32
                accessory.channel = (bytes(32), bytes([1]) * 32)  # as a pair-verify leaves them
                opened = []

                async def open_listener(key):
                    opened.append(key)
                    return 4321

                accessory.open_listener = open_listener
                request = json.dumps({"request": {"_0": {"createListener": listener}}}).encode()
                sealed = ChaCha20Poly1305(bytes(32)).encrypt(bytes(12), request, None)
                if opens:
                    reply = ChaCha20Poly1305(bytes([1]) * 32).decrypt(
                        bytes(12), asyncio.run(accessory.handle_encrypted(sealed)), None)
                    self.assertEqual(json.loads(reply), {"response": {"_1": {"createListener": {"port": 4321}}}})
                    self.assertEqual(opened, [secret])
                else:
                    with self.assertRaises(rp_pairing.ProtocolError):
                        asyncio.run(accessory.handle_encrypted(sealed))
                    self.assertEqual(opened, [])

    def test_unknown_setup_faults_are_refused(self):
        with self.assertRaises(ValueError):
            rp_pairing.setup_fault({"setup_fault": "m1_state"}, "accessory")
        self.assertIsNone(rp_pairing.setup_fault({}, "controller"))

    def test_opack_round_trip(self):
        value = {"altIRK": bytes(16), "name": "x" * 40, "n": 300, "ok": True}
        self.assertEqual(opack.decode(opack.encode(value)), value)
        self.assertEqual(opack.encode({}), b"\xe0")


if __name__ == "__main__":
    unittest.main()
