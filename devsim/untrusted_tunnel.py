"""The untrusted tunnel service inside a tunnel: RemoteXPC on the service's own port, where a host runs the
control channel of remote pairing. Once the host's set-up messages are in, the device sends its first message on
the root stream; from then on each message the host sends goes to the service's handler.

A handler is made per connection by `handler_factory(device)`: an object with `greeting()`, the body of the
device's first message, and `handle(body)`, the answer to a host message (a value, None, or an async generator
of values). The service's handler is the remote pairing control channel of `rp_xpc`.

The device setting `tunnel.untrusted_greeting` changes the first message: "close" drops the connection after the
set-up instead, "silent" never sends it.
"""
import registry
import remote_xpc
import rp_xpc
from rsd_door import UNTRUSTED_LOCKDOWN

NAME = rp_xpc.SERVICE


class ControlChannelService:
    """The device's remote pairing control channel behind its first message."""

    def __init__(self, device):
        self.device = device
        self.handle = rp_xpc.device_channel(device).handle

    def greeting(self):
        return {"MessageType": "ServiceReady", "UniqueDeviceID": self.device.udid}


class RemoteXpcService:
    """A tunnel service that speaks RemoteXPC instead of framed property lists."""

    uses_remote_xpc = True

    def __init__(self, handler_factory, entitlement):
        """`entitlement`: what the device's RSD table says a host needs to reach the service."""
        self.handler_factory = handler_factory
        self.entitlement = entitlement

    def __call__(self, device):
        return _Connection(device, self.handler_factory)


class _Connection:
    def __init__(self, device, handler_factory):
        self.device = device
        self.handler_factory = handler_factory

    async def serve_connection(self, reader, writer):
        handler = self.handler_factory(self.device)
        mode = self.device.tunnel.get("untrusted_greeting", "send")

        def on_message(body):
            self.device.sim.record_request("untrusted_tunnel", self.device.udid, "message", body)
            return handler.handle(body)

        greeting = None if mode == "silent" else handler.greeting
        endpoint = remote_xpc.Endpoint(reader, writer, on_message, greeting=greeting,
                                       close_after_setup=mode == "close")
        await endpoint.run()


registry.register(registry.RSD, [NAME], RemoteXpcService(ControlChannelService, UNTRUSTED_LOCKDOWN))
