#include "backend/ddi.h"

#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backend/link.h"
#include "platform/log/log.h"

namespace tallowick::backend::ddi {
namespace {

constexpr std::string_view kTarget = "tallowick::backend::ddi";

// The missing files are an I/O failure whose text says where the files belong. An error code refers to its
// category for as long as it lives, so there is one category per list of folders, kept for the whole run.
class MissingFilesCategory final : public std::error_category {
 public:
  explicit MissingFilesCategory(std::string places) : places_(std::move(places)) {}
  const char* name() const noexcept override { return "developer disk image"; }
  std::string message(int) const override {
    return fmt::format("Developer Disk Image not found: put {}, {} and {} in {}", kImageFile, kTrustCacheFile,
                       kBuildManifestFile, places_);
  }
  const std::string& places() const noexcept { return places_; }

 private:
  std::string places_;
};

const MissingFilesCategory& missing_files_category(std::span<const std::filesystem::path> folders) {
  std::string places;
  for (const auto& folder : folders) {
    places += places.empty() ? "" : " or ";
    places += folder.string();
  }
  static std::mutex mutex;
  static std::list<MissingFilesCategory> categories;
  std::lock_guard lock(mutex);
  for (const auto& category : categories) {
    if (category.places() == places) return category;
  }
  return categories.emplace_back(std::move(places));
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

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
  return std::unexpected(quorlet::DeviceError::socket(std::error_code(1, missing_files_category(folders))));
}

quorlet::Result<std::uint64_t> unique_chip_id(const platform::plist::Value& value) {
  auto id = value.as_u64();
  if (!id) return std::unexpected(quorlet::DeviceError::unexpected_response("UniqueChipID not an integer"));
  return *id;
}

asio::awaitable<quorlet::Result<bool>> image_mounted(device_map::DeviceLink route) {
  auto mounter = co_await link::image_mounter(std::move(route));
  if (!mounter) co_return error_of(mounter);
  auto images = co_await mounter->copy_devices();
  if (!images) co_return error_of(images);
  co_return !images->empty();
}

asio::awaitable<quorlet::Result<void>> mount_developer_disk_image(quorlet::services::ImageMounterClient mounter,
                                                                  quorlet::services::ImageMounterOpener reopen,
                                                                  quorlet::services::LockdownClient lockdown,
                                                                  std::vector<std::filesystem::path> folders,
                                                                  std::string tss_origin) {
  auto value = co_await lockdown.get_value("UniqueChipID", std::nullopt);
  lockdown.close();
  if (!value) co_return error_of(value);
  auto chip_id = unique_chip_id(*value);
  if (!chip_id) co_return error_of(chip_id);

  auto files = load_disk_image_files(folders);
  if (!files) co_return error_of(files);
  co_return co_await quorlet::services::ImageMounterClient::mount_personalized(
      std::move(mounter), std::move(reopen), std::move(files->image), std::move(files->trust_cache),
      std::move(files->build_manifest), std::nullopt, *chip_id, std::move(tss_origin));
}

asio::awaitable<quorlet::Result<void>> mount_developer_disk_image(
    std::shared_ptr<const quorlet::DeviceProvider> provider, std::vector<std::filesystem::path> folders,
    std::string tss_origin) {
  auto mounter = co_await quorlet::services::ImageMounterClient::connect(*provider);
  if (!mounter) co_return error_of(mounter);
  auto lockdown = co_await quorlet::services::LockdownClient::connect_session(*provider);
  if (!lockdown) co_return error_of(lockdown);
  auto reopen = quorlet::services::ImageMounterClient::lockdown_opener(std::move(provider));
  co_return co_await mount_developer_disk_image(std::move(*mounter), std::move(reopen), std::move(*lockdown),
                                                std::move(folders), std::move(tss_origin));
}

}  // namespace tallowick::backend::ddi
