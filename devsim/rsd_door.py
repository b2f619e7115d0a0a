"""The RSD front door: services a host reaches inside a tunnel by the names of the device's RSD table.

Lockdown-started services answer under their name followed by ".shim.remote", and lockdown itself under
"com.apple.mobile.lockdown.remote.trusted" (the tunnel is trusted, so values need no session) and, as to a host
the device does not trust yet, under "com.apple.mobile.lockdown.remote.untrusted" (the identity values only, until
a session). Each
connection starts with the host's check-in, {"Label": text, "ProtocolVersion": "2", "Request": "RSDCheckin"},
which the device answers with an "RSDCheckin" and a "StartService" message before the service speaks; any other
first message ends the connection unanswered.
"""
import logging

import registry
from exchange import send_reply
from framing import read_service_message
from lockdown import Lockdown

log = logging.getLogger("devsim.rsd_door")

TRUSTED_LOCKDOWN = "com.apple.mobile.lockdown.remote.trusted"
# Also the entitlement of the services a host reaches before the device trusts it.
UNTRUSTED_LOCKDOWN = "com.apple.mobile.lockdown.remote.untrusted"
SHIM_SUFFIX = ".shim.remote"
SHIMMED = ["com.apple.mobile.installation_proxy", "com.apple.mobile.house_arrest",
           "com.apple.mobile.mobile_image_mounter"]


def is_checkin(message):
    return message.get("Request") == "RSDCheckin" and message.get("ProtocolVersion") == "2" \
        and isinstance(message.get("Label"), str)


class CheckedIn:
    """`inner(device)` behind the host's check-in; `entitlement`: what the RSD table says a host needs for it."""

    def __init__(self, inner, entitlement=TRUSTED_LOCKDOWN):
        self.inner = inner
        self.entitlement = entitlement

    def __call__(self, device):
        return _CheckedInService(device, self.inner)


class _CheckedInService:
    def __init__(self, device, inner):
        self.device = device
        self.inner = inner

    async def serve(self, stream):
        message = await read_service_message(stream)
        if message is None:
            return
        kind = message.get("Request") if isinstance(message.get("Request"), str) else ""
        self.device.sim.record_request("rsd_checkin", self.device.udid, kind, message)
        if not is_checkin(message):
            log.info("device %s: expected an RSDCheckin, got %r", self.device.udid, message)
            return
        for reply in ({"Request": "RSDCheckin"}, {"Request": "StartService"}):
            alive, replied = await send_reply(self.device, stream, kind, message, reply)
            if not alive or not replied:
                return
        await self.inner(self.device).serve(stream)


registry.register(registry.RSD, [TRUSTED_LOCKDOWN], CheckedIn(lambda device: Lockdown(device, trusted=True)))
registry.register(registry.RSD, [UNTRUSTED_LOCKDOWN], CheckedIn(Lockdown, UNTRUSTED_LOCKDOWN))
for _name in SHIMMED:
    registry.register(registry.RSD, [_name + SHIM_SUFFIX], CheckedIn(registry.lookup(registry.LOCKDOWN, _name)))
