// ImageMounterClient: the device's image mounter service. Lists mounted disk images, hands out what the host
// needs to personalise an image, takes an image upload and mounts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"
#include "quorlet/services/rsd.h"
#include "velmoor/handle.h"

namespace quorlet::services {

// The image bytes follow ReceiveBytes in pieces of this size.
inline constexpr std::size_t kImageUploadPiece = 65536;
// The device checks a whole uploaded image, and mounts it, before it answers; those two replies may take this long.
inline constexpr std::chrono::seconds kMountReplyTimeout{60};

class ImageMounterClient;
// Opens a fresh client the same way the first one was opened (through lockdown or through a tunnel).
using ImageMounterOpener = std::function<asio::awaitable<Result<ImageMounterClient>>()>;

class ImageMounterClient {
 public:
  static constexpr std::string_view service_name = "com.apple.mobile.mobile_image_mounter";

  explicit ImageMounterClient(DeviceConnection connection);

  // Through lockdown: a session, then StartService for the image mounter.
  static asio::awaitable<Result<ImageMounterClient>> connect(std::shared_ptr<const DeviceProvider> provider);
  // Inside a tunnel: the RSD service "com.apple.mobile.mobile_image_mounter.shim.remote", checked in.
  static asio::awaitable<Result<ImageMounterClient>> connect_rsd(velmoor::AdapterHandle adapter, RsdHandshake rsd);

  // The entries of "EntryList": the mounted images.
  asio::awaitable<Result<platform::plist::Array>> copy_devices();
  // The personalisation manifest the device holds for the image with this digest.
  asio::awaitable<Result<platform::plist::Data>> query_personalization_manifest(std::string image_type,
                                                                                platform::plist::Data digest);
  asio::awaitable<Result<platform::plist::Dictionary>> query_personalization_identifiers();
  asio::awaitable<Result<platform::plist::Data>> query_nonce(std::string image_type);
  // ReceiveBytes, the image bytes unframed, and the device's "Complete".
  asio::awaitable<Result<void>> upload_image(std::string image_type, platform::plist::Data image,
                                             platform::plist::Data signature);
  asio::awaitable<Result<void>> mount_image(std::string image_type, platform::plist::Data signature,
                                            std::optional<platform::plist::Data> trust_cache,
                                            std::optional<platform::plist::Value> info_plist);

  // Asks the device for its identifiers and nonce and the signing service at `tss_origin` for a ticket.
  asio::awaitable<Result<platform::plist::Data>> get_manifest_from_tss(platform::plist::Dictionary build_manifest,
                                                                       std::uint64_t unique_chip_id,
                                                                       std::string tss_origin);

  // Why a personalised mount failed. When the device gave no manifest and getting one elsewhere (a second client,
  // the build manifest, the signing service) failed too, `manifest_refusal` holds the device's answer: it is why
  // the signing service was asked at all.
  struct MountFailure {
    DeviceError error;
    std::optional<DeviceError> manifest_refusal;
  };

  // The personalised mount: the device's manifest for the image, or (when it has none) a ticket from the signing
  // service at `tss_origin` through a second client made by `reopen`; then upload and mount.
  static asio::awaitable<std::expected<void, MountFailure>> mount_personalized(
      ImageMounterClient client, ImageMounterOpener reopen, platform::plist::Data image,
      platform::plist::Data trust_cache, platform::plist::Data build_manifest,
      std::optional<platform::plist::Value> info_plist, std::uint64_t unique_chip_id, std::string tss_origin);

  DeviceConnection& connection() { return connection_; }

  // The limit of the replies to an upload and to MountImage; every other reply has the connection's own.
  std::chrono::steady_clock::duration mount_limit = kMountReplyTimeout;

 private:
  asio::awaitable<Result<platform::plist::Dictionary>> request(platform::plist::Dictionary message);
  asio::awaitable<Result<platform::plist::Dictionary>> request(platform::plist::Dictionary message,
                                                               std::chrono::steady_clock::duration limit);

  DeviceConnection connection_;
};

}  // namespace quorlet::services
