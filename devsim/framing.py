"""Wire framing shared by the simulated multiplexer and the device services.

Multiplexer packets: 16-byte little-endian header (total length, version, message type, tag) and a
property-list payload. Lockdown-style services: 32-bit big-endian length, then a property list.
"""
import plistlib
import struct

MUX_HEADER = struct.Struct("<IIII")
MUX_VERSION = 1
MUX_PLIST_MESSAGE = 8

# Announced lengths are bounded before anything is allocated.
MAX_MUX_PAYLOAD = 16 * 1024 * 1024
MAX_SERVICE_MESSAGE = 64 * 1024 * 1024


class FrameError(Exception):
    """The peer sent something that is not a well-formed frame; the connection is dropped."""


# Hosts send the same requests byte for byte again and again (every device is asked the same values on every
# refresh), and parsing one costs far more than answering it: small requests that hold only plain values are kept
# parsed, by their bytes, and each caller gets a copy of its own.
PARSED_MAX_BYTES = 4096
PARSED_MAX_ENTRIES = 1024
_PLAIN = (str, int, float, bool, bytes)
_parsed = {}


def decode_plist_dict(payload):
    payload = bytes(payload)
    kept = _parsed.get(payload)
    if kept is not None:
        return dict(kept)
    try:
        value = plistlib.loads(payload)
    except Exception as exc:  # plistlib raises several unrelated types on bad input
        raise FrameError(f"not a property list: {exc}") from exc
    if not isinstance(value, dict):
        raise FrameError("property list top level is not a dictionary")
    if len(payload) <= PARSED_MAX_BYTES and all(isinstance(v, _PLAIN) for v in value.values()):
        if len(_parsed) >= PARSED_MAX_ENTRIES:
            del _parsed[next(iter(_parsed))]  # the oldest
        _parsed[payload] = dict(value)
    return value


def encode_plist(value, binary=False):
    fmt = plistlib.FMT_BINARY if binary else plistlib.FMT_XML
    return plistlib.dumps(value, fmt=fmt, sort_keys=False)


def mux_packet(payload_bytes, tag, version=MUX_VERSION, message=MUX_PLIST_MESSAGE):
    return MUX_HEADER.pack(len(payload_bytes) + MUX_HEADER.size, version, message, tag) + payload_bytes


async def read_mux_packet(stream):
    """Returns (header tuple, payload dict), or None at a clean end of stream. The payload of a packet of another
    version or message type is read past and given as None: it is no property-list request."""
    header = await stream.read_exactly_or_eof(MUX_HEADER.size)
    if header is None:
        return None
    length, version, message, tag = MUX_HEADER.unpack(header)
    if length < MUX_HEADER.size or length - MUX_HEADER.size > MAX_MUX_PAYLOAD:
        raise FrameError(f"multiplexer packet length {length} out of range")
    payload = await stream.read_exactly(length - MUX_HEADER.size)
    if (version, message) != (MUX_VERSION, MUX_PLIST_MESSAGE):
        return (version, message, tag), None
    return (version, message, tag), decode_plist_dict(payload)


def service_frame(payload_bytes):
    return struct.pack(">I", len(payload_bytes)) + payload_bytes


async def read_service_message(stream):
    """Returns the next message's dictionary, or None at a clean end of stream."""
    prefix = await stream.read_exactly_or_eof(4)
    if prefix is None:
        return None
    (length,) = struct.unpack(">I", prefix)
    if length > MAX_SERVICE_MESSAGE:
        raise FrameError(f"service message length {length} out of range")
    return decode_plist_dict(await stream.read_exactly(length))
