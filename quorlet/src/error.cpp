#include "quorlet/error.h"

#include <array>

namespace quorlet {

namespace {

constexpr std::array<std::string_view, device_error_kind_count> kKindNames = {
    "Socket",
    "PemParseFailed",
    "TlsError",
    "TlsBuilderFailed",
    "Timeout",
    "Plist",
    "Utf8",
    "Utf8Error",
    "Json",
    "AddrParseError",
    "NotEnoughBytes",
    "IntegerOverflow",
    "HttpRequest",
    "UnexpectedResponse",
    "GetProhibited",
    "UnknownErrorType",
    "InternalError",
    "SessionInactive",
    "InvalidHostID",
    "NoEstablishedConnection",
    "NotFound",
    "ServiceNotFound",
    "DeviceNotFound",
    "DeviceLocked",
    "DeveloperModeNotEnabled",
    "UnsupportedWatchKey",
    "MalformedCommand",
    "CanceledByUser",
    "BadBuildManifest",
    "ImageNotMounted",
    "PairingDialogResponsePending",
    "UserDeniedPairing",
    "PasswordProtected",
    "FfiInvalidArg",
    "FfiInvalidString",
    "FfiBufferTooSmall",
    "InvalidArgument",
    "Heartbeat",
    "CdTunnel",
    "Usbmuxd",
    "RemotePairing",
    "Xpc",
    "Afc",
    "InstallationProxy",
    "ApplicationVerificationFailed",
};

// Display texts of the variants whose text does not depend on the payload.
std::string_view fixed_text(DeviceErrorKind kind) {
  switch (kind) {
    case DeviceErrorKind::Socket: return "device socket io failed";
    case DeviceErrorKind::PemParseFailed: return "PEM parse failed";
    case DeviceErrorKind::TlsError: return "TLS error";
    case DeviceErrorKind::TlsBuilderFailed: return "TLS verification build failed";
    case DeviceErrorKind::Timeout: return "Operation Timeout";
    case DeviceErrorKind::Plist: return "io on plist";
    case DeviceErrorKind::Utf8: return "can't convert bytes to utf8";
    case DeviceErrorKind::Utf8Error: return "failed to parse bytes as valid utf8";
    case DeviceErrorKind::Json: return "JSON serialization failed";
    case DeviceErrorKind::AddrParseError: return "cannot parse string as IpAddr";
    case DeviceErrorKind::IntegerOverflow: return "integer overflow";
    case DeviceErrorKind::HttpRequest: return "http request failed";
    case DeviceErrorKind::GetProhibited: return "this request was prohibited";
    case DeviceErrorKind::InternalError: return "internal error";
    case DeviceErrorKind::SessionInactive: return "no SSL session is active";
    case DeviceErrorKind::InvalidHostID: return "device does not have pairing file";
    case DeviceErrorKind::NoEstablishedConnection: return "no established connection";
    case DeviceErrorKind::NotFound: return "not found";
    case DeviceErrorKind::ServiceNotFound: return "service not found";
    case DeviceErrorKind::DeviceNotFound: return "device not found";
    case DeviceErrorKind::DeviceLocked: return "device locked";
    case DeviceErrorKind::DeveloperModeNotEnabled: return "Developer mode is not enabled";
    case DeviceErrorKind::UnsupportedWatchKey: return "unsupported watch key";
    case DeviceErrorKind::MalformedCommand: return "malformed command";
    case DeviceErrorKind::CanceledByUser: return "canceled by user";
    case DeviceErrorKind::BadBuildManifest: return "bad build manifest";
    case DeviceErrorKind::ImageNotMounted: return "image not mounted";
    case DeviceErrorKind::PairingDialogResponsePending: return "pairing trust dialog pending";
    case DeviceErrorKind::UserDeniedPairing: return "user denied pairing trust";
    case DeviceErrorKind::PasswordProtected: return "device is locked";
    case DeviceErrorKind::FfiInvalidArg: return "invalid arguments were passed";
    case DeviceErrorKind::FfiInvalidString: return "invalid string was passed";
    case DeviceErrorKind::InvalidArgument: return "invalid argument passed";
    default: return {};
  }
}

}  // namespace

std::string_view message(HeartbeatErrorKind kind) noexcept {
  switch (kind) {
    case HeartbeatErrorKind::SleepyTime: return "device went to sleep";
    case HeartbeatErrorKind::Timeout: return "heartbeat timeout";
  }
  return {};
}

std::string_view message(CdTunnelErrorKind kind) noexcept {
  switch (kind) {
    case CdTunnelErrorKind::PacketTooShort: return "CDTunnel packet too short";
    case CdTunnelErrorKind::InvalidMagic: return "CDTunnel packet invalid magic";
    case CdTunnelErrorKind::SizeMismatch: return "proclaimed packet size does not match actual size";
  }
  return {};
}

std::string_view debug_name(HeartbeatErrorKind kind) noexcept {
  return kind == HeartbeatErrorKind::SleepyTime ? "SleepyTime" : "Timeout";
}

std::string_view debug_name(CdTunnelErrorKind kind) noexcept {
  switch (kind) {
    case CdTunnelErrorKind::PacketTooShort: return "PacketTooShort";
    case CdTunnelErrorKind::InvalidMagic: return "InvalidMagic";
    case CdTunnelErrorKind::SizeMismatch: return "SizeMismatch";
  }
  return {};
}

std::string_view debug_name(DeviceErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : "?";
}

DeviceError DeviceError::socket(std::error_code io_error) { return {DeviceErrorKind::Socket, io_error}; }
DeviceError DeviceError::pem_parse_failed(std::string pem_error) {
  return {DeviceErrorKind::PemParseFailed, std::move(pem_error)};
}
DeviceError DeviceError::tls_error(std::string tls_error) { return {DeviceErrorKind::TlsError, std::move(tls_error)}; }
DeviceError DeviceError::tls_builder_failed(std::string builder_error) {
  return {DeviceErrorKind::TlsBuilderFailed, std::move(builder_error)};
}
DeviceError DeviceError::plist(std::string plist_error) { return {DeviceErrorKind::Plist, std::move(plist_error)}; }
DeviceError DeviceError::utf8(std::string conversion_error) {
  return {DeviceErrorKind::Utf8, std::move(conversion_error)};
}
DeviceError DeviceError::json(std::string json_error) { return {DeviceErrorKind::Json, std::move(json_error)}; }
DeviceError DeviceError::addr_parse_error(std::string parse_error) {
  return {DeviceErrorKind::AddrParseError, std::move(parse_error)};
}
DeviceError DeviceError::http_request(std::string http_error) {
  return {DeviceErrorKind::HttpRequest, std::move(http_error)};
}
DeviceError DeviceError::timeout() { return {DeviceErrorKind::Timeout, {}}; }
DeviceError DeviceError::utf8_error() { return {DeviceErrorKind::Utf8Error, {}}; }
DeviceError DeviceError::not_enough_bytes(std::size_t available, std::size_t expected) {
  return {DeviceErrorKind::NotEnoughBytes, Sizes{available, expected}};
}
DeviceError DeviceError::integer_overflow() { return {DeviceErrorKind::IntegerOverflow, {}}; }
DeviceError DeviceError::unexpected_response(std::string text) {
  return {DeviceErrorKind::UnexpectedResponse, std::move(text)};
}
DeviceError DeviceError::get_prohibited() { return {DeviceErrorKind::GetProhibited, {}}; }
DeviceError DeviceError::unknown_error_type(std::string name) {
  return {DeviceErrorKind::UnknownErrorType, std::move(name)};
}
DeviceError DeviceError::internal_error(std::string detail) {
  return {DeviceErrorKind::InternalError, std::move(detail)};
}
DeviceError DeviceError::session_inactive() { return {DeviceErrorKind::SessionInactive, {}}; }
DeviceError DeviceError::invalid_host_id() { return {DeviceErrorKind::InvalidHostID, {}}; }
DeviceError DeviceError::no_established_connection() { return {DeviceErrorKind::NoEstablishedConnection, {}}; }
DeviceError DeviceError::not_found() { return {DeviceErrorKind::NotFound, {}}; }
DeviceError DeviceError::service_not_found() { return {DeviceErrorKind::ServiceNotFound, {}}; }
DeviceError DeviceError::device_not_found() { return {DeviceErrorKind::DeviceNotFound, {}}; }
DeviceError DeviceError::device_locked() { return {DeviceErrorKind::DeviceLocked, {}}; }
DeviceError DeviceError::developer_mode_not_enabled() { return {DeviceErrorKind::DeveloperModeNotEnabled, {}}; }
DeviceError DeviceError::unsupported_watch_key() { return {DeviceErrorKind::UnsupportedWatchKey, {}}; }
DeviceError DeviceError::malformed_command() { return {DeviceErrorKind::MalformedCommand, {}}; }
DeviceError DeviceError::canceled_by_user() { return {DeviceErrorKind::CanceledByUser, {}}; }
DeviceError DeviceError::bad_build_manifest() { return {DeviceErrorKind::BadBuildManifest, {}}; }
DeviceError DeviceError::image_not_mounted() { return {DeviceErrorKind::ImageNotMounted, {}}; }
DeviceError DeviceError::pairing_dialog_response_pending() {
  return {DeviceErrorKind::PairingDialogResponsePending, {}};
}
DeviceError DeviceError::user_denied_pairing() { return {DeviceErrorKind::UserDeniedPairing, {}}; }
DeviceError DeviceError::password_protected() { return {DeviceErrorKind::PasswordProtected, {}}; }
DeviceError DeviceError::ffi_invalid_arg() { return {DeviceErrorKind::FfiInvalidArg, {}}; }
DeviceError DeviceError::ffi_invalid_string() { return {DeviceErrorKind::FfiInvalidString, {}}; }
DeviceError DeviceError::ffi_buffer_too_small(std::size_t needed, std::size_t given) {
  return {DeviceErrorKind::FfiBufferTooSmall, Sizes{needed, given}};
}
DeviceError DeviceError::invalid_argument() { return {DeviceErrorKind::InvalidArgument, {}}; }
DeviceError DeviceError::heartbeat(HeartbeatErrorKind kind) { return {DeviceErrorKind::Heartbeat, kind}; }
DeviceError DeviceError::cd_tunnel(CdTunnelErrorKind kind) { return {DeviceErrorKind::CdTunnel, kind}; }
DeviceError DeviceError::usbmuxd(UsbmuxdError error) { return {DeviceErrorKind::Usbmuxd, std::move(error)}; }
DeviceError DeviceError::remote_pairing(RemotePairingError error) {
  return {DeviceErrorKind::RemotePairing, std::move(error)};
}
DeviceError DeviceError::xpc(XPCError error) { return {DeviceErrorKind::Xpc, std::move(error)}; }
DeviceError DeviceError::afc(AfcError error) { return {DeviceErrorKind::Afc, error}; }
DeviceError DeviceError::installation_proxy(InstallationProxyError error) {
  return {DeviceErrorKind::InstallationProxy, std::move(error)};
}
DeviceError DeviceError::application_verification_failed(std::string description) {
  return {DeviceErrorKind::ApplicationVerificationFailed, std::move(description)};
}

std::string DeviceError::message() const {
  switch (kind_) {
    case DeviceErrorKind::NotEnoughBytes: {
      auto [available, expected] = std::get<Sizes>(payload_);
      return fmt::format("not enough bytes, expected {}, got {}", expected, available);
    }
    case DeviceErrorKind::FfiBufferTooSmall: {
      auto [needed, given] = std::get<Sizes>(payload_);
      return fmt::format("buffer passed is too small - needs {}, got {}", needed, given);
    }
    case DeviceErrorKind::UnexpectedResponse:
      return fmt::format("unexpected response from device: {}", std::get<std::string>(payload_));
    case DeviceErrorKind::UnknownErrorType:
      return fmt::format("unknown error `{}` returned from device", std::get<std::string>(payload_));
    case DeviceErrorKind::ApplicationVerificationFailed:
      return fmt::format("Application verification failed: {}", std::get<std::string>(payload_));
    case DeviceErrorKind::Heartbeat: return std::string(quorlet::message(std::get<HeartbeatErrorKind>(payload_)));
    case DeviceErrorKind::CdTunnel: return std::string(quorlet::message(std::get<CdTunnelErrorKind>(payload_)));
    case DeviceErrorKind::Usbmuxd: return std::get<UsbmuxdError>(payload_).message();
    case DeviceErrorKind::RemotePairing: return std::get<RemotePairingError>(payload_).message();
    case DeviceErrorKind::Xpc: return std::get<XPCError>(payload_).message();
    case DeviceErrorKind::Afc:
      return fmt::format("afc error: {}", services::afc::message(std::get<AfcError>(payload_)));
    case DeviceErrorKind::InstallationProxy: return std::get<InstallationProxyError>(payload_).message();
    default: return std::string(fixed_text(kind_));
  }
}

std::vector<std::string> DeviceError::causes() const {
  switch (kind_) {
    case DeviceErrorKind::Socket: return {std::get<std::error_code>(payload_).message()};
    case DeviceErrorKind::PemParseFailed:
    case DeviceErrorKind::TlsError:
    case DeviceErrorKind::TlsBuilderFailed:
    case DeviceErrorKind::Plist:
    case DeviceErrorKind::Utf8:
    case DeviceErrorKind::Json:
    case DeviceErrorKind::AddrParseError:
    case DeviceErrorKind::HttpRequest: return {std::get<std::string>(payload_)};
    case DeviceErrorKind::RemotePairing:
      if (auto cause = std::get<RemotePairingError>(payload_).cause()) return {std::move(*cause)};
      return {};
    case DeviceErrorKind::Afc: return {std::string(services::afc::message(std::get<AfcError>(payload_)))};
    case DeviceErrorKind::InstallationProxy:
      if (auto cause = std::get<InstallationProxyError>(payload_).cause()) return {std::move(*cause)};
      return {};
    default: return {};
  }
}

std::string DeviceError::debug() const {
  std::string_view name = debug_name(kind_);
  return std::visit(
      [&](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return fmt::format("{}({:?})", name, value);
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          return fmt::format("{}({}:{} {:?})", name, value.category().name(), value.value(), value.message());
        } else if constexpr (std::is_same_v<T, Sizes>) {
          return fmt::format("{}({}, {})", name, value.first, value.second);
        } else if constexpr (std::is_same_v<T, HeartbeatErrorKind> || std::is_same_v<T, CdTunnelErrorKind>) {
          return fmt::format("{}({})", name, debug_name(value));
        } else if constexpr (std::is_same_v<T, AfcError>) {
          return fmt::format("{}({})", name, services::afc::debug_name(value));
        } else {
          return fmt::format("{}({})", name, value.debug());
        }
      },
      payload_);
}

std::string_view DeviceError::text() const noexcept {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

std::optional<std::error_code> DeviceError::io_error() const noexcept {
  if (const auto* code = std::get_if<std::error_code>(&payload_)) return *code;
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> DeviceError::sizes() const noexcept {
  if (const auto* sizes = std::get_if<Sizes>(&payload_)) return *sizes;
  return std::nullopt;
}

std::optional<HeartbeatErrorKind> DeviceError::heartbeat_kind() const noexcept {
  if (const auto* kind = std::get_if<HeartbeatErrorKind>(&payload_)) return *kind;
  return std::nullopt;
}

std::optional<CdTunnelErrorKind> DeviceError::cd_tunnel_kind() const noexcept {
  if (const auto* kind = std::get_if<CdTunnelErrorKind>(&payload_)) return *kind;
  return std::nullopt;
}

const UsbmuxdError* DeviceError::usbmuxd_error() const noexcept { return std::get_if<UsbmuxdError>(&payload_); }

const RemotePairingError* DeviceError::remote_pairing_error() const noexcept {
  return std::get_if<RemotePairingError>(&payload_);
}

const XPCError* DeviceError::xpc_error() const noexcept { return std::get_if<XPCError>(&payload_); }

std::optional<AfcError> DeviceError::afc_error() const noexcept {
  if (const auto* error = std::get_if<AfcError>(&payload_)) return *error;
  return std::nullopt;
}

const InstallationProxyError* DeviceError::installation_proxy_error() const noexcept {
  return std::get_if<InstallationProxyError>(&payload_);
}

namespace {

// The string under `key`, or "No context" when it is missing or not a string.
std::string string_or_no_context(const ::plist::Dictionary& reply, std::string_view key) {
  if (const auto* value = reply.find(key)) {
    if (const auto* text = value->as_string()) return *text;
  }
  return "No context";
}

}  // namespace

std::optional<DeviceError> error_from_device_response(std::string_view name, const ::plist::Dictionary& reply) {
  // The substring tests come first: such names are long descriptions, not identifiers.
  if (name.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) {
    return DeviceError::canceled_by_user();
  }
  if (name.find("Developer mode is not enabled.") != std::string_view::npos) {
    return DeviceError::developer_mode_not_enabled();
  }
  if (name == "DeviceLocked") return DeviceError::device_locked();
  if (name == "GetProhibited") return DeviceError::get_prohibited();
  if (name == "InvalidHostID") return DeviceError::invalid_host_id();
  if (name == "InternalError") {
    std::string detail = string_or_no_context(reply, "DetailedError");
    if (detail.find("There is no matching entry in the device map for") != std::string::npos) {
      return DeviceError::image_not_mounted();
    }
    return DeviceError::internal_error(std::move(detail));
  }
  if (name == "SessionInactive") return DeviceError::session_inactive();
  if (name == "MalformedCommand") return DeviceError::malformed_command();
  if (name == "UserDeniedPairing") return DeviceError::user_denied_pairing();
  if (name == "PasswordProtected") return DeviceError::password_protected();
  if (name == "UnsupportedWatchKey") return DeviceError::unsupported_watch_key();
  if (name == "PairingDialogResponsePending") return DeviceError::pairing_dialog_response_pending();
  if (name == "ApplicationVerificationFailed") {
    return DeviceError::application_verification_failed(string_or_no_context(reply, "ErrorDescription"));
  }
  return std::nullopt;
}

DeviceError device_error_from_name(std::string_view name, const ::plist::Dictionary& reply) {
  if (auto known = error_from_device_response(name, reply)) return std::move(*known);
  if (const auto* value = reply.find("ErrorDescription")) {
    if (const auto* description = value->as_string()) {
      return DeviceError::unknown_error_type(fmt::format("{} ({})", name, *description));
    }
  }
  return DeviceError::unknown_error_type(std::string(name));
}

}  // namespace quorlet
