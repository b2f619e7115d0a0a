"""Services a simulated device starts through lockdown's StartService, by lockdown service name.

Each service module exposes `async def serve(device, stream)`, run on the connection that the
multiplexer relays to the port StartService handed out. Add a service by listing its module here.
"""
from services import house_arrest, image_mounter, installation_proxy

_SERVICES = {
    "com.apple.mobile.installation_proxy": installation_proxy.serve,
    "com.apple.mobile.house_arrest": house_arrest.serve,
    "com.apple.mobile.mobile_image_mounter": image_mounter.serve,
}


def lookup(name):
    return _SERVICES.get(name)
