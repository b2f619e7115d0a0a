/*
 * Renders an installation proxy error in three forms from its kind and text: a readable message,
 * an optional underlying cause and a debug form.
 */
#include "quorlet/services/installation_proxy_error.h"

#include <fmt/format.h>

namespace quorlet::services {

std::string InstallationProxyError::message() const {
  switch (kind_) {
    case InstallationProxyErrorKind::OperationFailed:
      return fmt::format("installation proxy operation failed: {}", text_);
    case InstallationProxyErrorKind::MalformedPackageArchive:
      return fmt::format("malformed package archive: {}", text_);
  }
  // Reached only if kind_ holds a value outside the cases above.
  return {};
}

std::optional<std::string> InstallationProxyError::cause() const {
  if (kind_ == InstallationProxyErrorKind::MalformedPackageArchive) return text_;
  return std::nullopt;
}

std::string InstallationProxyError::debug() const {
  switch (kind_) {
    // The {:?} format quotes and escapes the text, so a"b comes out as OperationFailed("a\"b").
    case InstallationProxyErrorKind::OperationFailed: return fmt::format("OperationFailed({:?})", text_);
    case InstallationProxyErrorKind::MalformedPackageArchive:
      return fmt::format("MalformedPackageArchive({:?})", text_);
  }
  return {};
}

}  // namespace quorlet::services
