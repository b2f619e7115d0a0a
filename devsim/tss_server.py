"""A stand-in for the vendor's signing service, on loopback only.

It prints "listening <port>" once it accepts connections, then one JSON line per request it received: the path,
the headers in arrival order, the body's top-level keys in order, and the problems it found with the request.
It answers in the service's "key=value&..." form with a ticket made from the request, so a test can tell that the
ticket it got back is the one for the request it sent.

    /usr/bin/python3 tss_server.py [--mode MODE] [--ticket-hex HEX]

Modes: success; error-status (HTTP 500 with a success body); refuse (a non-success status field);
redirect (a 302 to another path on this server, which records it if it is ever followed); huge (a body larger
than any ticket); array (a request string that is a property-list array).
"""
import argparse
import http.server
import json
import os
import plistlib
import sys
import threading
import time

PATH = "/TSS/controller?action=2"
HEADERS = [("Cache-Control", "no-cache"), ("Content-type", 'text/xml; charset="utf-8"'), ("User-Agent", "InetURL/1.0")]
LEADING_KEYS = ["@HostPlatformInfo", "@VersionInfo", "@UUID"]
DEVICE_KEYS = ["@ApImg4Ticket", "@BBTicket", "ApBoardID", "ApChipID", "ApECID", "ApProductionMode",
               "ApSecurityDomain", "ApSecurityMode", "UID_MODE", "ApNonce", "SepNonce"]


def request_problems(path, headers, body):
    problems = []
    if path != PATH:
        problems.append(f"path {path!r}")
    names = [name for name, _ in headers]
    positions = []
    for name, value in HEADERS:
        if name not in names:
            problems.append(f"missing header {name}")
            continue
        got = headers[names.index(name)][1]
        if got != value:
            problems.append(f"header {name}: {got!r}")
        positions.append(names.index(name))
    if positions != sorted(positions):
        problems.append(f"header order {names}")
    try:
        request = plistlib.loads(body)
    except Exception as exc:  # any parse failure is a problem of the request
        return problems + [f"body is not a property list: {exc}"], None
    if not isinstance(request, dict):
        return problems + ["body is not a dictionary"], None
    keys = list(request)
    if keys[:3] != LEADING_KEYS:
        problems.append(f"leading keys {keys[:3]}")
    rest = keys[3:]
    ap = [k for k in rest if k.startswith("Ap,")]
    if rest[:len(ap)] != ap:
        problems.append("Ap, identifiers are not right after the leading keys")
    rest = rest[len(ap):]
    if rest[:len(DEVICE_KEYS)] != DEVICE_KEYS:
        problems.append(f"device keys {rest[:len(DEVICE_KEYS)]}")
    if request.get("SepNonce") != bytes(20):
        problems.append("SepNonce is not 20 zero bytes")
    uuid = request.get("@UUID", "")
    if len(uuid) != 36 or uuid != uuid.upper() or uuid[14:15] != "4":
        problems.append(f"@UUID {uuid!r}")
    return problems, request


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):  # the JSON lines are the log
        pass

    def do_GET(self):
        self.record(b"")
        self.send_response(404)
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length > 16 * 1024 * 1024:
            self.send_response(413)
            self.end_headers()
            return
        body = self.rfile.read(length)
        request = self.record(body)
        mode = self.server.mode
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/followed-redirect")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        ticket = self.server.ticket
        if ticket is None and request is not None:
            ticket = b"ticket-for-" + request.get("ApNonce", b"")
        signed = [ticket] if mode == "array" else {"ApImg4Ticket": ticket or b""}
        status = "STATUS=94&MESSAGE=This device isn't eligible for the requested build." if mode == "refuse" \
            else "STATUS=0&MESSAGE=SUCCESS"
        text = f"{status}&REQUEST_STRING=".encode() + plistlib.dumps(signed)
        if mode == "huge":
            text += b" " * (8 * 1024 * 1024)
        self.send_response(500 if mode == "error-status" else 200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def record(self, body):
        headers = list(self.headers.items())
        problems, request = request_problems(self.path, headers, body) if self.command == "POST" else (
            [f"{self.command} {self.path}"], None)
        line = {"path": self.path, "headers": headers, "problems": problems,
                "keys": list(request) if request is not None else []}
        print(json.dumps(line), flush=True)
        return request


def stop_with_parent(server):
    """Shuts the server down once the process that started it is gone, so a crashed test leaves nothing behind."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        server.shutdown()

    threading.Thread(target=watch, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="success",
                        choices=["success", "error-status", "refuse", "redirect", "huge", "array"])
    parser.add_argument("--ticket-hex")
    args = parser.parse_args()
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.mode = args.mode
    server.ticket = bytes.fromhex(args.ticket_hex) if args.ticket_hex else None
    stop_with_parent(server)
    print(f"listening {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
