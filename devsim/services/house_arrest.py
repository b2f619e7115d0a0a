"""house_arrest: "VendDocuments" hands the connection over to AFC inside the app's container."""
import os

import registry
from exchange import CommandService
from services import afc


class HouseArrest(CommandService):
    name = "house_arrest"

    def vend_documents(self, message):
        bundle_id = message.get("Identifier")
        app = self.device.app(bundle_id) if isinstance(bundle_id, str) else None
        if app is None:
            return {"Error": "InstallationLookupFailed"}, None
        root = self.device.container(app.bundle_id)

        async def become_afc(stream, send):
            os.makedirs(os.path.join(root, "Documents"), exist_ok=True)
            await afc.AfcService(self.device, root).serve(stream)
            return False
        return {"Status": "Complete"}, become_afc

    commands = {"VendDocuments": vend_documents}


registry.register(registry.LOCKDOWN, ["com.apple.mobile.house_arrest"], HouseArrest)
