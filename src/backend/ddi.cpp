/*
 * Mounts a disk image on a device from three files found in local folders. The overload that takes
 * a route opens the mounter and lockdown clients and hands them to the other one, which reads the
 * chip id, loads the files and runs the mount. The first step that fails ends the work, and its
 * error comes back as text. Whether an image is mounted already is a separate query, which the
 * mount does not make itself.
 */
#include "backend/ddi.h"

#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backend/error_text.h"
#include "backend/route.h"
#include "platform/log/log.h"

namespace tallowick::backend::ddi {
namespace {

constexpr std::string_view kLogTarget = "tallowick::backend::ddi";

// One name stands alone, two give "a and b", three give "a, b and c", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The views in missing do not own their text; they are filled from the file name constants, which
// live as long as the program.
struct IncompleteFolder {
  std::filesystem::path folder;
  std::vector<std::string_view> missing;
};

// Which files are missing and where they go. A folder that holds some of them is most likely the one the user
// meant, so it is named alone.
std::string missing_files_text(std::span<const std::filesystem::path> folders,
                               const std::optional<IncompleteFolder>& incomplete) {
  if (incomplete) {
    return fmt::format("Developer Disk Image incomplete: {} missing in {}", joined(incomplete->missing),
                       incomplete->folder.string());
  }
  std::string places;
  for (const auto& folder : folders) {
    // The first folder gets no separator, so two folders read "/a or /b".
    places += places.empty() ? "" : " or ";
    places += folder.string();
  }
  return fmt::format("Developer Disk Image not found: put {} in {}",
                     joined({kImageFile, kTrustCacheFile, kBuildManifestFile}), places);
}

// Reads in large blocks straight into the result: the size the file has now in one read (one byte more, to meet its
// end), then on in steps of kReadStep should it have grown meanwhile.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  constexpr std::size_t kReadStep = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code unknown;
  // This overload reports failure through the error code instead of throwing. An unknown size is
  // no failure of the read: it just starts in steps of kReadStep.
  const auto size = std::filesystem::file_size(path, unknown);
  // For a file of 10 bytes the step is 11: the read delivers 10, meets the end and the loop stops
  // after one pass. Asking for exactly 10 would leave the stream good and cost a second pass.
  std::size_t step = unknown ? kReadStep : static_cast<std::size_t>(size) + 1;
  std::vector<std::uint8_t> bytes;
  while (in) {
    const std::size_t had = bytes.size();
    bytes.resize(had + step);
    in.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(step));
    // gcount() is what the read really delivered, so the unfilled tail that resize added is cut
    // off before the next pass or the return.
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
    step = kReadStep;
  }
  // Meeting the end sets the eof and fail bits but not bad, so a complete read passes. An empty
  // file gives an empty vector, not nullopt, and so counts as present.
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// A file that cannot be opened or read counts as missing, just like one that is not there. When no
// folder is complete, the error describes the first one that held some of the files, or lists all
// folders if none did.
std::expected<DiskImageFiles, std::string> load_disk_image_files(std::span<const std::filesystem::path> folders) {
  std::optional<IncompleteFolder> incomplete;
  for (const auto& folder : folders) {
    auto image = read_file(folder / kImageFile);
    auto trust_cache = read_file(folder / kTrustCacheFile);
    auto build_manifest = read_file(folder / kBuildManifestFile);
    if (image && trust_cache && build_manifest) {
      LOG_DEBUG(kLogTarget, "Developer Disk Image from {}", folder.string());
      return DiskImageFiles{std::move(*image), std::move(*trust_cache), std::move(*build_manifest)};
    }
    if (image || trust_cache || build_manifest) {
      LOG_WARN(kLogTarget, "Incomplete Developer Disk Image folder {}", folder.string());
      // Each incomplete folder is logged, but only the first is kept for the error. The search
      // goes on, because a later folder may be complete.
      if (!incomplete) {
        incomplete = IncompleteFolder{folder, {}};
        if (!image) incomplete->missing.push_back(kImageFile);
        if (!trust_cache) incomplete->missing.push_back(kTrustCacheFile);
        if (!build_manifest) incomplete->missing.push_back(kBuildManifestFile);
      }
    }
  }
  return std::unexpected(missing_files_text(folders, incomplete));
}

// A failure can carry two errors: the device's refusal to give a manifest, and the one that ended
// the mount. Both are told when the refusal is there, since the second alone would not explain why
// the signing service was asked.
std::string mount_failure_text(const quorlet::services::ImageMounterClient::MountFailure& failure) {
  if (!failure.manifest_refusal) return error_text::of(failure.error);
  return fmt::format(
      "the device gave no personalization manifest ({}), and getting one from the signing service "
      "failed: {}",
      error_text::of(*failure.manifest_refusal), error_text::of(failure.error));
}

quorlet::Result<std::uint64_t> unique_chip_id(const platform::plist::Value& value) {
  auto id = value.as_u64();
  if (!id) return std::unexpected(quorlet::DeviceError::unexpected_response("UniqueChipID not an integer"));
  return *id;
}

// Any entry in the device's list counts as mounted, whichever image it is. Failing to open the
// mounter or to get the list is an error, not a false.
asio::awaitable<quorlet::Result<bool>> image_mounted(device_map::DeviceRoute route) {
  auto mounter = co_await route::image_mounter(std::move(route));
  if (!mounter) co_return error_of(mounter);
  auto images = co_await mounter->copy_devices();
  if (!images) co_return error_of(images);
  co_return !images->empty();
}

asio::awaitable<TextResult<void>> mount_developer_disk_image(quorlet::services::ImageMounterClient mounter,
                                                             quorlet::services::ImageMounterOpener reopen,
                                                             quorlet::services::LockdownClient lockdown,
                                                             std::vector<std::filesystem::path> folders,
                                                             std::string tss_origin) {
  auto value = co_await lockdown.get_value("UniqueChipID", std::nullopt);
  // Closed before the result is checked, so that the session also ends on the failure path and is
  // not held open while the files are read and mounted.
  lockdown.close();
  if (!value) co_return error_text::text_error(value);
  auto chip_id = unique_chip_id(*value);
  if (!chip_id) co_return error_text::text_error(chip_id);

  // Read only once the chip id is known, so a device that does not answer costs no file reading.
  auto files = load_disk_image_files(folders);
  if (!files) co_return quorlet::error_of(files);
  auto mounted = co_await quorlet::services::ImageMounterClient::mount_personalized(
      std::move(mounter), std::move(reopen), std::move(files->image), std::move(files->trust_cache),
      std::move(files->build_manifest), std::nullopt, *chip_id, std::move(tss_origin));
  if (mounted) co_return TextResult<void>{};
  co_return std::unexpected(mount_failure_text(mounted.error()));
}

asio::awaitable<TextResult<void>> mount_developer_disk_image(device_map::DeviceRoute route,
                                                             std::vector<std::filesystem::path> folders,
                                                             std::string tss_origin) {
  // The route is copied here, as it is needed again for lockdown and for reopening.
  auto mounter = co_await route::image_mounter(route);
  if (!mounter) co_return error_text::text_error(mounter);
  auto lockdown = co_await route::lockdown(route, true);
  if (!lockdown) co_return error_text::text_error(lockdown);
  // The opener keeps its own copy of the route and opens a new mounter at each call; the first
  // mounter is moved into the mount and cannot be used again from here.
  quorlet::services::ImageMounterOpener reopen = [route] { return route::image_mounter(route); };
  co_return co_await mount_developer_disk_image(std::move(*mounter), std::move(reopen), std::move(*lockdown),
                                                std::move(folders), std::move(tss_origin));
}

}  // namespace tallowick::backend::ddi
