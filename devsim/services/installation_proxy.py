"""installation_proxy: "Lookup" and "Browse" of installed apps.

Both take "ClientOptions" with "ApplicationType" ("Any" by default), "BundleIDs" (only these apps) and
"ReturnAttributes" (only these keys of each app's information). Browse answers in pages as a device does:
"BrowsingApplications" replies with "CurrentIndex", "CurrentAmount", "Total" and "CurrentList", then "Complete".
"""
import registry
from exchange import CommandService

BROWSE_PAGE = 10


def _options(message):
    options = message.get("ClientOptions")
    return options if isinstance(options, dict) else {}


def _selected(device, options):
    """The apps the options ask for, each as (bundle id, its information cut to the attributes asked for)."""
    wanted = options.get("ApplicationType", "Any")
    bundle_ids = options.get("BundleIDs")
    attributes = options.get("ReturnAttributes")
    out = []
    for app in device.apps:
        if wanted not in ("Any", app.application_type()):
            continue
        if isinstance(bundle_ids, list) and app.bundle_id not in bundle_ids:
            continue
        info = app.info
        if isinstance(attributes, list) and isinstance(info, dict):
            info = {k: v for k, v in info.items() if k in attributes}
        out.append((app.bundle_id, info))
    return out


class InstallationProxy(CommandService):
    name = "installation_proxy"

    def lookup(self, message):
        result = dict(_selected(self.device, _options(message)))
        return {"LookupResult": result, "Status": "Complete"}, None

    def browse(self, message):
        apps = [info for _, info in _selected(self.device, _options(message))]
        pages = [apps[i:i + BROWSE_PAGE] for i in range(0, len(apps), BROWSE_PAGE)]

        def page(index):
            return {"CurrentAmount": len(pages[index]), "CurrentIndex": index * BROWSE_PAGE,
                    "CurrentList": pages[index], "Status": "BrowsingApplications", "Total": len(apps)}

        async def rest(stream, send):
            for index in range(1, len(pages)):
                if not await send("Browse", page(index)):
                    return False
            return await send("Browse", {"Status": "Complete"})

        if not pages:
            return {"Status": "Complete"}, None
        return page(0), rest

    commands = {"Lookup": lookup, "Browse": browse}


registry.register(registry.LOCKDOWN, ["com.apple.mobile.installation_proxy"], InstallationProxy)
