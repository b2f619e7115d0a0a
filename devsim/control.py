"""The control interface for tests: one JSON object per line in, one JSON object per line out.

Every reply carries "ok"; a failed request has "ok": false and an "error" text. The requests are
listed in README.md.
"""
import asyncio
import base64
import json
import logging
import os

import jsonplist
from device import App, ConfigError, Trust
from faults import FaultError

log = logging.getLogger("devsim.control")

MAX_LINE = 16 * 1024 * 1024


class ControlError(Exception):
    pass


class Control:
    def __init__(self, sim, stop):
        self.sim = sim
        self.stop = stop

    def _device(self, request):
        device = self.sim.by_udid(request.get("udid"))
        if device is None:
            raise ControlError(f"no device {request.get('udid')!r}")
        return device

    def _links(self, request):
        """The device's links, or only the one with the request's "connection"."""
        links = [link for link in self._device(request).links
                 if request.get("connection") in (None, link.connection)]
        if not links:
            raise ControlError(f"device {request.get('udid')!r} has no {request.get('connection')!r} link")
        return links

    async def handle(self, request):
        if not isinstance(request, dict) or not isinstance(request.get("op"), str):
            raise ControlError("a request is an object with an \"op\" text")
        handler = getattr(self, "op_" + request["op"], None)
        if handler is None:
            raise ControlError(f"unknown op {request['op']!r}")
        result = handler(request)
        if asyncio.iscoroutine(result):
            result = await result
        return result or {}

    def op_tunnels(self, request):
        devices = [self._device(request)] if "udid" in request else list(self.sim.devices.values())
        return {"tunnels": [{**t.describe(), "link": "usb"} for d in devices for t in d.tunnels] +
                           [{**t.describe(), "link": "wifi"} for d in devices if d.wifi for t in d.wifi.tunnels]}

    def _wifi(self, request):
        device = self._device(request)
        if device.wifi is None:
            raise ControlError(f"device {device.udid} is not on the Wi-Fi network")
        return device.wifi

    def op_wifi_code(self, request):
        """The code the device shows while a host pairs with it by code, else null."""
        return {"code": self._wifi(request).code}

    def op_pair_host(self, request):
        address, port = request.get("address"), request.get("port")
        if address is not None and not isinstance(address, str):
            raise ControlError("\"address\" is a text")
        if port is not None and (not isinstance(port, int) or not 0 < port <= 0xFFFF):
            raise ControlError("\"port\" is a port number")
        self._wifi(request).pair_host(address, port)

    def op_type_code(self, request):
        if not isinstance(request.get("code"), str):
            raise ControlError("type_code needs a \"code\" text")
        self._wifi(request).type_code(request["code"])

    def op_kill_wifi_links(self, request):
        return {"killed": self._wifi(request).kill_links()}

    def op_kill_tunnels(self, request):
        device = self._device(request)
        tunnels = list(device.tunnels)
        for t in tunnels:
            t.kill()
        return {"killed": len(tunnels)}

    async def op_add_device(self, request):
        link = await self.sim.add_device(request.get("device"))
        return {"device": link.describe()}

    def op_remove_device(self, request):
        for link in self._links(request):
            self.sim.remove_link(link)

    def op_attach(self, request):
        for link in self._links(request):
            self.sim.attach(link)

    def op_detach(self, request):
        for link in self._links(request):
            self.sim.detach(link)

    def op_list_devices(self, request):
        return {"devices": [link.describe() for link in self.sim.links.values()]}

    def op_set_value(self, request):
        if not isinstance(request.get("key"), str) or "value" not in request:
            raise ControlError("set_value needs \"key\" and \"value\"")
        self._device(request).set_value(request.get("domain"), request["key"], jsonplist.from_json(request["value"]))

    def op_remove_value(self, request):
        if not self._device(request).remove_value(request.get("domain"), request.get("key")):
            raise ControlError("no such value")

    def op_get_value(self, request):
        value = self._device(request).values.get(request.get("domain") or "", {}).get(request.get("key"))
        return {"value": jsonplist.to_json(value)}

    def op_set_trust(self, request):
        self._device(request).trust = Trust(request.get("trust"))

    def op_set_apps(self, request):
        device = self._device(request)
        device.apps = [App(a) for a in request.get("apps", [])]
        device.prepare_containers()

    def op_set_images(self, request):
        images = jsonplist.from_json(request.get("images", []))
        if not isinstance(images, list):
            raise ControlError("\"images\" is an array")
        self._device(request).images = images

    def op_set_service_ssl(self, request):
        self._device(request).service_ssl = set(request.get("services", []))

    def op_files(self, request):
        """Files that arrived in app containers: paths relative to each container, sizes, and contents."""
        device = self._device(request)
        wanted = request.get("bundle_id")
        root = os.path.join(self.sim.containers_root(), device.udid)
        out = []
        if os.path.isdir(root):
            for bundle_id in sorted(os.listdir(root)):
                if wanted is not None and bundle_id != wanted:
                    continue
                container = os.path.join(root, bundle_id)
                for folder, dirs, names in os.walk(container):
                    dirs.sort()
                    for name in sorted(names):
                        full = os.path.join(folder, name)
                        entry = {"bundle_id": bundle_id, "path": "/" + os.path.relpath(full, container),
                                 "size": os.path.getsize(full), "local_path": full}
                        if request.get("contents"):
                            with open(full, "rb") as f:
                                entry["data"] = base64.b64encode(f.read()).decode("ascii")
                        out.append(entry)
        return {"files": out}

    def op_add_fault(self, request):
        self.sim.faults.add(request.get("fault"))
        return {"faults": self.sim.faults.count()}

    def op_clear_faults(self, request):
        self.sim.faults.clear()

    async def op_pair_record(self, request):
        device = self.sim.by_udid(request.get("udid"))
        if device is not None:
            await device.ensure_preset_pairing()
        data = self.sim.pair_records.get(request.get("udid"))
        return {"data": None if data is None else base64.b64encode(data).decode("ascii")}

    def op_set_pair_record(self, request):
        udid = request.get("udid")
        if not isinstance(udid, str):
            raise ControlError("set_pair_record needs \"udid\"")
        if request.get("data") is None:
            self.sim.pair_records.pop(udid, None)
        else:
            self.sim.pair_records[udid] = base64.b64decode(request["data"], validate=True)
        device = self.sim.by_udid(udid)
        if device is not None:
            device.preset_pairing = False

    async def op_untrust(self, request):
        """Forgets every host the device trusts (as when the user resets trust on the device)."""
        device = self._device(request)
        await device.ensure_preset_pairing()
        device.forget_hosts(list(device.hosts))
        self.op_forget_remote_pairings(request)

    def op_forget_remote_pairings(self, request):
        """Forgets only the hosts paired through the untrusted tunnel service; lockdown pairings stay."""
        device = self._device(request)
        if device.remote_identity is not None:
            device.remote_identity.trusted.clear()

    def op_set_buid(self, request):
        if not isinstance(request.get("buid"), str):
            raise ControlError("set_buid needs \"buid\"")
        self.sim.buid = request["buid"]

    def op_requests(self, request):
        """Requests received so far (oldest first), optionally only those of one device or kind."""
        out = [r for r in self.sim.requests
               if request.get("udid") in (None, r["udid"]) and request.get("request") in (None, r["request"])
               and request.get("service") in (None, r["service"])]
        if request.get("clear"):
            self.sim.requests.clear()
        return {"requests": out}

    def op_shutdown(self, request):
        self.stop()


async def _answer(control, line):
    try:
        request = json.loads(line)
    except ValueError as exc:
        return {"ok": False, "error": f"not JSON: {exc}"}
    try:
        reply = await control.handle(request)
    except (ControlError, ConfigError, FaultError, jsonplist.ConversionError, ValueError, TypeError) as exc:
        return {"ok": False, "error": str(exc)}
    except Exception as exc:  # a fault of the simulator itself: report it and keep serving
        log.exception("control request %s failed", request.get("op") if isinstance(request, dict) else None)
        return {"ok": False, "error": f"internal error: {exc!r}"}
    return {"ok": True, **reply}


async def serve_lines(control, reader, write):
    while True:
        try:
            line = await reader.readline()
        except (ValueError, asyncio.LimitOverrunError):
            write(json.dumps({"ok": False, "error": "request line too long"}) + "\n")
            return
        if not line:
            return
        if not line.strip():
            continue
        write(json.dumps(await _answer(control, line)) + "\n")


async def serve_unix(control, path):
    async def on_client(reader, writer):
        def write(text):
            writer.write(text.encode())
        try:
            await serve_lines(control, reader, write)
        except ConnectionError:
            pass
        finally:
            writer.close()
    return await asyncio.start_unix_server(on_client, path, limit=MAX_LINE)


async def serve_stdin(control, write):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=MAX_LINE)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(0, "rb", 0))
    await serve_lines(control, reader, write)
