"""Host-side helpers for the simulator's own tests: start it, speak the multiplexer and lockdown protocols."""
import base64
import json
import os
import plistlib
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSIM = os.path.join(os.path.dirname(HERE), "devsim.py")
ADVERTISE = os.path.join(os.path.dirname(HERE), "advertise.py")
sys.path.insert(0, os.path.dirname(HERE))

PYTHON = "/usr/bin/python3"
TIMEOUT = 20


class Sim:
    """A running simulator with a Unix multiplexer socket (or a TCP port) and a control socket."""

    def __init__(self, config=None, tcp=False, extra_args=(), prefix=()):
        """`prefix`: a command the simulator runs under (for example `ip netns exec NAME`)."""
        self.dir = tempfile.mkdtemp(prefix="devsim-test-")
        config_path = os.path.join(self.dir, "config.json")
        with open(config_path, "w") as f:
            json.dump(config or {}, f)
        self.control_path = os.path.join(self.dir, "control")
        listen = "127.0.0.1:0" if tcp else "UNIX:" + os.path.join(self.dir, "usbmuxd")
        self.proc = subprocess.Popen(
            [*prefix, PYTHON, DEVSIM, "--listen", listen, "--config", config_path, "--state-dir",
             os.path.join(self.dir, "state"), "--control", "UNIX:" + self.control_path, "--until-stdin-closes",
             *extra_args],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.close()
            raise RuntimeError("simulator did not start")
        self.ready = json.loads(line)
        self.address = self.ready["usbmuxd"]
        self._control = socket.socket(socket.AF_UNIX)
        self._control.settimeout(TIMEOUT)
        self._control.connect(self.control_path)
        self._control_file = self._control.makefile("rwb")

    @property
    def state_dir(self):
        return os.path.join(self.dir, "state")

    def control(self, request):
        self._control_file.write(json.dumps(request).encode() + b"\n")
        self._control_file.flush()
        return json.loads(self._control_file.readline())

    def ok(self, request):
        reply = self.control(request)
        if not reply.get("ok"):
            raise AssertionError(f"control {request} failed: {reply}")
        return reply

    def mux(self):
        return Mux(self.address)

    def close(self):
        if getattr(self, "_control", None) is not None:
            self._control.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe:
                pipe.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_socket(address):
    if address.startswith("UNIX:"):
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(TIMEOUT)
        sock.connect(address[5:])
        return sock
    host, _, port = address.rpartition(":")
    sock = socket.create_connection((host.strip("[]"), int(port)), timeout=TIMEOUT)
    return sock


def recv_exactly(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError(f"stream ended after {len(out)} of {n} bytes")
        out += chunk
    return bytes(out)


class Mux:
    def __init__(self, address):
        self.sock = open_socket(address)

    def send(self, message, tag=1, binary=False):
        payload = plistlib.dumps(message, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
        self.sock.sendall(struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload)

    def recv(self):
        length, version, message, tag = struct.unpack("<IIII", recv_exactly(self.sock, 16))
        return (version, message, tag), plistlib.loads(recv_exactly(self.sock, length - 16))

    def request(self, message, tag=1):
        self.send(message, tag)
        return self.recv()[1]

    def connect(self, device_id, port):
        swapped = ((port & 0xFF) << 8) | (port >> 8)
        reply = self.request({"MessageType": "Connect", "DeviceID": device_id, "PortNumber": swapped})
        return reply["Number"]

    def close(self):
        self.sock.close()


class ServiceClient:
    """32-bit big-endian framed property lists over a socket, optionally switched to TLS."""

    def __init__(self, sock):
        self.sock = sock

    def send(self, message):
        payload = plistlib.dumps(message)
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def recv(self):
        (length,) = struct.unpack(">I", recv_exactly(self.sock, 4))
        return plistlib.loads(recv_exactly(self.sock, length))

    def request(self, message):
        self.send(message)
        return self.recv()

    def start_tls(self, record):
        """TLS client with the record's host certificate and key; returns the device's certificate (DER)."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with tempfile.NamedTemporaryFile("wb", suffix=".pem") as cert, \
                tempfile.NamedTemporaryFile("wb", suffix=".pem") as key:
            cert.write(record["HostCertificate"])
            cert.flush()
            key.write(record["HostPrivateKey"])
            key.flush()
            ctx.load_cert_chain(cert.name, key.name)
        self.sock = ctx.wrap_socket(self.sock, server_hostname="Device")
        return self.sock.getpeercert(binary_form=True)

    def close(self):
        self.sock.close()


def connect_service(sim, device_id, port):
    mux = sim.mux()
    number = mux.connect(device_id, port)
    if number != 0:
        mux.close()
        raise ConnectionRefusedError(f"Connect answered {number}")
    return ServiceClient(mux.sock)


def lockdown(sim, device_id):
    return connect_service(sim, device_id, 62078)


def stored_record(sim, udid):
    mux = sim.mux()
    try:
        reply = mux.request({"MessageType": "ReadPairRecord", "PairRecordID": udid})
    finally:
        mux.close()
    return plistlib.loads(reply["PairRecordData"]) if "PairRecordData" in reply else None


def session(sim, device_id, udid):
    """A lockdown client in a TLS session made with the stored pair record."""
    record = stored_record(sim, udid)
    client = lockdown(sim, device_id)
    reply = client.request({"Label": "test", "Request": "StartSession", "HostID": record["HostID"],
                            "SystemBUID": record["SystemBUID"]})
    if not reply.get("EnableSessionSSL"):
        raise AssertionError(f"no TLS session: {reply}")
    client.start_tls(record)
    return client


def start_service(sim, device_id, udid, name):
    client = session(sim, device_id, udid)
    reply = client.request({"Request": "StartService", "Service": name})
    client.close()
    if "Port" not in reply:
        raise AssertionError(f"StartService {name}: {reply}")
    return connect_service(sim, device_id, reply["Port"]), reply


def b64(data):
    return base64.b64decode(data)


def browse(service_type, wanted, seconds=10, prefix=(), address="127.0.0.1"):
    """{full name: service} of a type as python3-zeroconf resolves it on loopback (or the interface of
    `address`), once every full name in `wanted` is among them (or `seconds` have passed); `prefix` runs the
    browser in a namespace."""
    process = subprocess.Popen([*prefix, PYTHON, ADVERTISE, "browse", service_type, address, str(seconds)],
                               stdout=subprocess.PIPE, text=True)
    found = {}
    try:
        for line in process.stdout:
            if "resolved" in line:
                service = json.loads(line)
                found[service["resolved"]] = service
                if set(wanted) <= set(found):
                    break
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()
    return found
