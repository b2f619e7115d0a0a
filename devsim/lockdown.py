"""The device's lockdown service (port 62078): values, sessions, pairing, and StartService, which opens a
one-use port for a service registered under `registry.LOCKDOWN`."""
import logging
import os
import time
import uuid

import pki
import registry
import services  # noqa: F401  (registers the services StartService opens)
from exchange import request_loop

log = logging.getLogger("devsim.lockdown")

LOCKDOWN_PORT = 62078
PROTOCOL_VERSION = "2"

# What a device tells a host before a session: who it is, and what pairing needs. Everything else
# (other keys, every domain) needs a session.
# Services that came with 17: a device before it does not know them.
SINCE_17 = ("com.apple.internal.devicecompute.CoreDeviceProxy",)

BASIC_VALUES = ("BuildVersion", "CPUArchitecture", "ChipID", "DeviceClass", "DeviceName", "DevicePublicKey",
                "HardwareModel", "ProductName", "ProductType", "ProductVersion", "ProtocolVersion",
                "UniqueChipID", "UniqueDeviceID", "WiFiAddress")


def error_reply(request, name):
    return {"Request": request, "Error": name}


class Lockdown:
    def __init__(self, device, trusted=False, network=False):
        self.device = device
        self.session = None
        self.trusted = trusted  # reached inside a trusted tunnel: values are open as in a session
        self.network = network  # reached over the network (its own address, or the multiplexer's network link)

    def values_open(self):
        return self.trusted or self.session is not None

    async def serve(self, stream):
        await request_loop(self.device, stream, "lockdown", "Request", self.handle)

    async def handle(self, kind, message):
        handler = self.requests.get(kind)
        if handler is None:
            return error_reply(kind, "InvalidRequest" if kind else "MissingRequest"), None
        return await handler(self, message)

    async def query_type(self, message):
        return {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}, None

    async def get_value(self, message):
        domain, key = message.get("Domain"), message.get("Key")
        if (domain is not None and not isinstance(domain, str)) or (key is not None and not isinstance(key, str)):
            return error_reply("GetValue", "MissingValue"), None
        if not self.values_open() and (domain or (key is not None and key not in BASIC_VALUES)):
            return error_reply("GetValue", "GetProhibited"), None
        value = await self.value(domain, key)
        if value is not None and not self.values_open() and key is None:
            value = {k: v for k, v in value.items() if k in BASIC_VALUES}
        if value is None:
            return error_reply("GetValue", "MissingValue"), None
        reply = {"Request": "GetValue"}
        if domain is not None:
            reply["Domain"] = domain
        if key is not None:
            reply["Key"] = key
        reply["Value"] = value
        return reply, None

    async def value(self, domain, key):
        """A stored value, or one the device works out as it is asked (its protocol version and clock)."""
        if domain:
            return await self.device.value(domain, key)
        live = {"ProtocolVersion": PROTOCOL_VERSION, "TimeIntervalSince1970": time.time()}
        if key in live:
            return live[key]
        value = await self.device.value(domain, key)
        if key is None and value is not None:
            value = {**value, **live}
        return value

    async def set_value(self, message):
        domain, key, value = message.get("Domain"), message.get("Key"), message.get("Value")
        if not self.values_open():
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

        async def upgrade(stream, send):
            if not await start_device_tls(device, stream, pairing):
                return False
            self.session = pairing
            return True
        return reply, upgrade

    async def stop_session(self, message):
        if self.session is None:
            return error_reply("StopSession", "SessionInactive"), None
        self.session = None

        async def downgrade(stream, send):
            await stream.stop_tls()
            return True
        return {"Request": "StopSession"}, downgrade

    async def start_service(self, message):
        name = message.get("Service")
        if self.session is None:
            return error_reply("StartService", "SessionInactive"), None
        if (not isinstance(name, str) or registry.lookup(registry.LOCKDOWN, name) is None
                or name in self.device.missing_services or (name in SINCE_17 and self.device.os_major() < 17)):
            return error_reply("StartService", "InvalidService"), None
        device = self.device
        # A device with an address of its own takes the service's connection there too.
        port = await device.sim.listen_service(device) if device.tcp_server is not None else None
        port = device.open_service_port(name, self.session, port)
        return {"Request": "StartService", "Service": name, "Port": port,
                "EnableServiceSSL": name in self.device.service_ssl}, None

    async def goodbye(self, message):
        async def close(stream, send):
            stream.close()
            return False
        return {"Request": "Goodbye", "Result": "Success"}, close

    async def pair(self, message):
        device = self.device
        if self.network:
            # A device asks its user to trust a host only over USB; over the network it pairs no one.
            return error_reply("Pair", "PairingProhibitedOverThisConnection"), None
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
        # The root certifies both the host's certificate and the device's: the device checks the record holds
        # together before it asks its user.
        root_key = root_cert.public_key()
        if not pki.signed_by(device_cert, root_key) or not pki.signed_by(host_cert, root_key):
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

    async def unpair(self, message):
        """A host asks the device to forget it; its next session is refused. Before a session the pairing's
        host identifier is all that names the host; in a session a host may take back only its own pairing."""
        await self.device.ensure_preset_pairing()
        record = message.get("PairRecord")
        host_id = record.get("HostID") if isinstance(record, dict) else None
        if not isinstance(host_id, str) or host_id not in self.device.hosts or \
                (self.session is not None and host_id != self.session.host_id):
            return error_reply("Unpair", "InvalidHostID"), None
        self.device.forget_hosts([host_id])
        return {"Request": "Unpair"}, None

    requests = {
        "QueryType": query_type, "GetValue": get_value, "SetValue": set_value,
        "StartSession": start_session, "StopSession": stop_session,
        "StartService": start_service, "Pair": pair, "Unpair": unpair, "Goodbye": goodbye,
    }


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
