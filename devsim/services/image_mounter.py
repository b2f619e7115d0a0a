"""mobile_image_mounter: the list of mounted images.

Handlers are keyed by "Command"; new commands are added to `handlers(device)`.
"""
from services.commands import command_loop


def _copy_devices(device, message):
    return {"EntryList": list(device.images), "Status": "Complete"}, None


def handlers(device):
    return {"CopyDevices": lambda m: _copy_devices(device, m)}


async def serve(device, stream):
    await command_loop(device, stream, "image_mounter", handlers(device))
