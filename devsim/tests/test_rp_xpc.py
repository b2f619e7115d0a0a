"""A device's untrusted tunnel service through its transport-free handler: devsim's controller role pairs with it
by consent, the device's trust script decides (accept, decline, pending), the pairing outlives the connection,
and untrusting the device (or its remote pairings alone) forgets it."""
import asyncio
import copy
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import remote_xpc  # noqa: E402
import rp_pairing  # noqa: E402
import rp_xpc  # noqa: E402
import xpc  # noqa: E402
from control import Control  # noqa: E402
from simulator import Simulator  # noqa: E402


def host_envelope(body, sequence):
    return {"mangledTypeName": rp_xpc.ENVELOPE_TYPE,
            "value": {"message": {"plain": {"_0": body}}, "originatedBy": "host", "sequenceNumber": xpc.UInt64(sequence)}}


class UntrustedTunnelServiceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="devsim-rp-xpc-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sim = Simulator(self.dir, listen_lockdown=None)

    def device(self, spec):
        return asyncio.run(self.sim.add_device({"udid": "RPXPC-1", **spec})).device

    def pair(self, device):
        """devsim's controller over one new connection; (its result, the envelopes the device sent)."""
        channel = rp_xpc.device_channel(device)
        answers, sent = [], []

        async def send(body):
            async for envelope in channel.handle(host_envelope(body, len(sent))):
                sent.append(envelope)
                inner = envelope["value"]["message"]["plain"]["_0"]
                if "awaitingUserConsent" not in inner.get("event", {}).get("_0", {}):
                    answers.append(inner)

        async def receive():
            return answers.pop(0)

        async def consent_pin():
            return rp_pairing.CONSENT_PIN.decode()

        controller = rp_pairing.Controller(rp_pairing.Identity({"identifier": "host-id"}), rp_xpc.DataCodec, send,
                                           receive, lambda event: None)
        return asyncio.run(controller.pair(consent_pin)), sent

    def test_accepted_prompt_pairs_and_the_pairing_outlives_the_connection(self):
        device = self.device({"trust": {"pending": 1, "result": "accept"}, "remote_pairing": {"alt_irk": "11" * 16}})
        started = time.monotonic()
        host, sent = self.pair(device)
        self.assertGreaterEqual(time.monotonic() - started, rp_xpc.PENDING_SECONDS * 0.9)
        self.assertEqual(host["alt_irk"], "11" * 16)
        self.assertEqual(host["udid"], "RPXPC-1")
        self.assertIn("host-id", rp_xpc.remote_identity(device).trusted)
        envelope = sent[0]
        self.assertEqual(envelope["mangledTypeName"], "RemotePairing.ControlChannelMessageEnvelope")
        self.assertEqual(envelope["value"]["originatedBy"], "device")
        self.assertEqual([e["value"]["sequenceNumber"] for e in sent], list(range(len(sent))))
        self.assertIsInstance(envelope["value"]["sequenceNumber"], xpc.UInt64)
        self.assertIn("awaitingUserConsent", sent[1]["value"]["message"]["plain"]["_0"]["event"]["_0"])
        kinds = [r["request"] for r in self.sim.requests if r["service"] == "remote_pairing"]
        self.assertEqual(kinds, ["paired"])

        asyncio.run(Control(self.sim, None).handle({"op": "forget_remote_pairings", "udid": "RPXPC-1"}))
        self.assertEqual(rp_xpc.remote_identity(device).trusted, {})
        self.pair(device)
        asyncio.run(Control(self.sim, None).handle({"op": "untrust", "udid": "RPXPC-1"}))
        self.assertEqual(rp_xpc.remote_identity(device).trusted, {})

    def test_declined_prompt_is_a_rejection_with_its_reason(self):
        device = self.device({"trust": {"pending": 0, "result": "UserDeniedPairing"}})
        with self.assertRaises(rp_pairing.ProtocolError):  # no pairing data follows the rejection
            self.pair(device)
        kinds = [(r["request"], r["message"]) for r in self.sim.requests if r["service"] == "remote_pairing"]
        self.assertEqual(kinds, [("setup_failed", "UserDeniedPairing")])
        self.assertEqual(rp_xpc.remote_identity(device).trusted, {})

    def test_a_message_that_is_not_a_plain_envelope_hangs_up(self):
        channel = rp_xpc.device_channel(self.device({}))

        async def run(body):
            return [reply async for reply in channel.handle(body)]

        handshake = host_envelope({"request": {"_0": {"handshake": {"_0": {"hostOptions": {"attemptPairVerify": True},
                                                                         "wireProtocolVersion": 19}}}}}, 0)

        def spoilt(change):
            body = copy.deepcopy(handshake)
            change(body)
            return body

        for body in ({"value": {"message": {"streamEncrypted": {"_0": b""}}}}, "text", {"mangledTypeName": "x"},
                     host_envelope({"event": {"_0": {"pairingData": {"_0": {"data": "text", "kind": "x"}}}}}, 0),
                     spoilt(lambda b: b.update(mangledTypeName="RemotePairing.Other")),
                     spoilt(lambda b: b.pop("mangledTypeName")),
                     spoilt(lambda b: b["value"].update(originatedBy="device")),
                     spoilt(lambda b: b["value"].pop("originatedBy")),
                     spoilt(lambda b: b["value"].update(sequenceNumber=0)),  # signed, not the envelope's unsigned
                     spoilt(lambda b: b["value"].pop("sequenceNumber"))):
            with self.subTest(body=body):
                with self.assertRaises(remote_xpc.HangUp):
                    asyncio.run(run(body))

    def test_pair_setup_before_the_handshake_hangs_up(self):
        channel = rp_xpc.device_channel(self.device({}))
        m1 = rp_pairing.pairing_data(rp_xpc.DataCodec, rp_pairing.tlv_encode(
            [(rp_pairing.METHOD, b"\x00"), (rp_pairing.STATE, b"\x01")]), "setupManualPairing")

        async def run():
            return [reply async for reply in channel.handle(host_envelope(m1, 0))]

        with self.assertRaises(remote_xpc.HangUp):
            asyncio.run(run())
        dropped = [r["message"] for r in self.sim.requests if r["service"] == "remote_pairing"]
        self.assertEqual(len(dropped), 1)
        self.assertIn("before the host's handshake", dropped[0])


if __name__ == "__main__":
    unittest.main()
