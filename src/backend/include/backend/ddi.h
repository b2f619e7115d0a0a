// Mounting the Developer Disk Image, personalised for the device.
//
// The disk image, its trust cache and its build manifest are the vendor's files: the user puts them (as they come
// in the vendor's personalised disk image folder) in one of the folders the settings name. They are read for each
// mount.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/events.h"
#include "platform/plist/value.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"
#include "quorlet/services/lockdown.h"
#include "quorlet/services/mobile_image_mounter.h"

namespace tallowick::backend::ddi {

inline constexpr std::string_view kImageFile = "Image.dmg";
inline constexpr std::string_view kTrustCacheFile = "Image.dmg.trustcache";
inline constexpr std::string_view kBuildManifestFile = "BuildManifest.plist";

struct DiskImageFiles {
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> trust_cache;
  std::vector<std::uint8_t> build_manifest;
};

// The files of the first of `folders` that holds all three. Without one the error text says which files are missing
// and where they go.
std::expected<DiskImageFiles, std::string> load_disk_image_files(std::span<const std::filesystem::path> folders);

// Lockdown's "UniqueChipID": an integer from 0 to 2^64 - 1.
quorlet::Result<std::uint64_t> unique_chip_id(const platform::plist::Value& value);

// Whether the image mounter lists at least one mounted image.
asio::awaitable<quorlet::Result<bool>> image_mounted(device_map::DeviceRoute route);

// The mount once the route's clients are open: reads "UniqueChipID" (the lockdown client is closed right after),
// loads the files from `folders`, and runs the personalised mount on `mounter`, reopening a mounter with `reopen`
// and asking the signing service at `tss_origin` when the device holds no manifest. The failure is the text the
// Developer image row shows: a device's error or the files that are missing here.
asio::awaitable<TextResult<void>> mount_developer_disk_image(quorlet::services::ImageMounterClient mounter,
                                                             quorlet::services::ImageMounterOpener reopen,
                                                             quorlet::services::LockdownClient lockdown,
                                                             std::vector<std::filesystem::path> folders,
                                                             std::string tss_origin);

// The same over a route: the mounter and lockdown (a session through the multiplexer) opened on it, and a second
// mounter opened the same way when one is needed.
asio::awaitable<TextResult<void>> mount_developer_disk_image(device_map::DeviceRoute route,
                                                             std::vector<std::filesystem::path> folders,
                                                             std::string tss_origin);

}  // namespace tallowick::backend::ddi
