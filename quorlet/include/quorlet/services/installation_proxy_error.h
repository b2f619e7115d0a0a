// Failures of the installation_proxy service, carried by DeviceError::installation_proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlet::services {

enum class InstallationProxyErrorKind : std::uint8_t {
  OperationFailed,
  MalformedPackageArchive,
};

class InstallationProxyError {
 public:
  static InstallationProxyError operation_failed(std::string text) {
    return InstallationProxyError(InstallationProxyErrorKind::OperationFailed, std::move(text));
  }
  // `archive_error` is the package-archive reader's text; it is also the underlying cause.
  static InstallationProxyError malformed_package_archive(std::string archive_error) {
    return InstallationProxyError(InstallationProxyErrorKind::MalformedPackageArchive, std::move(archive_error));
  }

  InstallationProxyErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  std::string message() const;
  // Only a malformed package archive has an underlying cause: the archive error.
  std::optional<std::string> cause() const;
  std::string debug() const;

  friend bool operator==(const InstallationProxyError&, const InstallationProxyError&) = default;

 private:
  InstallationProxyError(InstallationProxyErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  InstallationProxyErrorKind kind_;
  std::string text_;
};

}  // namespace quorlet::services
