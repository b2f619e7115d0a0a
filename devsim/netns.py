"""A private network namespace whose kernel plays the TCP/IP stack of devices inside their tunnels.

One worker thread enters the namespace for good (unshare(CLONE_NEWNET) changes only the calling thread) and
makes everything that must live in it: TUN devices, their addresses, listening sockets. The namespace has no
name in /run/netns, so it vanishes with the process however that ends. Needs CAP_NET_ADMIN.
"""
import asyncio
import concurrent.futures
import ctypes
import fcntl
import ipaddress
import os
import socket
import struct
import subprocess

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


class Unavailable(Exception):
    """The namespace or its TUN devices cannot be made here (no root, no /dev/net/tun)."""


def _unshare_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise Unavailable(f"cannot create a network namespace: {os.strerror(ctypes.get_errno())}")
    try:
        os.close(os.open("/dev/net/tun", os.O_RDWR))
    except OSError as exc:
        raise Unavailable(f"cannot open /dev/net/tun: {exc.strerror}") from exc
    _ip("link", "set", "lo", "up")


def _ip(*args):
    done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise OSError(f"ip {' '.join(args)}: {done.stderr.strip()}")


def _open_tun(local, prefix, mtu):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    try:
        reply = fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", b"dtun%d", IFF_TUN | IFF_NO_PI))
        name = reply[:16].rstrip(b"\0").decode()
        # No duplicate address detection: the device's services bind to the address at once.
        extra = ["nodad"] if local.version == 6 else []
        _ip("addr", "add", f"{local}/{prefix}", "dev", name, *extra)
        _ip("link", "set", name, "mtu", str(mtu), "up")
    except BaseException:
        os.close(fd)
        raise
    return fd, name


def _listen(address):
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((str(address), 0))
        sock.listen(16)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


class Namespace:
    def __init__(self):
        self._worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="devsim-netns")
        self._next_tunnel = 1

    @classmethod
    def create(cls):
        """The namespace, or Unavailable with the reason."""
        ns = cls()
        try:
            ns._worker.submit(_unshare_network).result()
        except Unavailable:
            ns.close()
            raise
        except OSError as exc:
            ns.close()
            raise Unavailable(str(exc)) from exc
        return ns

    def close(self):
        """Lets the worker thread end; the namespace goes when nothing made in it is open any more."""
        self._worker.shutdown(wait=False)

    def next_addresses(self):
        """(device address, host address, prefix length) of a new tunnel, each tunnel on a /64 of its own."""
        n = self._next_tunnel
        self._next_tunnel += 1
        base = int(ipaddress.IPv6Address("fd35:7a1c:d0e5::")) + (n << 64)
        return ipaddress.IPv6Address(base + 1), ipaddress.IPv6Address(base + 2), 64

    async def call(self, function, *args):
        """`function(*args)` run inside the namespace (sockets made there belong to it)."""
        return await asyncio.get_running_loop().run_in_executor(self._worker, function, *args)

    async def open_tun(self, local, prefix, mtu):
        """A TUN device in the namespace holding `local`; returns (non-blocking fd, interface name)."""
        return await self.call(_open_tun, local, prefix, mtu)

    async def listen(self, address):
        """A listening TCP socket on `address` (an ephemeral port) inside the namespace."""
        return await self.call(_listen, address)

