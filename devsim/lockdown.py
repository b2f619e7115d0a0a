"""The device's lockdown service (port 62078) and the dispatch of the ports it opens for services."""
import logging
import os
import struct
import uuid

import faults
import pki
import services
from framing import FrameError, encode_plist, read_service_message, service_frame
from streams import SocketTransport, Stream

log = logging.getLogger("devsim.lockdown")


def error_reply(request, name):
    return {"Request": request, "Error": name}


async def send_service_reply(device, stream, kind, message, reply, binary=False):
    """Frames and writes one lockdown-style reply, applying an injected fault for this kind of request.

    Returns (whether the connection goes on, whether the real reply went out)."""
    fault = device.sim.faults.take(kind, device.udid, message)
    payload = encode_plist(faults.rewrite_reply(fault, reply), binary=binary)

    def oversized(length):
        return struct.pack(">I", 0xFFFFFFFF if length is None else int(length) & 0xFFFFFFFF)

    alive = await faults.deliver(stream, fault, service_frame, oversized, payload)
    return alive, not faults.spoils(fault)


class Lockdown:
    def __init__(self, device, stream):
        self.device = device
        self.stream = stream
        self.session = None

    async def run(self):
        while True:
            message = await read_service_message(self.stream)
            if message is None:
                return
            kind = message.get("Request")
            kind = kind if isinstance(kind, str) else ""
            self.device.sim.record_request("lockdown", self.device.udid, kind, message)
            log.debug("lockdown %s: %s", self.device.udid, kind)
            reply, after = await self.handle(kind, message)
            alive, replied = await send_service_reply(self.device, self.stream, kind, message, reply,
                                                      binary=self.device.binary_replies)
            if not alive:
                return
            if after is not None and replied and not await after():
                return

    async def handle(self, kind, message):
        handler = {
            "QueryType": self.query_type, "GetValue": self.get_value, "SetValue": self.set_value,
            "StartSession": self.start_session, "StopSession": self.stop_session,
            "StartService": self.start_service, "Pair": self.pair, "Goodbye": self.goodbye,
        }.get(kind)
        if handler is None:
            return error_reply(kind, "InvalidRequest" if kind else "MissingRequest"), None
        return await handler(message)

    async def query_type(self, message):
        return {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}, None

    async def get_value(self, message):
        domain, key = message.get("Domain"), message.get("Key")
        if (domain is not None and not isinstance(domain, str)) or (key is not None and not isinstance(key, str)):
            return error_reply("GetValue", "MissingValue"), None
        value = await self.device.value(domain, key)
        if value is None:
            return error_reply("GetValue", "MissingValue"), None
        reply = {"Request": "GetValue"}
        if domain is not None:
            reply["Domain"] = domain
        if key is not None:
            reply["Key"] = key
        reply["Value"] = value
        return reply, None

    async def set_value(self, message):
        domain, key, value = message.get("Domain"), message.get("Key"), message.get("Value")
        if self.session is None:
            return error_reply("SetValue", "SessionInactive"), None
        if not isinstance(key, str) or value is None or (domain is not None and not isinstance(domain, str)):
            return error_reply("SetValue", "MissingValue"), None
        self.device.set_value(domain, key, value)
        return {"Request": "SetValue"}, None

    async def start_session(self, message):
        device = self.device
        await device.ensure_preset_pairing()
        host_id, buid = message.get("HostID"), message.get("SystemBUID")
        if self.session is not None:
            return error_reply("StartSession", "SessionActive"), None
        if not isinstance(host_id, str) or not isinstance(buid, str):
            return error_reply("StartSession", "InvalidHostID"), None
        pairing = device.hosts.get(host_id)
        if pairing is None or pairing.system_buid != buid:
            return error_reply("StartSession", "InvalidHostID"), None
        reply = {"Request": "StartSession", "SessionID": str(uuid.uuid4()).upper(),
                 "EnableSessionSSL": device.session_ssl}
        if not device.session_ssl:
            self.session = pairing
            return reply, None

        async def upgrade():
            if not await start_device_tls(device, self.stream, pairing):
                return False
            self.session = pairing
            return True
        return reply, upgrade

    async def stop_session(self, message):
        if self.session is None:
            return error_reply("StopSession", "SessionInactive"), None
        self.session = None

        async def downgrade():
            await self.stream.stop_tls()
            return True
        return {"Request": "StopSession"}, downgrade

    async def start_service(self, message):
        name = message.get("Service")
        if self.session is None:
            return error_reply("StartService", "SessionInactive"), None
        if not isinstance(name, str) or services.lookup(name) is None:
            return error_reply("StartService", "InvalidService"), None
        port = self.device.open_service_port(name, self.session)
        return {"Request": "StartService", "Service": name, "Port": port,
                "EnableServiceSSL": name in self.device.service_ssl}, None

    async def goodbye(self, message):
        async def close():
            self.stream.close()
            return False
        return {"Request": "Goodbye", "Result": "Success"}, close

    async def pair(self, message):
        device = self.device
        record = message.get("PairRecord")
        if not isinstance(record, dict):
            return error_reply("Pair", "InvalidPairRecord"), None
        host_id, buid = record.get("HostID"), record.get("SystemBUID")
        host_cert = pki.load_certificate(record.get("HostCertificate"))
        device_cert = pki.load_certificate(record.get("DeviceCertificate"))
        root_cert = pki.load_certificate(record.get("RootCertificate"))
        if not isinstance(host_id, str) or not isinstance(buid, str) or host_cert is None or root_cert is None:
            return error_reply("Pair", "InvalidPairRecord"), None
        if device_cert is None or not pki.same_public_key(device_cert, await device.key()):
            return error_reply("Pair", "InvalidPairRecord"), None
        trust = device.trust
        if trust.answered < trust.pending:
            trust.answered += 1
            return error_reply("Pair", "PairingDialogResponsePending"), None
        trust.answered = 0
        if trust.result != "accept":
            return error_reply("Pair", trust.result), None
        escrow = os.urandom(32) if trust.escrow_bag else None
        device.trust_record(record, escrow)
        reply = {"Request": "Pair"}
        if escrow is not None:
            reply["EscrowBag"] = escrow
        return reply, None


async def start_device_tls(device, stream, pairing):
    """TLS as the server with the pairing's device certificate. The host must present a certificate of
    that pairing: its host certificate, or its root certificate (which some hosts present instead)."""
    try:
        peer = await stream.start_tls_server(pairing.device_cert_der, pki.private_key_pem(await device.key()))
    except Exception as exc:
        log.info("TLS handshake with host failed on %s: %s", device.udid, exc)
        stream.close()
        return False
    if peer is None or peer not in (pairing.host_cert_der, pairing.root_cert_der):
        log.info("host presented a certificate that is not the pairing's on %s", device.udid)
        stream.close()
        return False
    return True


async def serve_port(device, stream, service=None):
    """A connection the multiplexer relays to the device: lockdown, or the (service name, session pairing)
    that StartService opened the port for."""
    try:
        if service is None:
            await Lockdown(device, stream).run()
            return
        name, pairing = service
        if name in device.service_ssl and not await start_device_tls(device, stream, pairing):
            return
        await services.lookup(name)(device, stream)
    except (FrameError, ConnectionError) as exc:
        log.info("device %s connection dropped: %s", device.udid, exc)
    finally:
        stream.close()


async def serve_socket(device, reader, writer):
    """Lockdown reached over TCP without the multiplexer (validation by address)."""
    stream = Stream(SocketTransport(reader, writer))
    if not device.attached:
        stream.close()
        return
    device.streams.add(stream)
    try:
        await serve_port(device, stream)
    finally:
        device.streams.discard(stream)
