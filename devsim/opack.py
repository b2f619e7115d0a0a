"""OPACK for the identity dictionaries of pair-setup: text keys, text, bytes, integers and booleans."""


class OpackError(ValueError):
    pass


def _sized(short_base, long_base, body):
    n = len(body)
    if n <= 32:
        return bytes([short_base + n]) + body
    for i, width in enumerate((1, 2, 4, 8)):
        if n < 1 << (8 * width):
            return bytes([long_base + i]) + n.to_bytes(width, "little") + body
    raise OpackError("too long")


def encode(value):
    if value is True:
        return b"\x01"
    if value is False:
        return b"\x02"
    if isinstance(value, int):
        if value < 40:
            return bytes([0x08 + max(value, 0)])
        for tag, width in ((0x30, 1), (0x32, 4), (0x33, 8)):
            if value < 1 << (8 * width):
                return bytes([tag]) + value.to_bytes(width, "little")
    if isinstance(value, str):
        return _sized(0x40, 0x61, value.encode())
    if isinstance(value, (bytes, bytearray)):
        return _sized(0x70, 0x91, bytes(value))
    if isinstance(value, dict):
        head = bytes([0xE0 + len(value)]) if len(value) < 15 else b"\xEF"
        body = b"".join(encode(k) + encode(v) for k, v in value.items())
        return head + body + (b"\x03" if len(value) >= 15 else b"")
    raise OpackError(f"no OPACK form for {type(value).__name__}")


def decode(data):
    value, end = _decode(data, 0, 0)
    if end != len(data):
        raise OpackError("trailing bytes")
    return value


def _take(data, pos, n):
    if pos + n > len(data):
        raise OpackError("truncated")
    return data[pos:pos + n], pos + n


def _decode(data, pos, depth):
    if depth > 16:
        raise OpackError("too deep")
    tag, pos = _take(data, pos, 1)
    tag = tag[0]
    if tag in (1, 2):
        return tag == 1, pos
    if 0x08 <= tag <= 0x2F:
        return tag - 0x08, pos
    for base, width in ((0x30, 1), (0x32, 4), (0x33, 8)):
        if tag == base:
            raw, pos = _take(data, pos, width)
            return int.from_bytes(raw, "little"), pos
    for short_base, long_base, kind in ((0x40, 0x61, str), (0x70, 0x91, bytes)):
        if short_base <= tag <= long_base + 3:
            if tag < long_base:
                n = tag - short_base
            else:
                raw, pos = _take(data, pos, 1 << (tag - long_base))
                n = int.from_bytes(raw, "little")
            raw, pos = _take(data, pos, n)
            return (raw.decode() if kind is str else raw), pos
    if 0xE0 <= tag <= 0xEF:
        out = {}
        count = tag - 0xE0
        while True:
            if tag == 0xEF and pos < len(data) and data[pos] == 3:
                return out, pos + 1
            if tag != 0xEF and len(out) == count:
                return out, pos
            key, pos = _decode(data, pos, depth + 1)
            if not isinstance(key, str):
                raise OpackError("key is not text")
            out[key], pos = _decode(data, pos, depth + 1)
    raise OpackError(f"unsupported tag {tag:#04x}")
