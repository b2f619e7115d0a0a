"""house_arrest: "VendDocuments" and "VendContainer" hand the connection over to AFC inside the app's
container (its root holds "Documents", and "Library" and "tmp" as an app's sandbox does). A device vends the
Documents folder only of an app that shares it."""
import os

import registry
from exchange import CommandService
from services import afc

SANDBOX_FOLDERS = ("Documents", "Library", "tmp")


class HouseArrest(CommandService):
    name = "house_arrest"

    def vend(self, message):
        bundle_id = message.get("Identifier")
        app = self.device.app(bundle_id) if isinstance(bundle_id, str) else None
        if app is None or (message.get("Command") == "VendDocuments" and not app.file_sharing):
            return {"Error": "InstallationLookupFailed"}, None
        root = self.device.container(app.bundle_id)

        async def become_afc(stream, send):
            for folder in SANDBOX_FOLDERS:
                os.makedirs(os.path.join(root, folder), exist_ok=True)
            await afc.AfcService(self.device, root).serve(stream)
            return False
        return {"Status": "Complete"}, become_afc

    commands = {"VendDocuments": vend, "VendContainer": vend}


registry.register(registry.LOCKDOWN, ["com.apple.mobile.house_arrest"], HouseArrest)
