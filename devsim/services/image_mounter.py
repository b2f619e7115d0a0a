"""mobile_image_mounter: the list of mounted images, personalisation, image upload and mount.

Commands are methods of `ImageMounter`, listed in its `commands`.

The device's personalisation is configured by its "personalization" object (all keys optional):
"manifest" (data: the manifest the device holds; absent: QueryPersonalizationManifest fails),
"identifiers" (the PersonalizationIdentifiers dictionary), "nonce" (data), "ticket" (data: the signature
accepted when the device holds no manifest; absent: any non-empty signature) and "image_sha384" (hex: the digest
the uploaded bytes must have; absent: the digest the host last asked a manifest for).
"""
import hashlib

import registry
from exchange import CommandService

MAX_IMAGE = 1 << 30
PIECE = 65536


def _config(device):
    config = device.personalization
    values = device.values.get("", {})
    config.setdefault("identifiers", {
        "BoardId": 12, "ChipID": values.get("ChipID", 0x8120),
        "Ap,ProductType": values.get("ProductType", "iPhone14,2"), "Ap,SDKPlatform": "iphoneos",
        "Ap,Target": values.get("HardwareModel", "D63AP"),
    })
    config.setdefault("nonce", hashlib.sha384(device.udid.encode()).digest()[:32])
    return config


def _error(name, description):
    return {"Error": name, "ErrorDescription": description}, None


def _signature_ok(device, signature):
    config = _config(device)
    if not isinstance(signature, bytes) or not signature:
        return False
    expected = config.get("manifest", config.get("ticket"))
    return expected is None or signature == expected


class ImageMounter(CommandService):
    """One mounter connection; it remembers the upload that a later MountImage mounts."""
    name = "image_mounter"

    def __init__(self, device):
        super().__init__(device)
        self.uploaded_signature = None

    def copy_devices(self, message):
        return {"EntryList": list(self.device.images), "Status": "Complete"}, None

    def query_manifest(self, message):
        digest = message.get("ImageSignature")
        if message.get("PersonalizedImageType") != "DeveloperDiskImage" or \
                message.get("ImageType") != "DeveloperDiskImage" or not isinstance(digest, bytes) or len(digest) != 48:
            return _error("InvalidArgument", "QueryPersonalizationManifest needs the image type and a SHA-384")
        config = _config(self.device)
        config["queried_digest"] = digest
        if "manifest" not in config:
            return _error("MissingManifest", "no personalization manifest for this image")
        return {"ImageSignature": config["manifest"]}, None

    def query_identifiers(self, message):
        return {"PersonalizationIdentifiers": _config(self.device)["identifiers"]}, None

    def query_nonce(self, message):
        if message.get("PersonalizedImageType") != "DeveloperDiskImage":
            return _error("InvalidArgument", "QueryNonce needs PersonalizedImageType")
        return {"PersonalizationNonce": _config(self.device)["nonce"]}, None

    def receive_bytes(self, message):
        size = message.get("ImageSize")
        signature = message.get("ImageSignature")
        if message.get("ImageType") != "Personalized" or not isinstance(size, int) or isinstance(size, bool) \
                or not 0 <= size <= MAX_IMAGE:
            return _error("InvalidArgument", "ReceiveBytes needs ImageType Personalized and an ImageSize")
        if not _signature_ok(self.device, signature):
            return _error("ImageSignatureMismatch", "the signature is not this device's personalization")

        async def receive(stream, send):
            digest = hashlib.sha384()
            left = size
            try:
                while left:
                    piece = await stream.read_exactly(min(PIECE, left))
                    digest.update(piece)
                    left -= len(piece)
            except ConnectionError:
                return False
            config = _config(self.device)
            expected = bytes.fromhex(config["image_sha384"]) if "image_sha384" in config \
                else config.get("queried_digest")
            self.device.sim.record_request(self.name, self.device.udid, "ImageBytes",
                                           {"Length": size, "SHA384": digest.digest()})
            if expected is not None and digest.digest() != expected:
                reply = {"Status": "DigestMismatch"}
            else:
                reply = {"Status": "Complete"}
                self.uploaded_signature = signature
            return await send("ReceiveBytesComplete", reply)

        return {"Status": "ReceiveBytesAck"}, receive

    def mount_image(self, message):
        signature = message.get("ImageSignature")
        if message.get("ImageType") != "Personalized":
            return _error("InvalidArgument", "MountImage needs ImageType Personalized")
        if self.uploaded_signature is None or signature != self.uploaded_signature:
            return _error("ImageNotUploaded", "no image with this signature was uploaded on this connection")
        if not isinstance(message.get("ImageTrustCache"), bytes):
            return _error("InvalidArgument", "a personalized image needs its trust cache")
        # The device keeps the manifest, so the next mount finds it.
        _config(self.device)["manifest"] = signature
        self.device.images.append({"DiskImageType": "Personalized", "ImageSignature": signature,
                                   "IsMounted": True})
        return {"Status": "Complete"}, None

    commands = {
        "CopyDevices": copy_devices,
        "QueryPersonalizationManifest": query_manifest,
        "QueryPersonalizationIdentifiers": query_identifiers,
        "QueryNonce": query_nonce,
        "ReceiveBytes": receive_bytes,
        "MountImage": mount_image,
    }


registry.register(registry.LOCKDOWN, ["com.apple.mobile.mobile_image_mounter"], ImageMounter)
