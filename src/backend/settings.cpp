/*
 * Gathers the backend's settings from environment variables and the running executable's location.
 * A variable that is unset or empty counts as absent, which selects a default or leaves a list
 * shorter.
 */
#include "backend/settings.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "quorlet/tss.h"

namespace tallowick::backend::settings {
namespace {

// Set and not empty.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::vector<std::filesystem::path> disk_image_folders() {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  // A failed read of the link only leaves this folder out.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(executable.parent_path() / "DeveloperDiskImage");
  // A relative XDG_DATA_HOME is passed over like a missing one, so HOME is tried next; if neither
  // is absolute, no data folder is added.
  if (auto data = variable("XDG_DATA_HOME"); data && data->starts_with('/')) {
    folders.push_back(std::filesystem::path(*data) / "tallowick" / "DeveloperDiskImage");
  } else if (auto home = variable("HOME"); home && home->starts_with('/')) {
    folders.push_back(std::filesystem::path(*home) / ".local" / "share" / "tallowick" / "DeveloperDiskImage");
  }
  return folders;
}

std::vector<std::string> names(const std::optional<std::string>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view rest = *list;
  while (!rest.empty()) {
    // Empty pieces are skipped: "a,,b" gives a and b. Without another comma find returns npos, so
    // substr takes the whole remainder and the loop ends.
    const auto comma = rest.find(',');
    if (auto name = rest.substr(0, comma); !name.empty()) out.emplace_back(name);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  return out;
}

}  // namespace

Settings from_environment() {
  auto usbmuxd = variable("USBMUXD_SOCKET_ADDRESS");
  // The values are positional, so their order must match Settings.
  return Settings{
      usbmuxd ? quorlet::usbmuxd::UsbmuxdAddr::parse(*usbmuxd) : quorlet::usbmuxd::UsbmuxdAddr::platform_default(),
      variable("TALLOWICK_TSS_URL").value_or(std::string(quorlet::kDefaultTssOrigin)),
      disk_image_folders(),
      names(variable("TALLOWICK_MDNS_INTERFACES")),
  };
}

}  // namespace tallowick::backend::settings
