"""The simulated device multiplexer: device list, notices, pair records and relayed connections."""
import asyncio
import logging
import struct

import faults
import ports
from config_check import is_integer
from framing import MUX_VERSION, FrameError, decode_plist_dict, encode_plist, mux_packet, read_mux_packet
from lockdown import LOCKDOWN_PORT
from streams import SocketTransport, Stream

log = logging.getLogger("devsim.mux")

RESULT_OK = 0
RESULT_BAD_COMMAND = 1
RESULT_BAD_DEVICE = 2
RESULT_CONNECTION_REFUSED = 3
RESULT_BAD_VERSION = 6


def swap16(value):
    return ((value & 0xFF) << 8) | ((value >> 8) & 0xFF)


def result(number):
    return {"MessageType": "Result", "Number": number}


def network_address_bytes(layout, address):
    """Raw socket-address bytes as the multiplexer reports them for a network device."""
    port_be = struct.pack(">H", LOCKDOWN_PORT)
    if address.version == 4:
        head = b"\x02\x00" if layout == "ipv4" else b"\x10\x02"
        return head + port_be + address.packed + bytes(8)
    head = b"\x17\x00" if layout == "ipv6" else b"\x1c\x17"
    return head + port_be + bytes(4) + address.packed + bytes(4)


def properties(link, device_id):
    props = {"ConnectionType": link.connection, "DeviceID": device_id}
    if link.connection == "USB":
        props.update({"ConnectionSpeed": 480000000, "LocationID": 0x01100000 + device_id,
                      "ProductID": 0x12A8, "SerialNumber": link.udid, "USBSerialNumber": link.udid.replace("-", "")})
    else:
        props.update({"EscapedFullServiceName": f"{link.device.wifi_mac}@fe80::1._apple-mobdev2._tcp.local.",
                      "InterfaceIndex": 2, "SerialNumber": link.udid})
    if link.network_address_raw is not None:
        props["NetworkAddress"] = link.network_address_raw
    elif link.address is not None:
        props["NetworkAddress"] = network_address_bytes(link.address_layout, link.address)
    props.update(link.extra_properties)
    for key in link.omit_properties:
        props.pop(key, None)
    return props


def attached_notice(link, device_id=None):
    device_id = link.device_id if device_id is None else device_id
    return {"MessageType": "Attached", "DeviceID": device_id, "Properties": properties(link, device_id)}


def notice(link, kind, device_id):
    """The notice of `kind` for a link as it was when it came, went or was paired (a re-plugged link has a new id
    since)."""
    return attached_notice(link, device_id) if kind == "Attached" else {"MessageType": kind, "DeviceID": device_id}


# The encoded ReadPairRecord reply of each record, by UDID, with the record it holds: a record is read far more often
# than it changes, and encoding its bytes as XML text is most of what answering costs.
_record_replies = {}


def record_reply(udid, data, reply):
    cached = _record_replies.get(udid)
    if cached is None or cached[0] != data:
        cached = (data, encode_plist(reply))
        _record_replies[udid] = cached
    return cached[1]


# The last ListDevices reply encoded, by its repr (which gives every value, its type and the order of every key): the
# list seldom changes from one request to the next, and encoding fifty devices costs twenty times comparing them.
_list_reply = (None, None)


def list_reply(reply):
    global _list_reply
    key = repr(reply)
    if _list_reply[0] != key:
        _list_reply = (key, encode_plist(reply))
    return _list_reply[1]


def served_elsewhere(sim, kind, message):
    """The channel a request leaves this process on, when another one answers it."""
    if sim.share is None:
        return None
    udid = None
    if kind == "Connect":
        link = sim.links.get(message.get("DeviceID")) if is_integer(message.get("DeviceID")) else None
        udid = link.udid if link is not None else None
    elif kind in ("ReadPairRecord", "SavePairRecord", "DeletePairRecord"):
        udid = message.get("PairRecordID") if isinstance(message.get("PairRecordID"), str) else None
    return sim.share.channel_for(udid)


def served_elsewhere_by_payload(sim, payload):
    """served_elsewhere for a request still encoded; None for one that does not read as a request."""
    try:
        message = decode_plist_dict(payload)
    except FrameError:
        return None
    return served_elsewhere(sim, message.get("MessageType"), message)


class MuxClient:
    def __init__(self, sim, stream, routed_here=False):
        """`routed_here`: process 0 sent this connection here for its first request, which is answered here then,
        so that a request the processes would route differently goes from one to the other at most once."""
        self.sim = sim
        self.stream = stream
        self.routed_here = routed_here

    async def send(self, kind, udid, message, tag, reply, encoded=None):
        """Writes one reply, spoiled by an injected fault if one applies; `encoded`, when given, is the reply
        already encoded.

        Returns (whether the connection goes on, whether the real reply went out)."""
        fault = self.sim.faults.take(kind, udid, message)
        rewritten = faults.rewrite_reply(fault, reply)
        payload = encoded if encoded is not None and rewritten is reply else encode_plist(rewritten)

        def oversized(length):
            announced = 0xFFFFFFFF if length is None else int(length)
            return struct.pack("<IIII", announced, 1, 8, tag)

        alive = await faults.deliver(self.stream, fault, lambda p: mux_packet(p, tag), oversized, payload)
        return alive, not faults.spoils(fault)

    async def reply(self, kind, udid, message, tag, reply, encoded=None):
        """Writes one reply; returns whether the connection goes on."""
        return (await self.send(kind, udid, message, tag, reply, encoded))[0]

    async def run(self):
        try:
            while True:
                packet = await read_mux_packet(self.stream)
                if packet is None:
                    return
                (version, _, tag), message = packet
                if message is None:
                    # A packet of another protocol version, or not a property list by its header's message type.
                    number = RESULT_BAD_VERSION if version != MUX_VERSION else RESULT_BAD_COMMAND
                    if not await self.reply("", None, {}, tag, result(number)):
                        return
                    continue
                kind = message.get("MessageType")
                kind = kind if isinstance(kind, str) else ""
                self.sim.record_request("usbmuxd", None, kind, message)
                log.debug("multiplexer request %s", kind)
                if not await self.handle(kind, message, tag):
                    return
        except (FrameError, ConnectionError) as exc:
            log.info("multiplexer client dropped: %s", exc)
        finally:
            self.stream.close()

    async def handle(self, kind, message, tag):
        """Returns False when this connection is done as a multiplexer connection."""
        sim = self.sim
        channel = None if self.routed_here else served_elsewhere(sim, kind, message)
        self.routed_here = False
        if channel is not None:
            try:
                await self.stream.hand_over(sim.share, channel, mux_packet(encode_plist(message), tag))
            except OSError as exc:
                log.warning("could not hand a %s request to the process serving its device: %s", kind, exc)
            return False
        if kind == "ListDevices":
            reply = {"DeviceList": [attached_notice(link) for link in sim.links.values() if link.listed]}
            return await self.reply(kind, None, message, tag, reply, list_reply(reply))
        if kind == "Listen":
            return await self.listen(message, tag)
        if kind == "ReadBUID":
            return await self.reply(kind, None, message, tag, {"BUID": sim.buid})
        if kind == "ReadPairRecord":
            udid = message.get("PairRecordID")
            device = sim.by_udid(udid) if isinstance(udid, str) else None
            if device is not None:
                await device.ensure_preset_pairing()
            data = sim.pair_records.get(udid) if isinstance(udid, str) else None
            if data is None:
                return await self.reply(kind, udid, message, tag, result(RESULT_BAD_DEVICE))
            reply = {"PairRecordData": data}
            return await self.reply(kind, udid, message, tag, reply, record_reply(udid, data, reply))
        if kind == "SavePairRecord":
            udid, data = message.get("PairRecordID"), message.get("PairRecordData")
            if not isinstance(udid, str) or not isinstance(data, bytes):
                return await self.reply(kind, None, message, tag, result(RESULT_BAD_COMMAND))
            device = sim.by_udid(udid)
            if device is not None:
                device.preset_pairing = False
            sim.pair_records[udid] = data
            alive = await self.reply(kind, udid, message, tag, result(RESULT_OK))
            # As a multiplexer does once a device has a host's record: Listen clients hear that it is paired.
            for link in (device.links if device is not None else []):
                if link.listed:
                    sim.notify(link, "Paired")
            return alive
        if kind == "DeletePairRecord":
            udid = message.get("PairRecordID")
            device = sim.by_udid(udid) if isinstance(udid, str) else None
            if device is not None:
                device.preset_pairing = False
            found = isinstance(udid, str) and sim.pair_records.pop(udid, None) is not None
            return await self.reply(kind, udid, message, tag, result(RESULT_OK if found else RESULT_BAD_DEVICE))
        if kind == "Connect":
            return await self.connect(message, tag)
        return await self.reply(kind, None, message, tag, result(RESULT_BAD_COMMAND))

    async def listen(self, message, tag):
        queue = asyncio.Queue()
        for link in self.sim.links.values():
            if link.listed:
                queue.put_nowait((link, "Attached", link.device_id))
        if not await self.reply("Listen", None, message, tag, result(RESULT_OK)):
            return False
        self.sim.listeners.add(queue)
        hooks, self.sim.first_listen_hooks = self.sim.first_listen_hooks, []
        for hook in hooks:
            hook()
        closed = asyncio.ensure_future(self.stream.read_some())
        try:
            while True:
                getter = asyncio.ensure_future(queue.get())
                done, _ = await asyncio.wait({getter, closed}, return_when=asyncio.FIRST_COMPLETED)
                if closed in done:
                    if not closed.result():
                        getter.cancel()
                        return False
                    # A listening client has nothing to say; whatever it sends is ignored.
                    closed = asyncio.ensure_future(self.stream.read_some())
                    if getter not in done:
                        getter.cancel()
                        continue
                link, kind, device_id = getter.result()
                event = notice(link, kind, device_id)
                if not await self.reply(event["MessageType"], link.udid, event, 0, event):
                    return False
        finally:
            self.sim.listeners.discard(queue)
            closed.cancel()

    async def connect(self, message, tag):
        device_id, port_number = message.get("DeviceID"), message.get("PortNumber")
        if not is_integer(device_id):
            # A boolean would otherwise pass for the device with id 1 (True == 1 and hashes alike).
            return await self.reply("Connect", None, message, tag, result(RESULT_BAD_COMMAND))
        link = self.sim.links.get(device_id)
        if link is None or not link.listed:
            return await self.reply("Connect", None, message, tag, result(RESULT_BAD_DEVICE))
        device = link.device
        if not is_integer(port_number) or not 0 <= port_number <= 0xFFFF:
            return await self.reply("Connect", device.udid, message, tag, result(RESULT_BAD_COMMAND))
        port = swap16(port_number)
        # A service port takes one connection: it is claimed before anything is awaited.
        service = None if port == LOCKDOWN_PORT else device.open_ports.pop(port, None)
        if port != LOCKDOWN_PORT and service is None:
            return await self.reply("Connect", device.udid, message, tag, result(RESULT_CONNECTION_REFUSED))
        alive, replied = await self.send("Connect", device.udid, message, tag, result(RESULT_OK))
        if not alive or not replied:
            return alive  # a spoiled answer leaves this a multiplexer connection
        link.streams.add(self.stream)
        try:
            await ports.serve_port(device, self.stream, service, network=link.connection == "Network")
        finally:
            link.streams.discard(self.stream)
        return False


async def serve_client(sim, reader, writer, handed=b"", routed_here=False):
    """`handed`: what another process read from this connection before it handed it over."""
    await MuxClient(sim, Stream(SocketTransport(reader, writer), handed), routed_here).run()
