"""A device's multicast-DNS announcements on its own address (python3-zeroconf): registered in the background, so
that the device answers at once, and withdrawn with goodbye records when the device leaves."""
import asyncio
import logging

from zeroconf.asyncio import AsyncZeroconf

import advertise

log = logging.getLogger("devsim.announcement")

GOODBYE_SECONDS = 3.0


class Announcement:
    def __init__(self, udid, address, services):
        """`services` as advertise.service_info takes them; `zeroconf` also serves the device's browsing."""
        self.udid = udid
        self.zeroconf = AsyncZeroconf(interfaces=[address])
        self.infos = [advertise.service_info(service, address) for service in services]
        self.announcing = asyncio.ensure_future(self._announce())

    async def _announce(self):
        for info in self.infos:
            try:
                await (await self.zeroconf.async_register_service(info, allow_name_change=True))
            except Exception as exc:  # the device goes on without that announcement
                log.warning("device %s: cannot announce %s: %s", self.udid, info.name, exc)

    async def close(self):
        if not self.announcing.done():
            self.announcing.cancel()
        try:
            await asyncio.wait_for(self.zeroconf.async_unregister_all_services(), GOODBYE_SECONDS)
        except Exception as exc:  # the device leaves all the same
            log.info("device %s: goodbyes not sent: %s", self.udid, str(exc) or type(exc).__name__)
        await self.zeroconf.async_close()


def lockdown(device, address, port):
    """The lockdown service of a device on the network, by the instance a host finds its pairing file's MAC in:
    "<Wi-Fi MAC>@fe80::…" of "_apple-mobdev2._tcp.local."."""
    return Announcement(device.udid, address, [{"kind": "lockdown", "mac": device.wifi_mac, "port": port}])
