"""installation_proxy: "Lookup" of installed apps by application type."""
import registry
from exchange import CommandService


class InstallationProxy(CommandService):
    name = "installation_proxy"

    def lookup(self, message):
        options = message.get("ClientOptions")
        wanted = options.get("ApplicationType", "Any") if isinstance(options, dict) else "Any"
        result = {}
        for app in self.device.apps:
            if wanted in ("Any", app.application_type()):
                result[app.bundle_id] = app.info
        return {"LookupResult": result, "Status": "Complete"}, None

    commands = {"Lookup": lookup}


registry.register(registry.LOCKDOWN, ["com.apple.mobile.installation_proxy"], InstallationProxy)
