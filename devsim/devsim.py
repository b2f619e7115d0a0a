#!/usr/bin/python3
"""Simulated device multiplexer and devices for tests and the demo.

  devsim.py --listen UNIX:/path/usbmuxd | 127.0.0.1:PORT [--config FILE] [--demo [--answer-offers]]
            [--state-dir DIR] [--control UNIX:/path | -] [--until-stdin-closes]

Once every listener is bound it prints one JSON line on standard output, for example
{"ready": true, "usbmuxd": "UNIX:/tmp/x/usbmuxd", "control": "UNIX:/tmp/x/control", "devices": [...]}.
"""
import argparse
import asyncio
import ipaddress
import json
import logging
import os
import signal
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import control  # noqa: E402
import mux  # noqa: E402
import netns  # noqa: E402
import pki  # noqa: E402
import ports  # noqa: E402
import shares  # noqa: E402
import streams  # noqa: E402
import wifi  # noqa: E402
from demo import answer_offers, attach_late_devices, demo_config  # noqa: E402
from device import ConfigError  # noqa: E402
from simulator import Simulator  # noqa: E402

log = logging.getLogger("devsim")

LISTEN_BACKLOG = 100  # as asyncio's servers take


def parse_address(text):
    """("unix", path) or ("tcp", host, port); TCP only on loopback."""
    if text.startswith("UNIX:"):
        if not text[5:]:
            raise ValueError("empty socket path")
        return ("unix", text[5:])
    host, sep, port = text.rpartition(":")
    if not sep:
        raise ValueError(f"{text!r} is neither UNIX:<path> nor <host>:<port>")
    host = host.strip("[]")
    if not ipaddress.ip_address(host).is_loopback:
        raise ValueError("the simulator listens on loopback addresses only")
    return ("tcp", host, int(port))


def bind(address):
    """A listening socket at `address`, and the address as the ready line gives it."""
    if address[0] == "unix":
        if os.path.exists(address[1]):
            os.unlink(address[1])
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(address[1])
        sock.listen(LISTEN_BACKLOG)
        return sock, "UNIX:" + address[1]
    family = socket.AF_INET6 if ":" in address[1] else socket.AF_INET
    sock = socket.create_server((address[1], address[2]), family=family, backlog=LISTEN_BACKLOG)
    host, port = sock.getsockname()[:2]
    return sock, (f"[{host}]:{port}" if ":" in host else f"{host}:{port}")


async def serve_socket(sim, sock, handed, routed_here=False):
    """A multiplexer connection that another process or the front read `handed` from."""
    reader, writer = await asyncio.open_connection(sock=sock, limit=streams.SOCKET_BUFFER)
    await mux.serve_client(sim, reader, writer, handed, routed_here)


async def wait_for_stdin_end():
    """Returns when standard input ends: the process that started us holds its other end, so we stop
    with it even when it could not stop us (crashed, killed, or forgot to)."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(0, "rb", 0))
    while await reader.read(4096):
        pass


async def serve_share(sim, share):
    """A worker's part: the connections process 0 hands over, until it ends."""
    await shares.serve_handed_over(share, lambda sock, handed: serve_socket(sim, sock, handed, routed_here=True))


async def main(args, share=None, buid=None):
    if args.state_dir:
        os.makedirs(args.state_dir, exist_ok=True)
        return await serve(args, args.state_dir, share, buid)
    # A folder the simulator made for itself goes when it stops, so that runs leave nothing behind.
    with tempfile.TemporaryDirectory(prefix="devsim-", ignore_cleanup_errors=True) as state_dir:
        return await serve(args, state_dir, share, buid)


async def serve(args, state_dir, share, buid):
    config = {}
    if args.demo:
        config = demo_config()
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            loaded = json.load(f)
        if args.demo:
            config.setdefault("devices", []).extend(loaded.get("devices", []))
            config.update({k: v for k, v in loaded.items() if k != "devices"})
        else:
            config = loaded

    sim = Simulator(state_dir, ports.listen_lockdown, listen_service=ports.listen_service,
                    start_wifi=wifi.start_wifi)
    try:
        sim.tunnel_namespace = netns.Namespace.create()
        sim.tunnels_unavailable = None
    except netns.Unavailable as exc:
        sim.tunnels_unavailable = str(exc)
        print(f"devsim: tunnels are unavailable: {exc}", file=sys.stderr)
    loop = asyncio.get_running_loop()
    stopped = loop.create_future()

    def stop():
        if not stopped.done():
            stopped.set_result(None)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop)

    if buid is not None:
        config.setdefault("buid", buid)  # one multiplexer, one BUID in every process
    try:
        await sim.load(config)
        if share is not None:
            if any(d.lockdown_tcp or d.wifi_settings for d in sim.devices.values()):
                raise ConfigError("--processes serves devices on USB only")
            sim.share = share
            share.assign(list(sim.devices))
    except (ConfigError, ValueError, OSError) as exc:
        print(f"devsim: bad configuration: {exc}", file=sys.stderr)
        return 2
    if share is not None and share.index > 0:
        await serve_share(sim, share)
        return 0

    listener, mux_address = bind(parse_address(args.listen))
    if share is None:
        mux_server = await asyncio.start_server(lambda r, w: mux.serve_client(sim, r, w), sock=listener,
                                                limit=streams.SOCKET_BUFFER)
    else:
        mux_server = shares.Front(listener, lambda payload: mux.served_elsewhere_by_payload(sim, payload),
                                  lambda sock, handed: serve_socket(sim, sock, handed), share.channels)
        mux_server.start()
    ctl = control.Control(sim, stop)
    ready = {"ready": True, "usbmuxd": mux_address, "state_dir": state_dir,
             "devices": [link.describe() for link in sim.links.values()],
             "tunnels": sim.tunnels_unavailable is None, "tunnels_unavailable": sim.tunnels_unavailable}
    if share is not None:
        ready["processes"] = share.pids
    control_server = None
    if args.control and args.control != "-":
        address = parse_address(args.control)
        if address[0] != "unix":
            print("devsim: the control interface listens on a Unix socket or standard input", file=sys.stderr)
            return 2
        if os.path.exists(address[1]):
            os.unlink(address[1])
        control_server = await control.serve_unix(ctl, address[1])
        ready["control"] = args.control

    def write_stdout(text):
        sys.stdout.write(text)
        sys.stdout.flush()

    write_stdout(json.dumps(ready) + "\n")
    demo_tasks = []
    if args.demo:
        attach_late_devices(sim, loop)
    if args.answer_offers:
        demo_tasks.append(asyncio.ensure_future(answer_offers(sim, state_dir)))
    stdin_task = None
    if args.control == "-":
        stdin_task = asyncio.ensure_future(control.serve_stdin(ctl, write_stdout))
        stdin_task.add_done_callback(lambda _: stop())
    elif args.until_stdin_closes:
        stdin_task = asyncio.ensure_future(wait_for_stdin_end())
        stdin_task.add_done_callback(lambda _: stop())

    await stopped
    for task in demo_tasks:
        task.cancel()
    # Devices on the network withdraw their announcements, so that no one finds them after the simulator has gone.
    await asyncio.gather(*(d.wifi.close() for d in sim.devices.values() if d.wifi is not None),
                         *(d.lockdown_announcement.withdraw() for d in sim.devices.values()
                           if d.lockdown_announcement is not None),
                         *(d.lockdown_withdrawal for d in sim.devices.values() if d.lockdown_withdrawal is not None),
                         return_exceptions=True)
    mux_server.close()
    listener.close()
    if control_server is not None:
        control_server.close()
    for address in (args.listen, args.control):
        if address and address.startswith("UNIX:") and os.path.exists(address[5:]):
            os.unlink(address[5:])
    return 0


def run():
    parser = argparse.ArgumentParser(description="Simulated device multiplexer and devices.")
    parser.add_argument("--listen", required=True, help="UNIX:<path> or <loopback host>:<port> (port 0 picks one)")
    parser.add_argument("--config", help="JSON file with the initial devices, faults and BUID")
    parser.add_argument("--demo", action="store_true", help="start with a USB and a network device")
    parser.add_argument("--answer-offers", action="store_true",
                        help="with --demo: the Apple TV pairs with computers that offer themselves on its network")
    parser.add_argument("--state-dir",
                        help="where app containers are kept (default: a temporary folder, removed at the end)")
    parser.add_argument("--control", help="UNIX:<path> for a control socket, or - for standard input")
    parser.add_argument("--until-stdin-closes", action="store_true",
                        help="stop when standard input ends (for test launchers that hold its other end)")
    parser.add_argument("--verbose", action="store_true", help="log every request on standard error")
    parser.add_argument("--processes", type=int, default=1,
                        help="serve the devices from this many processes (benchmarks with many USB devices)")
    args = parser.parse_args()
    if args.answer_offers and not args.demo:
        parser.error("--answer-offers plays the demo's Apple TV: it needs --demo")
    if args.processes < 1 or (args.processes > 1 and args.demo):
        parser.error("--processes takes a count of at least 1, and serves the configuration's devices only")
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING, stream=sys.stderr,
                        format="devsim %(name)s: %(message)s")
    buid = pki.new_host_id() if args.processes > 1 else None
    share = shares.fork(args.processes) if args.processes > 1 else None
    try:
        sys.exit(asyncio.run(main(args, share, buid)))
    except ValueError as exc:
        print(f"devsim: {exc}", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    run()
