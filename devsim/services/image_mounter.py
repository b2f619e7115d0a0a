"""mobile_image_mounter: the list of mounted images, personalisation, image upload, mount and unmount.

Commands are methods of `ImageMounter`, listed in its `commands`.

Which image type a device mounts depends on its OS: before 17 only "Developer" images with their signature
(at "/Developer"); from 17 on only "Personalized" ones (at "/System/Developer"), with their manifest and trust
cache. Requests for the other kind are refused with "UnsupportedImageType".

The device's personalisation is configured by its "personalization" object (all keys optional):
"manifest" (data: the manifest the device holds; absent: QueryPersonalizationManifest fails),
"identifiers" (the PersonalizationIdentifiers dictionary), "nonce" (data), "ticket" (data: the signature
accepted when the device holds no manifest; absent: any non-empty signature) and "image_sha384" (hex: the digest
the uploaded bytes must have; absent: the digest the host last asked a manifest for).

A device that holds no manifest answers QueryPersonalizationManifest with an error and then ends the connection,
so a host goes on over a new one. From 16 on a device mounts nothing while its Developer Mode is off
("DeveloperModeStatus" of the amfi domain).
"""
import hashlib

import registry
from background_digest import BackgroundDigest
from device import AMFI_DOMAIN, DEVELOPER_MODE_FROM
from exchange import CommandService

MAX_IMAGE = 1 << 30
PERSONALIZED_FROM = 17
# The device's refusal, as the description of the error its storage service raised.
DEVELOPER_MODE_OFF = ("Error Domain=com.apple.MobileStorage.ErrorDomain Code=-2 \"Developer mode is not enabled.\" "
                      "UserInfo={NSLocalizedDescription=Developer mode is not enabled.}")
MOUNT_PATHS = {"Developer": "/Developer", "Personalized": "/System/Developer"}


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


def _internal_error(detail):
    """The device's own refusals (mounting over a mount, unmounting nothing) come as InternalError with a detail."""
    return {"Error": "InternalError", "DetailedError": detail}, None


def image_type(device):
    """The one image type this device mounts."""
    return "Personalized" if device.os_major() >= PERSONALIZED_FROM else "Developer"


def _unsupported(device):
    return _error("UnsupportedImageType", f"this device mounts {image_type(device)} images only")


def _signature_ok(device, kind, signature):
    if not isinstance(signature, bytes) or not signature:
        return False
    if kind == "Developer":
        return True  # a Developer image comes with its own signature
    config = _config(device)
    expected = config.get("manifest", config.get("ticket"))
    return expected is None or signature == expected


def _developer_mode_off(device):
    if device.os_major() < DEVELOPER_MODE_FROM:
        return False
    return device.values.get(AMFI_DOMAIN, {}).get("DeveloperModeStatus", False) is not True


def _closing(reply):
    """The reply, after which the device ends the connection."""
    async def close(stream, send):
        stream.close()
        return False
    return reply, close


def personalized_only(method):
    """A personalisation command: devices that mount Developer images do not know personalisation."""
    def checked(self, message):
        if image_type(self.device) != "Personalized":
            return _unsupported(self.device)
        return method(self, message)
    return checked


def _text(value):
    """The value when it is text, else None: fields of another kind name nothing."""
    return value if isinstance(value, str) else None


def _entry_type(entry):
    return _text(entry.get("DiskImageType", entry.get("ImageType"))) if isinstance(entry, dict) else None


def _mounted_at(entry, path):
    return isinstance(entry, dict) and entry.get("MountPath", MOUNT_PATHS.get(_entry_type(entry))) == path


class ImageMounter(CommandService):
    """One mounter connection; it remembers the upload that a later MountImage mounts."""
    name = "image_mounter"

    def __init__(self, device):
        super().__init__(device)
        self.uploaded_signature = None

    def copy_devices(self, message):
        return {"EntryList": list(self.device.images), "Status": "Complete"}, None

    @personalized_only
    def query_manifest(self, message):
        digest = message.get("ImageSignature")
        if message.get("PersonalizedImageType") != "DeveloperDiskImage" or \
                message.get("ImageType") != "DeveloperDiskImage" or not isinstance(digest, bytes) or len(digest) != 48:
            return _error("InvalidArgument", "QueryPersonalizationManifest needs the image type and a SHA-384")
        config = _config(self.device)
        config["queried_digest"] = digest
        if "manifest" not in config:
            refusal, _ = _error("MissingManifest", "no personalization manifest for this image")
            return _closing(refusal)
        return {"ImageSignature": config["manifest"]}, None

    @personalized_only
    def query_identifiers(self, message):
        return {"PersonalizationIdentifiers": _config(self.device)["identifiers"]}, None

    @personalized_only
    def query_nonce(self, message):
        if message.get("PersonalizedImageType") != "DeveloperDiskImage":
            return _error("InvalidArgument", "QueryNonce needs PersonalizedImageType")
        return {"PersonalizationNonce": _config(self.device)["nonce"]}, None

    def receive_bytes(self, message):
        size = message.get("ImageSize")
        signature = message.get("ImageSignature")
        kind = _text(message.get("ImageType"))
        if kind in MOUNT_PATHS and kind != image_type(self.device):
            return _unsupported(self.device)
        if kind not in MOUNT_PATHS or not isinstance(size, int) or isinstance(size, bool) \
                or not 0 <= size <= MAX_IMAGE:
            return _error("InvalidArgument", "ReceiveBytes needs an ImageType and an ImageSize")
        if not _signature_ok(self.device, kind, signature):
            return _error("ImageSignatureMismatch", "the signature is not this device's personalization")

        async def receive(stream, send):
            digest = BackgroundDigest("sha384")
            try:
                await stream.pass_on(size, digest.update)
                received = await digest.digest()
            except ConnectionError:
                return False
            finally:
                digest.close()
            config = _config(self.device)
            expected = None if kind == "Developer" else bytes.fromhex(config["image_sha384"]) \
                if "image_sha384" in config else config.get("queried_digest")
            self.device.sim.record_request(self.name, self.device.udid, "ImageBytes",
                                           {"Length": size, "SHA384": received})
            if expected is not None and received != expected:
                reply = {"Status": "DigestMismatch"}
            else:
                reply = {"Status": "Complete"}
                self.uploaded_signature = signature
            return await send("ReceiveBytesComplete", reply)

        return {"Status": "ReceiveBytesAck"}, receive

    def mount_image(self, message):
        signature = message.get("ImageSignature")
        kind = _text(message.get("ImageType"))
        if kind in MOUNT_PATHS and kind != image_type(self.device):
            return _unsupported(self.device)
        if kind not in MOUNT_PATHS:
            return _error("InvalidArgument", "MountImage needs an ImageType")
        if self.uploaded_signature is None or signature != self.uploaded_signature:
            return _error("ImageNotUploaded", "no image with this signature was uploaded on this connection")
        if kind == "Personalized" and not isinstance(message.get("ImageTrustCache"), bytes):
            return _error("InvalidArgument", "a personalized image needs its trust cache")
        if _developer_mode_off(self.device):
            return {"Error": DEVELOPER_MODE_OFF}, None
        path = MOUNT_PATHS[kind]
        if any(_mounted_at(e, path) for e in self.device.images):
            return _internal_error(f"A {kind} disk image is already mounted at {path}")
        if kind == "Personalized":
            # The device keeps the manifest, so the next mount finds it.
            _config(self.device)["manifest"] = signature
        self.device.images.append({"DiskImageType": kind, "ImageSignature": signature, "IsMounted": True,
                                   "MountPath": path})
        return {"Status": "Complete"}, None

    def lookup_image(self, message):
        kind = message.get("ImageType")
        if not isinstance(kind, str):
            return _error("InvalidArgument", "LookupImage needs an ImageType")
        signatures = [e["ImageSignature"] for e in self.device.images
                      if _entry_type(e) == kind and isinstance(e.get("ImageSignature"), bytes)]
        return {"ImageSignature": signatures, "Status": "Complete"}, None

    def unmount_image(self, message):
        path = message.get("MountPath")
        images = self.device.images
        kept = [e for e in images if not _mounted_at(e, path)]
        if len(kept) == len(images):
            return _internal_error(f"There is no matching entry in the device map for {path}.")
        images[:] = kept
        return {"Status": "Complete"}, None

    def query_developer_mode(self, message):
        status = self.device.values.get(AMFI_DOMAIN, {}).get("DeveloperModeStatus", False)
        return {"DeveloperModeStatus": bool(status)}, None

    def hangup(self, message):
        return _closing({"Goodbye": True})

    commands = {
        "CopyDevices": copy_devices,
        "QueryPersonalizationManifest": query_manifest,
        "QueryPersonalizationIdentifiers": query_identifiers,
        "QueryNonce": query_nonce,
        "ReceiveBytes": receive_bytes,
        "MountImage": mount_image,
        "LookupImage": lookup_image,
        "UnmountImage": unmount_image,
        "QueryDeveloperModeStatus": query_developer_mode,
        "Hangup": hangup,
    }


registry.register(registry.LOCKDOWN, ["com.apple.mobile.mobile_image_mounter"], ImageMounter)
