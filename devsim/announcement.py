"""A device's multicast-DNS announcements on its own address (python3-zeroconf): registered in the background, so
that the device answers at once, and withdrawn with goodbye records when the device leaves."""
import asyncio
import logging

from zeroconf import IPVersion
from zeroconf.asyncio import AsyncZeroconf

import advertise

log = logging.getLogger("devsim.announcement")

GOODBYE_SECONDS = 3.0


class Announcement:
    def __init__(self, udid, address, services, after=None, ipv6_interface=None):
        """`services` as advertise.service_info takes them; `zeroconf` also serves the device's browsing. `after`:
        the withdrawal of the same services, whose goodbyes go out first, so that the names are free again.
        `ipv6_interface`: the index of the interface whose IPv6 multicast the announcements also go out on."""
        self.udid = udid
        self.address = address
        if ipv6_interface is None:
            self.zeroconf = AsyncZeroconf(interfaces=[address])
        else:
            self.zeroconf = AsyncZeroconf(interfaces=[address, ipv6_interface], ip_version=IPVersion.All)
        self.infos = [advertise.service_info(service, address) for service in services]
        self.announcing = asyncio.ensure_future(self._announce(after))
        self.closing = None

    async def _announce(self, after):
        if after is not None:
            await asyncio.gather(after, return_exceptions=True)
        for info in self.infos:
            try:
                await (await self.zeroconf.async_register_service(info, allow_name_change=True))
            except Exception as exc:  # the device goes on without that announcement
                log.warning("device %s: cannot announce %s: %s", self.udid, info.name, exc)

    def update(self, services):
        """Announces new records (TXT) for the same services, under the names they were registered with; after
        the announcements and updates under way."""
        self.announcing = asyncio.ensure_future(self._update(self.announcing, services))

    async def _update(self, before, services):
        await asyncio.gather(before, return_exceptions=True)
        for index, service in enumerate(services):
            info = advertise.service_info(service, self.address)
            info.name = self.infos[index].name
            try:
                await (await self.zeroconf.async_update_service(info))
            except Exception as exc:  # the device goes on announcing what it did
                log.warning("device %s: cannot update %s: %s", self.udid, info.name, exc)
                continue
            self.infos[index] = info

    def withdraw(self):
        """Starts the goodbyes; the future of their end."""
        if self.closing is None:
            self.closing = asyncio.ensure_future(self.close())
        return self.closing

    async def close(self):
        if not self.announcing.done():
            self.announcing.cancel()
        try:
            await asyncio.wait_for(self.zeroconf.async_unregister_all_services(), GOODBYE_SECONDS)
        except Exception as exc:  # the device leaves all the same
            log.info("device %s: goodbyes not sent: %s", self.udid, str(exc) or type(exc).__name__)
        await self.zeroconf.async_close()


def lockdown_services(device, port):
    """The lockdown service of a device on the network, by the instance a host finds its pairing file's MAC in
    ("<Wi-Fi MAC>@fe80::…" of "_apple-mobdev2._tcp.local."), with TXT "identifier" and the identity tag of each
    host the device trusts, by which a host finds the device that holds its pairing."""
    return [{"kind": "lockdown", "mac": device.wifi_mac, "port": port, "identifier": device.announced_identifier,
             "host_ids": sorted(device.hosts)}]


def lockdown(device, address, port, after=None):
    return Announcement(device.udid, address, lockdown_services(device, port), after)
