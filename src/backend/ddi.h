// Mounting the Developer Disk Image, personalised for the device.
//
// The disk image, its trust cache and its build manifest are the vendor's files: the user puts them (as they come
// in the vendor's personalised disk image folder) in one of disk_image_folders(). They are read for each mount.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <asio.hpp>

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

// Where the files are looked for, in order: "DeveloperDiskImage" beside the executable, then
// $XDG_DATA_HOME/tallowick/DeveloperDiskImage (~/.local/share/tallowick/DeveloperDiskImage without it).
std::vector<std::filesystem::path> disk_image_folders();

// The files of the first folder that holds all three. Without one the error names where they belong.
quorlet::Result<DiskImageFiles> load_disk_image_files(std::span<const std::filesystem::path> folders);

// Lockdown's "UniqueChipID": an integer from 0 to 2^64 - 1.
quorlet::Result<std::uint64_t> unique_chip_id(const plist::Value& value);

// The mount once the route's clients are open: reads "UniqueChipID" (the lockdown client is closed right after),
// loads the files, and runs the personalised mount on `mounter`, reopening a mounter with `reopen` when the device
// holds no manifest.
asio::awaitable<quorlet::Result<void>> mount_developer_disk_image(quorlet::services::ImageMounterClient mounter,
                                                                  quorlet::services::ImageMounterOpener reopen,
                                                                  quorlet::services::LockdownClient lockdown);

// The same over a route through the multiplexer: the mounter and a lockdown session opened through the provider.
asio::awaitable<quorlet::Result<void>> mount_developer_disk_image(
    std::shared_ptr<const quorlet::DeviceProvider> provider);

}  // namespace tallowick::backend::ddi
