#include "ui/save_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick::ui {

namespace {

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string system_error_text(int error) { return std::system_category().message(error); }

// The file a path names once its symbolic links are followed (the target of a dangling link too), so that saving
// over a link replaces the file it points to and keeps the link.
std::expected<std::filesystem::path, int> link_target(std::filesystem::path path) {
  constexpr int max_links = 40;  // as the kernel allows
  for (int followed = 0; followed <= max_links; ++followed) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

std::string suggested_save_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string result;
  for (const char c : name) result.push_back(allowed(c) ? c : '_');
  // A name made only of dots is a folder reference, not a file.
  if (result.find_first_not_of('.') == std::string::npos) return "pairing.plist";
  return result;
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& chosen,
                                                      std::span<const std::uint8_t> bytes) {
  const auto resolved = link_target(chosen);
  if (!resolved) return std::unexpected(system_error_text(resolved.error()));
  const std::filesystem::path& target = *resolved;
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // A short name of its own rather than one made from the target's: a chosen name may take all 255 bytes a
  // folder entry can have. mkstemp creates it exclusively (O_EXCL), so a link planted under the name is not followed.
  std::string temporary = (folder / ".tallowick-save-XXXXXX").string();
  const int fd = ::mkstemp(temporary.data());  // created with mode 0600
  if (fd < 0) return std::unexpected(system_error_text(errno));

  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(error));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(error));
  }
  return {};
}

}  // namespace tallowick::ui
