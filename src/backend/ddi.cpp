#include "backend/ddi.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace tallowick::backend::ddi {
namespace {

constexpr std::string_view kTarget = "tallowick::backend::ddi";

std::optional<std::filesystem::path> user_data_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "tallowick" / "DeveloperDiskImage";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "tallowick" / "DeveloperDiskImage";
  }
  return std::nullopt;
}

// The missing files are an I/O failure; its text says where the files belong.
class MissingFilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "developer disk image"; }
  std::string message(int) const override {
    std::string places;
    for (const auto& folder : disk_image_folders()) {
      places += places.empty() ? "" : " or ";
      places += folder.string();
    }
    return fmt::format("Developer Disk Image not found: put {}, {} and {} in {}", kImageFile, kTrustCacheFile,
                       kBuildManifestFile, places);
  }
};

const MissingFilesCategory& missing_files_category() {
  static const MissingFilesCategory category;
  return category;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::vector<std::filesystem::path> disk_image_folders() {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(executable.parent_path() / "DeveloperDiskImage");
  if (auto data = user_data_folder()) folders.push_back(std::move(*data));
  return folders;
}

quorlet::Result<DiskImageFiles> load_disk_image_files(std::span<const std::filesystem::path> folders) {
  for (const auto& folder : folders) {
    auto image = read_file(folder / kImageFile);
    auto trust_cache = read_file(folder / kTrustCacheFile);
    auto build_manifest = read_file(folder / kBuildManifestFile);
    if (image && trust_cache && build_manifest) {
      LOG_DEBUG(kTarget, "Developer Disk Image from {}", folder.string());
      return DiskImageFiles{std::move(*image), std::move(*trust_cache), std::move(*build_manifest)};
    }
    if (image || trust_cache || build_manifest) {
      LOG_WARN(kTarget, "Incomplete Developer Disk Image folder {}", folder.string());
    }
  }
  return std::unexpected(quorlet::DeviceError::socket(std::error_code(1, missing_files_category())));
}

quorlet::Result<std::uint64_t> unique_chip_id(const plist::Value& value) {
  auto id = value.as_u64();
  if (!id) return std::unexpected(quorlet::DeviceError::unexpected_response("UniqueChipID not an integer"));
  return *id;
}

asio::awaitable<quorlet::Result<void>> mount_developer_disk_image(quorlet::services::ImageMounterClient mounter,
                                                                  quorlet::services::ImageMounterOpener reopen,
                                                                  quorlet::services::LockdownClient lockdown) {
  auto value = co_await lockdown.get_value("UniqueChipID", std::nullopt);
  lockdown.close();
  if (!value) co_return error_of(value);
  auto chip_id = unique_chip_id(*value);
  if (!chip_id) co_return error_of(chip_id);

  const auto folders = disk_image_folders();
  auto files = load_disk_image_files(folders);
  if (!files) co_return error_of(files);
  co_return co_await quorlet::services::ImageMounterClient::mount_personalized(
      std::move(mounter), std::move(reopen), files->image, files->trust_cache, files->build_manifest, std::nullopt,
      *chip_id);
}

asio::awaitable<quorlet::Result<void>> mount_developer_disk_image(
    std::shared_ptr<const quorlet::DeviceProvider> provider) {
  auto mounter = co_await quorlet::services::ImageMounterClient::connect(*provider);
  if (!mounter) co_return error_of(mounter);
  auto lockdown = co_await quorlet::services::LockdownClient::connect_session(*provider);
  if (!lockdown) co_return error_of(lockdown);
  auto reopen = quorlet::services::ImageMounterClient::lockdown_opener(std::move(provider));
  co_return co_await mount_developer_disk_image(std::move(*mounter), std::move(reopen), std::move(*lockdown));
}

}  // namespace tallowick::backend::ddi
