"""The device side of AFC inside one app container: files under the container's root only.

Operations are methods of `AfcService`, listed in its `operations`; each answers with a Status code, a
Data reply or its own result packet (FileOpenRes, FileTellRes)."""
import errno
import os
import stat
import struct

import faults

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")
MAX_PACKET = 64 * 1024 * 1024

OP_STATUS, OP_DATA, OP_READ_DIRECTORY = 1, 2, 3
OP_REMOVE_PATH, OP_MAKE_DIRECTORY, OP_GET_FILE_INFO, OP_GET_DEVICE_INFO = 8, 9, 10, 11
OP_FILE_OPEN, OP_FILE_OPEN_RES, OP_FILE_READ = 13, 14, 15
OP_WRITE, OP_FILE_SEEK, OP_FILE_TELL, OP_FILE_TELL_RES, OP_FILE_CLOSE = 16, 17, 18, 19, 20
OP_RENAME_PATH = 24

OP_NAMES = {OP_STATUS: "Status", OP_DATA: "Data", OP_READ_DIRECTORY: "ReadDirectory", OP_REMOVE_PATH: "RemovePath",
            OP_MAKE_DIRECTORY: "MakeDirectory", OP_GET_FILE_INFO: "GetFileInfo", OP_GET_DEVICE_INFO: "GetDeviceInfo",
            OP_FILE_OPEN: "FileOpen", OP_FILE_OPEN_RES: "FileOpenRes", OP_FILE_READ: "FileRead", OP_WRITE: "Write",
            OP_FILE_SEEK: "FileSeek", OP_FILE_TELL: "FileTell", OP_FILE_TELL_RES: "FileTellRes",
            OP_FILE_CLOSE: "FileClose", OP_RENAME_PATH: "RenamePath"}

# A read asks for at most this much at once; more is refused rather than allocated.
MAX_READ = 16 * 1024 * 1024
SEEK_WHENCE = {0: os.SEEK_SET, 1: os.SEEK_CUR, 2: os.SEEK_END}
# What GetDeviceInfo reports of the device's storage.
FS_TOTAL, FS_FREE, FS_BLOCK = 64 * 1024 ** 3, 32 * 1024 ** 3, 4096

SUCCESS, UNKNOWN_ERROR, OP_HEADER_INVALID = 0, 1, 2
UNKNOWN_PACKET_TYPE, INVALID_ARG, OBJECT_NOT_FOUND, OBJECT_IS_DIR = 6, 7, 8, 9
PERM_DENIED, OBJECT_EXISTS, NO_SPACE_LEFT, IO_ERROR, DIR_NOT_EMPTY = 10, 16, 18, 20, 33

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


def data_reply(pairs):
    """A Data reply of zero-terminated texts (a listing, or keys and values one after another)."""
    return OP_DATA, b"", b"".join(text.encode() + b"\x00" for text in pairs)


def _unpack(header_payload, fmt):
    if len(header_payload) < struct.calcsize(fmt):
        raise AfcStatus(OP_HEADER_INVALID)
    return struct.unpack_from(fmt, header_payload)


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
    return {errno.ENOENT: OBJECT_NOT_FOUND, errno.ENOTDIR: OBJECT_NOT_FOUND, errno.EISDIR: OBJECT_IS_DIR,
            errno.EACCES: PERM_DENIED, errno.ENOTEMPTY: DIR_NOT_EMPTY, errno.EEXIST: OBJECT_EXISTS,
            errno.ENOSPC: NO_SPACE_LEFT, errno.EDQUOT: NO_SPACE_LEFT}.get(exc.errno, IO_ERROR)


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
        method = self.operations.get(op)
        try:
            if method is None:
                raise AfcStatus(UNKNOWN_PACKET_TYPE)
            return method(self, header_payload, payload)
        except AfcStatus as status:
            return status_reply(status.code)
        except OSError as exc:
            return status_reply(_errno_status(exc))

    def _descriptor(self, header_payload):
        (handle,) = _unpack(header_payload, "<Q")
        fd = self.files.get(handle)
        if fd is None:
            raise AfcStatus(INVALID_ARG)
        return handle, fd

    def file_open(self, header_payload, payload):
        (mode,) = _unpack(header_payload, "<Q")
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

    def write(self, header_payload, payload):
        _, fd = self._descriptor(header_payload)
        view = memoryview(payload)
        while view:
            view = view[os.write(fd, view):]
        return status_reply(SUCCESS)

    def file_read(self, header_payload, payload):
        _, fd = self._descriptor(header_payload)
        (_, size) = _unpack(header_payload, "<QQ")
        if size > MAX_READ:
            raise AfcStatus(INVALID_ARG)
        return OP_DATA, b"", os.read(fd, size)

    def file_seek(self, header_payload, payload):
        _, fd = self._descriptor(header_payload)
        (_, whence, offset) = _unpack(header_payload, "<QQq")
        if whence not in SEEK_WHENCE:
            raise AfcStatus(INVALID_ARG)
        os.lseek(fd, offset, SEEK_WHENCE[whence])
        return status_reply(SUCCESS)

    def file_tell(self, header_payload, payload):
        _, fd = self._descriptor(header_payload)
        return OP_FILE_TELL_RES, struct.pack("<Q", os.lseek(fd, 0, os.SEEK_CUR)), b""

    def file_close(self, header_payload, payload):
        handle, fd = self._descriptor(header_payload)
        del self.files[handle]
        os.close(fd)
        return status_reply(SUCCESS)

    def remove_path(self, header_payload, payload):
        path = self.container.resolve(header_payload)
        if path == self.container.root:
            raise AfcStatus(PERM_DENIED)
        if os.path.isdir(path):
            os.rmdir(path)
        else:
            os.unlink(path)
        return status_reply(SUCCESS)

    def make_directory(self, header_payload, payload):
        path = self.container.resolve(header_payload)
        if os.path.lexists(path) and not os.path.isdir(path):
            raise AfcStatus(OBJECT_EXISTS)
        os.makedirs(path, exist_ok=True)
        return status_reply(SUCCESS)

    def rename_path(self, header_payload, payload):
        names = header_payload.split(b"\x00")
        if len(names) < 2:
            raise AfcStatus(INVALID_ARG)
        os.rename(self.container.resolve(names[0]), self.container.resolve(names[1]))
        return status_reply(SUCCESS)

    def read_directory(self, header_payload, payload):
        return data_reply([".", ".."] + sorted(os.listdir(self.container.resolve(header_payload))))

    def get_file_info(self, header_payload, payload):
        path = self.container.resolve(header_payload)
        st = os.lstat(path)
        kind = "S_IFDIR" if stat.S_ISDIR(st.st_mode) else "S_IFREG"
        info = {"st_size": str(st.st_size), "st_blocks": str(st.st_blocks), "st_nlink": str(st.st_nlink),
                "st_ifmt": kind, "st_mtime": str(st.st_mtime_ns), "st_birthtime": str(st.st_mtime_ns)}
        return data_reply([text for pair in info.items() for text in pair])

    def get_device_info(self, header_payload, payload):
        model = self.device.values.get("", {}).get("ProductType", "")
        info = {"Model": str(model), "FSTotalBytes": str(FS_TOTAL), "FSFreeBytes": str(FS_FREE),
                "FSBlockSize": str(FS_BLOCK)}
        return data_reply([text for pair in info.items() for text in pair])

    operations = {
        OP_FILE_OPEN: file_open, OP_WRITE: write, OP_FILE_READ: file_read, OP_FILE_SEEK: file_seek,
        OP_FILE_TELL: file_tell, OP_FILE_CLOSE: file_close, OP_REMOVE_PATH: remove_path,
        OP_MAKE_DIRECTORY: make_directory, OP_RENAME_PATH: rename_path, OP_READ_DIRECTORY: read_directory,
        OP_GET_FILE_INFO: get_file_info, OP_GET_DEVICE_INFO: get_device_info,
    }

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
