// The one error type of all device work, and the result type every fallible device operation returns.
//
// Errors are plain values: building, showing or dropping one never fails. The front end only ever sees them as
// text: message() followed by each of causes(), joined with ": " (tallowick::backend::error_text::of).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/core/error_of.h"
#include "platform/plist/value.h"
#include "quorlet/remote_pairing/remote_pairing_error.h"
#include "quorlet/services/afc/afc_error.h"
#include "quorlet/services/installation_proxy_error.h"
#include "quorlet/usbmuxd/usbmuxd_error.h"
#include "quorlet/xpc/xpc_error.h"

namespace quorlet {

using remote_pairing::RemotePairingError;
using services::InstallationProxyError;
using services::afc::AfcError;
using usbmuxd::UsbmuxdError;
using xpc::XPCError;

enum class HeartbeatErrorKind : std::uint8_t { SleepyTime, Timeout };
enum class CdTunnelErrorKind : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

std::string_view message(HeartbeatErrorKind kind) noexcept;
std::string_view message(CdTunnelErrorKind kind) noexcept;
std::string_view debug_name(HeartbeatErrorKind kind) noexcept;
std::string_view debug_name(CdTunnelErrorKind kind) noexcept;

// In declaration order; the numeric values are stable.
enum class DeviceErrorKind : std::uint8_t {
  Socket,
  PemParseFailed,
  TlsError,
  TlsBuilderFailed,
  Timeout,
  Plist,
  Utf8,
  Utf8Error,
  Json,
  AddrParseError,
  NotEnoughBytes,
  IntegerOverflow,
  HttpRequest,
  UnexpectedResponse,
  GetProhibited,
  UnknownErrorType,
  InternalError,
  SessionInactive,
  InvalidHostID,
  NoEstablishedConnection,
  NotFound,
  ServiceNotFound,
  DeviceNotFound,
  DeviceLocked,
  DeveloperModeNotEnabled,
  UnsupportedWatchKey,
  MalformedCommand,
  CanceledByUser,
  BadBuildManifest,
  ImageNotMounted,
  PairingDialogResponsePending,
  UserDeniedPairing,
  PasswordProtected,
  FfiInvalidArg,
  FfiInvalidString,
  FfiBufferTooSmall,
  InvalidArgument,
  Heartbeat,
  CdTunnel,
  Usbmuxd,
  RemotePairing,
  Xpc,
  Afc,
  InstallationProxy,
  ApplicationVerificationFailed,
};

inline constexpr std::size_t device_error_kind_count = 45;
static_assert(static_cast<std::size_t>(DeviceErrorKind::ApplicationVerificationFailed) + 1 == device_error_kind_count);

// The variant name, e.g. "UnexpectedResponse".
std::string_view debug_name(DeviceErrorKind kind) noexcept;

class DeviceError {
 public:
  // Failures of outside components. The text arguments are that component's own description of the failure;
  // it becomes the underlying cause. A property-list or JSON reader's description quotes what it read, a peer's
  // words: it is kept as a bounded, printable excerpt.
  static DeviceError socket(std::error_code io_error);
  static DeviceError pem_parse_failed(std::string pem_error);
  static DeviceError tls_error(std::string tls_error);
  static DeviceError tls_builder_failed(std::string builder_error);
  static DeviceError plist(std::string plist_error);
  static DeviceError utf8(std::string conversion_error);
  static DeviceError json(std::string json_error);
  static DeviceError addr_parse_error(std::string parse_error);
  static DeviceError http_request(std::string http_error);

  static DeviceError timeout();
  static DeviceError utf8_error();
  static DeviceError not_enough_bytes(std::size_t available, std::size_t expected);
  static DeviceError integer_overflow();
  static DeviceError unexpected_response(std::string text);
  static DeviceError get_prohibited();
  // `name` is the device's error name, possibly followed by its description.
  static DeviceError unknown_error_type(std::string name);
  // The detail is kept for the debug form but is not part of the display text.
  static DeviceError internal_error(std::string detail);
  static DeviceError session_inactive();
  static DeviceError invalid_host_id();
  static DeviceError no_established_connection();
  static DeviceError not_found();
  static DeviceError service_not_found();
  static DeviceError device_not_found();
  static DeviceError device_locked();
  static DeviceError developer_mode_not_enabled();
  static DeviceError unsupported_watch_key();
  static DeviceError malformed_command();
  static DeviceError canceled_by_user();
  static DeviceError bad_build_manifest();
  static DeviceError image_not_mounted();
  static DeviceError pairing_dialog_response_pending();
  static DeviceError user_denied_pairing();
  static DeviceError password_protected();
  static DeviceError ffi_invalid_arg();
  static DeviceError ffi_invalid_string();
  static DeviceError ffi_buffer_too_small(std::size_t needed, std::size_t given);
  static DeviceError invalid_argument();
  static DeviceError heartbeat(HeartbeatErrorKind kind);
  static DeviceError cd_tunnel(CdTunnelErrorKind kind);
  static DeviceError usbmuxd(UsbmuxdError error);
  static DeviceError remote_pairing(RemotePairingError error);
  static DeviceError xpc(XPCError error);
  static DeviceError afc(AfcError error);
  static DeviceError installation_proxy(InstallationProxyError error);
  // `description` is the device's error description.
  static DeviceError application_verification_failed(std::string description);

  DeviceErrorKind kind() const noexcept { return kind_; }

  // The display text, payload filled in.
  std::string message() const;
  // The underlying causes' texts, nearest first; empty when the error has no cause.
  std::vector<std::string> causes() const;
  // The variant name followed, when there is a payload, by the payload's debug form in parentheses.
  std::string debug() const;

  // Payload accessors; each is empty (nullptr / nullopt / empty text) for other variants.
  // Text payload: the outside component's text, the unexpected-response text, the unknown error name, the
  // internal-error detail or the application-verification description.
  std::string_view text() const noexcept;
  std::optional<std::error_code> io_error() const noexcept;
  // (available, expected) for NotEnoughBytes; (needed, given) for FfiBufferTooSmall.
  std::optional<std::pair<std::size_t, std::size_t>> sizes() const noexcept;
  std::optional<HeartbeatErrorKind> heartbeat_kind() const noexcept;
  std::optional<CdTunnelErrorKind> cd_tunnel_kind() const noexcept;
  const UsbmuxdError* usbmuxd_error() const noexcept;
  const RemotePairingError* remote_pairing_error() const noexcept;
  const XPCError* xpc_error() const noexcept;
  std::optional<AfcError> afc_error() const noexcept;
  const InstallationProxyError* installation_proxy_error() const noexcept;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;

 private:
  using Sizes = std::pair<std::size_t, std::size_t>;
  using Payload =
      std::variant<std::monostate, std::string, std::error_code, Sizes, HeartbeatErrorKind, CdTunnelErrorKind,
                   UsbmuxdError, RemotePairingError, XPCError, AfcError, InstallationProxyError>;

  DeviceError(DeviceErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  DeviceErrorKind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, DeviceError>;

using platform::core::error_of;

// Translates the error name of a device reply that carries "Error" into its variant; nullopt for a name that
// has no variant of its own. `reply` is the whole reply, for "DetailedError" and "ErrorDescription".
std::optional<DeviceError> error_from_device_response(std::string_view name, const platform::plist::Dictionary& reply);

// As error_from_device_response, with an unknown name becoming UnknownErrorType: the name, followed by
// " (description)" when the reply holds an "ErrorDescription" string.
DeviceError device_error_from_name(std::string_view name, const platform::plist::Dictionary& reply);

}  // namespace quorlet

// "{}" shows the display text, as in log messages.
template <>
struct fmt::formatter<quorlet::DeviceError> : fmt::formatter<std::string_view> {
  auto format(const quorlet::DeviceError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
