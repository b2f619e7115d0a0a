"""house_arrest: "VendDocuments" hands the connection over to AFC inside the app's container."""
import os

from services import afc
from services.commands import command_loop


async def serve(device, stream):
    vended = {}

    def vend_documents(message):
        bundle_id = message.get("Identifier")
        app = device.app(bundle_id) if isinstance(bundle_id, str) else None
        if app is None:
            return {"Error": "InstallationLookupFailed"}, None

        async def become_afc():
            vended["root"] = device.container(app.bundle_id)
            os.makedirs(os.path.join(vended["root"], "Documents"), exist_ok=True)
            return False
        return {"Status": "Complete"}, become_afc

    await command_loop(device, stream, "house_arrest", {"VendDocuments": vend_documents})
    if "root" in vended and not stream.closed:
        await afc.serve(device, stream, vended["root"])
