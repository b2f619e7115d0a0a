"""The device side of AFC inside one app container: files under the container's root only."""
import os
import struct

import faults

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")
MAX_PACKET = 64 * 1024 * 1024

OP_STATUS, OP_DATA = 1, 2
OP_REMOVE_PATH, OP_GET_FILE_INFO = 8, 10
OP_FILE_OPEN, OP_FILE_OPEN_RES = 13, 14
OP_WRITE, OP_FILE_CLOSE, OP_RENAME_PATH = 16, 20, 24

OP_NAMES = {OP_STATUS: "Status", OP_DATA: "Data", OP_REMOVE_PATH: "RemovePath", OP_GET_FILE_INFO: "GetFileInfo",
            OP_FILE_OPEN: "FileOpen", OP_FILE_OPEN_RES: "FileOpenRes", OP_WRITE: "Write",
            OP_FILE_CLOSE: "FileClose", OP_RENAME_PATH: "RenamePath"}

SUCCESS, UNKNOWN_ERROR, OP_HEADER_INVALID = 0, 1, 2
UNKNOWN_PACKET_TYPE, INVALID_ARG, OBJECT_NOT_FOUND, OBJECT_IS_DIR = 6, 7, 8, 9
PERM_DENIED, IO_ERROR, DIR_NOT_EMPTY = 10, 20, 33

# FileOpen modes: read-only, read-write, write-create-truncate, read-write-create-truncate, append, read-append.
OPEN_FLAGS = {
    1: os.O_RDONLY,
    2: os.O_RDWR,
    3: os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
    4: os.O_RDWR | os.O_CREAT | os.O_TRUNC,
    5: os.O_WRONLY | os.O_CREAT | os.O_APPEND,
    6: os.O_RDWR | os.O_CREAT | os.O_APPEND,
}


class AfcStatus(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def packet(op, packet_num, header_payload=b"", payload=b""):
    header_len = HEADER.size + len(header_payload)
    return HEADER.pack(MAGIC, header_len + len(payload), header_len, packet_num, op) + header_payload + payload


def status_reply(code):
    return OP_STATUS, struct.pack("<Q", code), b""


class Container:
    """Maps AFC paths onto one folder; a path never leaves it (no "..", no absolute escapes, no links)."""

    def __init__(self, root):
        self.root = os.path.realpath(root)

    def resolve(self, raw):
        if raw.endswith(b"\x00"):
            raw = raw[:-1]  # paths may come with their terminating zero byte
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise AfcStatus(INVALID_ARG)
        if not text or "\x00" in text:
            raise AfcStatus(INVALID_ARG)
        parts = [p for p in text.split("/") if p not in ("", ".")]
        if any(p == ".." for p in parts):
            raise AfcStatus(PERM_DENIED)
        path = os.path.join(self.root, *parts)
        parent = os.path.realpath(os.path.dirname(path)) if parts else self.root
        if parent != self.root and not parent.startswith(self.root + os.sep):
            raise AfcStatus(PERM_DENIED)
        if os.path.islink(path):
            raise AfcStatus(PERM_DENIED)
        return path


def _errno_status(exc):
    import errno
    return {errno.ENOENT: OBJECT_NOT_FOUND, errno.ENOTDIR: OBJECT_NOT_FOUND, errno.EISDIR: OBJECT_IS_DIR,
            errno.EACCES: PERM_DENIED, errno.ENOTEMPTY: DIR_NOT_EMPTY}.get(exc.errno, IO_ERROR)


class AfcService:
    """AFC on one connection: requests are answered in the container at `root`; the descriptors opened
    belong to this connection."""

    def __init__(self, device, root):
        self.device = device
        self.container = Container(root)
        self.files = {}
        self.next_fd = 1

    def handle(self, op, header_payload, payload):
        """Answers one request with (operation, header payload, payload)."""
        try:
            if op == OP_FILE_OPEN:
                if len(header_payload) < 8:
                    raise AfcStatus(OP_HEADER_INVALID)
                (mode,) = struct.unpack_from("<Q", header_payload)
                flags = OPEN_FLAGS.get(mode)
                if flags is None:
                    raise AfcStatus(INVALID_ARG)
                path = self.container.resolve(header_payload[8:])
                if os.path.isdir(path):
                    raise AfcStatus(OBJECT_IS_DIR)
                fd = os.open(path, flags | os.O_NOFOLLOW, 0o644)
                handle = self.next_fd
                self.next_fd += 1
                self.files[handle] = fd
                return OP_FILE_OPEN_RES, struct.pack("<Q", handle), b""
            if op in (OP_WRITE, OP_FILE_CLOSE):
                if len(header_payload) < 8:
                    raise AfcStatus(OP_HEADER_INVALID)
                (handle,) = struct.unpack_from("<Q", header_payload)
                fd = self.files.get(handle)
                if fd is None:
                    raise AfcStatus(INVALID_ARG)
                if op == OP_WRITE:
                    view = memoryview(payload)
                    while view:
                        view = view[os.write(fd, view):]
                else:
                    del self.files[handle]
                    os.close(fd)
                return status_reply(SUCCESS)
            if op == OP_REMOVE_PATH:
                path = self.container.resolve(header_payload)
                if os.path.isdir(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
                return status_reply(SUCCESS)
            if op == OP_RENAME_PATH:
                names = header_payload.split(b"\x00")
                if len(names) < 2:
                    raise AfcStatus(INVALID_ARG)
                os.rename(self.container.resolve(names[0]), self.container.resolve(names[1]))
                return status_reply(SUCCESS)
            if op == OP_GET_FILE_INFO:
                st = os.lstat(self.container.resolve(header_payload))
                kind = "S_IFDIR" if os.path.isdir(self.container.resolve(header_payload)) else "S_IFREG"
                info = {"st_size": str(st.st_size), "st_blocks": str(st.st_blocks), "st_nlink": str(st.st_nlink),
                        "st_ifmt": kind, "st_mtime": str(st.st_mtime_ns), "st_birthtime": str(st.st_mtime_ns)}
                body = b"".join(k.encode() + b"\x00" + v.encode() + b"\x00" for k, v in info.items())
                return OP_DATA, b"", body
            raise AfcStatus(UNKNOWN_PACKET_TYPE)
        except AfcStatus as status:
            return status_reply(status.code)
        except OSError as exc:
            return status_reply(_errno_status(exc))

    def close(self):
        for fd in self.files.values():
            os.close(fd)
        self.files.clear()

    async def serve(self, stream):
        """AFC packets on a byte stream until it ends or loses its framing."""
        device = self.device
        try:
            while True:
                header = await stream.read_exactly_or_eof(HEADER.size)
                if header is None:
                    return
                magic, entire_len, header_len, num, op = HEADER.unpack(header)
                if magic != MAGIC or header_len < HEADER.size or entire_len < header_len or entire_len > MAX_PACKET:
                    return  # the stream position is lost; a device drops such a connection
                header_payload = await stream.read_exactly(header_len - HEADER.size)
                payload = await stream.read_exactly(entire_len - header_len)
                kind = OP_NAMES.get(op, str(op))
                message = {"Operation": kind, "PacketNum": num, "HeaderPayload": header_payload,
                           "Length": len(payload)}
                device.sim.record_request("afc", device.udid, kind, message)
                reply_op, reply_header, reply_payload = self.handle(op, header_payload, payload)
                fault = device.sim.faults.take(kind, device.udid, message)
                if fault is not None and fault.action == "error":
                    reply_op, reply_header, reply_payload = status_reply(
                        int(fault.status if fault.status is not None else UNKNOWN_ERROR))

                def oversized(length):
                    announced = (1 << 63) if length is None else int(length)
                    return HEADER.pack(MAGIC, announced, HEADER.size, num, OP_STATUS)

                if not await faults.deliver(stream, fault, lambda p: p, oversized,
                                            packet(reply_op, num, reply_header, reply_payload)):
                    return
        finally:
            self.close()
