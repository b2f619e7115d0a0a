"""A private network namespace whose kernel plays the TCP/IP stack of devices inside their tunnels.

As root, one worker thread enters the namespace for good (unshare(CLONE_NEWNET) changes only the calling thread)
and makes everything that must live in it: TUN devices, their addresses, listening and connected sockets.
Without root, a forked helper process enters a user namespace of its own with this user mapped to root there,
and a network namespace owned by it (as `unshare --user --map-root-user --net` does; a user namespace cannot
be entered by a thread), makes the same things and hands their descriptors back over a Unix socket. Either way
the namespace has no name in /run/netns, so it vanishes with the process however that ends.
"""
import asyncio
import concurrent.futures
import ctypes
import fcntl
import ipaddress
import os
import pickle
import socket
import stat
import struct
import subprocess

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
TUN_DEVICE = "/dev/net/tun"
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
# The receive buffer of the device's TCP sockets, which their accepted connections take over: a fresh socket's window
# starts small and grows only as bytes come, which would hold a bulk upload back for its first megabytes.
RECEIVE_BUFFER = 4 << 20


class Unavailable(Exception):
    """The namespace or its TUN devices cannot be made here (no root, no /dev/net/tun)."""


def _unshare(flags, what):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        raise Unavailable(f"cannot create {what}: {os.strerror(ctypes.get_errno())}")


def _tun_node():
    """How the TUN device node looks from here, for an error that says why it cannot be opened."""
    try:
        node = os.stat(TUN_DEVICE)
    except OSError:
        return "missing"
    return f"{stat.filemode(node.st_mode)}, owner uid {node.st_uid}, group gid {node.st_gid}"


def _check_tun(node, uid):
    """Says which device node refused and why (`node` and `uid` as seen outside any namespace of ours)."""
    try:
        os.close(os.open(TUN_DEVICE, os.O_RDWR))
    except FileNotFoundError as exc:
        raise Unavailable(f"{TUN_DEVICE} does not exist (the tun module is not loaded)") from exc
    except OSError as exc:
        raise Unavailable(f"cannot open {TUN_DEVICE} ({node}) as uid {uid}: {exc.strerror}") from exc


def _unshare_network():
    _unshare(CLONE_NEWNET, "a network namespace")
    _check_tun(_tun_node(), os.geteuid())
    _ip("link", "set", "lo", "up")


def _enter_user_namespace():
    """This process becomes root of a new user namespace (only this user mapped), in a new network namespace."""
    uid, gid, node = os.geteuid(), os.getegid(), _tun_node()
    _unshare(CLONE_NEWUSER | CLONE_NEWNET, "a user and network namespace")
    for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
        with open(f"/proc/self/{name}", "w") as f:
            f.write(text)
    _check_tun(node, uid)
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
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.bind((str(address), 0))
        sock.listen(16)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def _connect(address, port):
    return socket.create_connection((str(address), port), timeout=10)


class Namespace:
    """The namespace, entered by a worker thread of this process (as root)."""

    def __init__(self):
        self._worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="devsim-netns")
        self._next_tunnel = 1

    @classmethod
    def create(cls):
        """The namespace, or Unavailable with the reason: as root in this process's worker thread, else in a
        user namespace of a helper process."""
        try:
            return cls._create_here()
        except Unavailable as here:
            if os.geteuid() == 0:
                raise
            try:
                return UserNamespace.create()
            except Unavailable as helper:
                raise Unavailable(f"{here}; in a user namespace of its own: {helper}") from helper

    @classmethod
    def _create_here(cls):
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

    async def _call(self, function, *args):
        return await asyncio.get_running_loop().run_in_executor(self._worker, function, *args)

    async def open_tun(self, local, prefix, mtu):
        """A TUN device in the namespace holding `local`; returns (non-blocking fd, interface name)."""
        return await self._call(_open_tun, local, prefix, mtu)

    async def listen(self, address):
        """A listening TCP socket on `address` (an ephemeral port) inside the namespace."""
        return await self._call(_listen, address)

    async def connect(self, address, port):
        """A TCP connection made from inside the namespace (blocking, with a 10 second timeout)."""
        return await self._call(_connect, address, port)


# What the helper process makes, by name: each gives the descriptors to hand back and a value beside them.
def _helper_open_tun(local, prefix, mtu):
    fd, name = _open_tun(local, prefix, mtu)
    return [fd], name


def _helper_socket(make, *args):
    sock = make(*args)
    return [sock.detach()], sock.gettimeout()


HELPER_OPERATIONS = {
    "open_tun": _helper_open_tun,
    "listen": lambda address: _helper_socket(_listen, address),
    "connect": lambda address, port: _helper_socket(_connect, address, port),
}
MAX_MESSAGE = 1 << 16


def _helper_main(channel):
    """The helper process: enters its namespaces, reports, then makes what it is asked for until the simulator's
    end of the channel closes."""
    try:
        _enter_user_namespace()
        channel.sendall(pickle.dumps(None))
    except (Unavailable, OSError) as exc:
        channel.sendall(pickle.dumps(str(exc)))
        return
    while True:
        request = channel.recv(MAX_MESSAGE)
        if not request:
            return
        operation, args = pickle.loads(request)
        try:
            fds, value = HELPER_OPERATIONS[operation](*args)
        except OSError as exc:
            socket.send_fds(channel, [pickle.dumps(("error", str(exc)))], [])
            continue
        socket.send_fds(channel, [pickle.dumps(("ok", value))], fds)
        for fd in fds:
            os.close(fd)


class UserNamespace(Namespace):
    """The namespace, held by a helper process that is root of a user namespace of its own."""

    def __init__(self, channel, pid):
        super().__init__()
        self._channel = channel
        self._pid = pid

    @classmethod
    def create(cls):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        pid = os.fork()
        if pid == 0:
            ours.close()
            try:
                _helper_main(theirs)
            finally:
                os._exit(0)
        theirs.close()
        ns = cls(ours, pid)
        failure = pickle.loads(ours.recv(MAX_MESSAGE) or pickle.dumps("the helper process ended at once"))
        if failure is not None:
            ns.close()
            raise Unavailable(failure)
        return ns

    def close(self):
        super().close()
        self._channel.close()
        try:
            os.waitpid(self._pid, 0)
        except ChildProcessError:
            pass

    def _request(self, operation, *args):
        self._channel.sendall(pickle.dumps((operation, args)))
        message, fds, _, _ = socket.recv_fds(self._channel, MAX_MESSAGE, 4)
        outcome, value = pickle.loads(message)
        if outcome == "error":
            raise OSError(value)
        return fds, value

    async def open_tun(self, local, prefix, mtu):
        fds, name = await self._call(self._request, "open_tun", local, prefix, mtu)
        return fds[0], name

    async def listen(self, address):
        fds, _ = await self._call(self._request, "listen", address)
        sock = socket.socket(fileno=fds[0])
        sock.setblocking(False)
        return sock

    async def connect(self, address, port):
        fds, timeout = await self._call(self._request, "connect", address, port)
        sock = socket.socket(fileno=fds[0])
        sock.settimeout(timeout)
        return sock
