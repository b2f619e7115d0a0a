"""installation_proxy: "Lookup" of installed apps by application type."""
from services.commands import command_loop


def _lookup(device, message):
    options = message.get("ClientOptions")
    wanted = options.get("ApplicationType", "Any") if isinstance(options, dict) else "Any"
    result = {}
    for app in device.apps:
        if wanted in ("Any", app.application_type()):
            result[app.bundle_id] = app.info
    return {"LookupResult": result, "Status": "Complete"}, None


async def serve(device, stream):
    await command_loop(device, stream, "installation_proxy", {"Lookup": lambda m: _lookup(device, m)})
