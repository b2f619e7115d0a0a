"""XPC values and messages as a device writes and reads them.

Objects are little-endian and 4-byte aligned: a u32 type code, then the value. A payload is the magic
0x42133742, version 5 and one object; a message is a 24-byte header (magic 0x29b00b92, flags, u64 body
length, u64 message id) and an optional payload.

Python values: None (null), bool, int (signed 64-bit), UInt64 (unsigned), float, Date (nanoseconds since
1970), str, bytes, uuid.UUID, list, dict (insertion order kept), FileTransfer.
"""
import struct
import uuid
from dataclasses import dataclass

PAYLOAD_MAGIC = 0x42133742
PAYLOAD_VERSION = 5
MESSAGE_MAGIC = 0x29B00B92
HEADER_SIZE = 24
MAX_DEPTH = 64

ALWAYS_SET = 0x1
DATA_FLAG = 0x100
WANTING_REPLY = 0x10000
REPLY = 0x20000
INIT_HANDSHAKE = 0x400000

NULL, BOOL, INT64, UINT64, DOUBLE, DATE, DATA, STRING, UUID = (
    0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x7000, 0x8000, 0x9000, 0xA000)
ARRAY, DICTIONARY, FILE_TRANSFER = 0xE000, 0xF000, 0x1A000


class XpcError(ValueError):
    pass


class Incomplete(XpcError):
    """The bytes end before the message does."""


class UInt64(int):
    pass


@dataclass(frozen=True)
class Date:
    nanoseconds: int


@dataclass(frozen=True)
class FileTransfer:
    msg_id: int
    data: object


@dataclass
class Message:
    flags: int
    body: object = None  # None: no body (a null object cannot be sent as a body here)
    message_id: int = 0
    has_body: bool = False


def _padded(raw):
    return raw + b"\0" * (-len(raw) % 4)


def _c_string(text):
    return _padded(text.encode() + b"\0")


def encode_object(value):
    if value is None:
        return struct.pack("<I", NULL)
    if isinstance(value, bool):
        return struct.pack("<II", BOOL, 1 if value else 0)
    if isinstance(value, UInt64):
        return struct.pack("<IQ", UINT64, value)
    if isinstance(value, int):
        return struct.pack("<Iq", INT64, value)
    if isinstance(value, float):
        return struct.pack("<Id", DOUBLE, value)
    if isinstance(value, Date):
        return struct.pack("<IQ", DATE, value.nanoseconds)
    if isinstance(value, (bytes, bytearray)):
        return struct.pack("<II", DATA, len(value)) + _padded(bytes(value))
    if isinstance(value, str):
        raw = value.encode()
        return struct.pack("<II", STRING, len(raw) + 1) + _padded(raw + b"\0")
    if isinstance(value, uuid.UUID):
        return struct.pack("<I", UUID) + value.bytes
    if isinstance(value, FileTransfer):
        return struct.pack("<IQ", FILE_TRANSFER, value.msg_id) + encode_object(value.data)
    if isinstance(value, list):
        body = struct.pack("<I", len(value)) + b"".join(encode_object(v) for v in value)
        return struct.pack("<II", ARRAY, len(body)) + body
    if isinstance(value, dict):
        body = struct.pack("<I", len(value)) + b"".join(_c_string(k) + encode_object(v) for k, v in value.items())
        return struct.pack("<II", DICTIONARY, len(body)) + body
    raise TypeError(f"no XPC form for {type(value).__name__}")


def encode_payload(value):
    return struct.pack("<II", PAYLOAD_MAGIC, PAYLOAD_VERSION) + encode_object(value)


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise XpcError("object ends early")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def skip_padding(self, n):
        self.pos += -n % 4


def _text(raw):
    try:
        return raw.decode()
    except UnicodeDecodeError as exc:
        raise XpcError("text is not UTF-8") from exc


def _decode(reader, depth):
    code = reader.u32()
    if code == NULL:
        return None
    if code == BOOL:
        return reader.take(4)[0] != 0
    if code == INT64:
        return struct.unpack("<q", reader.take(8))[0]
    if code == UINT64:
        return UInt64(reader.u64())
    if code == DOUBLE:
        return struct.unpack("<d", reader.take(8))[0]
    if code == DATE:
        return Date(reader.u64())
    if code == DATA:
        n = reader.u32()
        raw = reader.take(n)
        reader.skip_padding(n)
        return bytes(raw)
    if code == STRING:
        n = reader.u32()
        raw = reader.take(n)
        if n == 0 or raw.index(b"\0") != n - 1:
            raise XpcError("string without exactly one terminating NUL")
        reader.skip_padding(n)
        return _text(raw[:-1])
    if code == UUID:
        return uuid.UUID(bytes=bytes(reader.take(16)))
    if code in (ARRAY, DICTIONARY, FILE_TRANSFER):
        if depth >= MAX_DEPTH:
            raise XpcError("nested too deeply")
        if code == FILE_TRANSFER:
            msg_id = reader.u64()
            return FileTransfer(msg_id, _decode(reader, depth + 1))
        reader.u32()  # body length, not needed to read the body
        count = reader.u32()
        if code == ARRAY:
            return [_decode(reader, depth + 1) for _ in range(count)]
        out = {}
        for _ in range(count):
            end = reader.data.find(b"\0", reader.pos)
            if end < 0:
                raise XpcError("key without NUL")
            key = _text(reader.data[reader.pos:end])
            reader.pos = end + 1
            reader.skip_padding(len(key.encode()) + 1)
            out[key] = _decode(reader, depth + 1)
        return out
    raise XpcError(f"unknown XPC type {code:#x}")


def decode_payload(data):
    if len(data) < 8:
        raise XpcError("payload shorter than its header")
    magic, version = struct.unpack_from("<II", data)
    if magic != PAYLOAD_MAGIC or version != PAYLOAD_VERSION:
        raise XpcError("bad payload magic or version")
    return _decode(_Reader(bytes(data[8:])), 0)


def encode_message(flags, body=None, has_body=None, message_id=1):
    """A message; `has_body` defaults to whether a body is given."""
    if has_body is None:
        has_body = body is not None
    payload = encode_payload(body) if has_body else b""
    return struct.pack("<IIQQ", MESSAGE_MAGIC, flags, len(payload), message_id) + payload


def take_message(buffer, max_body):
    """Cuts one message off the front of a bytearray; raises Incomplete when more bytes are needed."""
    if len(buffer) < HEADER_SIZE:
        raise Incomplete()
    magic, flags, length, message_id = struct.unpack_from("<IIQQ", buffer)
    if magic != MESSAGE_MAGIC:
        raise XpcError("bad message magic")
    if length > max_body:
        raise XpcError(f"message body of {length} bytes is too long")
    if len(buffer) < HEADER_SIZE + length:
        raise Incomplete()
    payload = bytes(buffer[HEADER_SIZE:HEADER_SIZE + length])
    del buffer[:HEADER_SIZE + length]
    if length == 0:
        return Message(flags, None, message_id, False)
    return Message(flags, decode_payload(payload), message_id, True)
