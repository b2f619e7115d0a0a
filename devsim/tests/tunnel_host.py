"""The host's end of a tunnel for the simulator's tests: a TUN device in a namespace of the test's own, bridged
to the tunnel stream, so that the test reaches the device's services by kernel TCP."""
import asyncio
import ipaddress
import os
import select
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import tunnel  # noqa: E402
from simclient import ServiceClient, recv_exactly  # noqa: E402


class HostSide:
    """The host's end of a tunnel: a TUN device in a namespace of the test's own, bridged to the tunnel stream."""

    def __init__(self, namespace, sock, reply):
        self.namespace = namespace
        self.sock = sock
        address = ipaddress.ip_address(reply["clientParameters"]["address"])
        self.fd, _ = asyncio.run(namespace.open_tun(address, 64, reply["clientParameters"]["mtu"]))
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._bridge, daemon=True)
        self.thread.start()

    def _bridge(self):
        buffer = bytearray()
        self.sock.setblocking(False)
        while True:
            readable, _, _ = select.select([self.sock, self.fd, self.stop_r], [], [])
            if self.stop_r in readable:
                return
            if self.fd in readable:
                try:
                    self.sock.setblocking(True)
                    self.sock.sendall(os.read(self.fd, 70000))
                    self.sock.setblocking(False)
                except BlockingIOError:
                    pass
                except OSError:
                    return
            if self.sock in readable:
                try:
                    data = self.sock.recv(65536)
                    # A TLS stream may hold bytes it decrypted already that select() does not see.
                    while hasattr(self.sock, "pending") and self.sock.pending():
                        data += self.sock.recv(self.sock.pending())
                except (BlockingIOError, ssl.SSLWantReadError):
                    continue
                if not data:
                    return
                buffer += data
                while buffer:
                    length = tunnel.ip_packet_length(buffer)
                    if length is None or len(buffer) < length:
                        break
                    os.write(self.fd, bytes(buffer[:length]))
                    del buffer[:length]

    def connect(self, address, port):
        """A kernel TCP connection from the host's namespace to the device's address in the tunnel."""
        return asyncio.run(self.namespace.connect(address, port))

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


def rsd_settings_frame_type(host, address, port):
    """The type of the first frame RSD answers the HTTP/2 preface with (SETTINGS, 4, from a live endpoint)."""
    rsd = host.connect(address, port)
    try:
        rsd.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes.fromhex("000000040000000000"))
        return recv_exactly(rsd, 9)[3]
    finally:
        rsd.close()


def checked_in(host, address, port):
    """A client of an RSD door service in the tunnel, past its "RSDCheckin" and "StartService" answers."""
    service = ServiceClient(host.connect(address, port))
    checkin = service.request({"Label": "", "ProtocolVersion": "2", "Request": "RSDCheckin"})
    started = service.recv()
    if checkin != {"Request": "RSDCheckin"} or started != {"Request": "StartService"}:
        service.close()
        raise AssertionError(f"check-in answered {checkin}, then {started}")
    return service
