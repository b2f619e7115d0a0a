"""A loopback relay for RemoteXPC connections to a device service that puts the service's own first message where a
slow service sends it: after the host has spoken, in front of the service's first answer.

Usage: xpc_first_message_relay.py TARGET_PORT
Prints "PORT <n>" once it listens on 127.0.0.1; relays every connection made to it to TARGET_PORT on 127.0.0.1.
The host's bytes pass unchanged. The service's HTTP/2 frames pass whole, and in front of the first DATA frame on the
root stream that begins an XPC message marked as a reply goes one more: a message the service sends of its own
accord (flags AlwaysSet and DataFlag) with the body {"MessageType": "ServiceReady"}.
"""
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devsim"))

import xpc  # noqa: E402
from loopback_relay import end_writing, pass_through, read_exact  # noqa: E402

ROOT_STREAM = 1
DATA = 0
FRAME_HEADER = 9
XPC_MAGIC = struct.pack("<I", 0x29B00B92)


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def first_message():
    return frame(DATA, 0, ROOT_STREAM, xpc.encode_message(xpc.ALWAYS_SET | xpc.DATA_FLAG,
                                                          {"MessageType": "ServiceReady"}))


def begins_a_reply(kind, stream, payload):
    if kind != DATA or stream != ROOT_STREAM or len(payload) < 8 or payload[:4] != XPC_MAGIC:
        return False
    return struct.unpack("<I", payload[4:8])[0] & xpc.REPLY != 0


def service_to_host(service, host):
    sent = False
    try:
        while True:
            header = read_exact(service, FRAME_HEADER)
            if header is None:
                break
            payload = read_exact(service, int.from_bytes(header[:3], "big"))
            if payload is None:
                break
            stream = int.from_bytes(header[5:9], "big") & 0x7FFFFFFF
            if not sent and begins_a_reply(header[3], stream, payload):
                host.sendall(first_message())
                sent = True
            host.sendall(header + payload)
    except OSError:
        pass
    end_writing(host)


def relay(host, target_port):
    with host, socket.create_connection(("127.0.0.1", target_port)) as service:
        up = threading.Thread(target=pass_through, args=(host, service), daemon=True)
        up.start()
        service_to_host(service, host)
        up.join(timeout=5)


def main():
    target_port = int(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT", listener.getsockname()[1], flush=True)
    while True:
        host, _ = listener.accept()
        threading.Thread(target=relay, args=(host, target_port), daemon=True).start()


if __name__ == "__main__":
    main()
