/*
 * Builds device errors, turns them into text and translates the error names a device sends into
 * them. An error is a kind plus a variant payload, and the factory functions pair the two, which
 * message() and causes() rely on when they fetch the payload by kind. Fixed texts and names come
 * from tables in enum order, and texts that depend on the payload are formatted on demand. Replies
 * enter through device_error_from_name, which tries the known names first and wraps the rest as an
 * unknown error, with the device's words bounded on the way.
 */
#include "quorlet/error.h"

#include <array>

#include "device_text.h"
#include "platform/core/enum_table.h"

namespace quorlet {

namespace {

using platform::core::EnumRow;

// Every variant in declaration order: its name and, for the variants whose text does not depend on the payload,
// its display text.
constexpr std::array<EnumRow<DeviceErrorKind>, device_error_kind_count> kKinds = {{
    {DeviceErrorKind::Socket, "Socket", "device socket io failed"},
    {DeviceErrorKind::PemParseFailed, "PemParseFailed", "PEM parse failed"},
    {DeviceErrorKind::TlsError, "TlsError", "TLS error"},
    {DeviceErrorKind::TlsBuilderFailed, "TlsBuilderFailed", "TLS verification build failed"},
    {DeviceErrorKind::Timeout, "Timeout", "Operation Timeout"},
    {DeviceErrorKind::Plist, "Plist", "io on plist"},
    {DeviceErrorKind::Utf8, "Utf8", "can't convert bytes to utf8"},
    {DeviceErrorKind::Utf8Error, "Utf8Error", "failed to parse bytes as valid utf8"},
    {DeviceErrorKind::Json, "Json", "JSON serialization failed"},
    {DeviceErrorKind::AddrParseError, "AddrParseError", "cannot parse string as IpAddr"},
    {DeviceErrorKind::NotEnoughBytes, "NotEnoughBytes"},
    {DeviceErrorKind::IntegerOverflow, "IntegerOverflow", "integer overflow"},
    {DeviceErrorKind::HttpRequest, "HttpRequest", "http request failed"},
    {DeviceErrorKind::UnexpectedResponse, "UnexpectedResponse"},
    {DeviceErrorKind::GetProhibited, "GetProhibited", "this request was prohibited"},
    {DeviceErrorKind::UnknownErrorType, "UnknownErrorType"},
    {DeviceErrorKind::InternalError, "InternalError", "internal error"},
    {DeviceErrorKind::SessionInactive, "SessionInactive", "no SSL session is active"},
    {DeviceErrorKind::InvalidHostID, "InvalidHostID", "device does not have pairing file"},
    {DeviceErrorKind::NoEstablishedConnection, "NoEstablishedConnection", "no established connection"},
    {DeviceErrorKind::NotFound, "NotFound", "not found"},
    {DeviceErrorKind::ServiceNotFound, "ServiceNotFound", "service not found"},
    {DeviceErrorKind::DeviceNotFound, "DeviceNotFound", "device not found"},
    {DeviceErrorKind::DeviceLocked, "DeviceLocked", "device locked"},
    {DeviceErrorKind::DeveloperModeNotEnabled, "DeveloperModeNotEnabled", "Developer mode is not enabled"},
    {DeviceErrorKind::UnsupportedWatchKey, "UnsupportedWatchKey", "unsupported watch key"},
    {DeviceErrorKind::MalformedCommand, "MalformedCommand", "malformed command"},
    {DeviceErrorKind::CanceledByUser, "CanceledByUser", "canceled by user"},
    {DeviceErrorKind::BadBuildManifest, "BadBuildManifest", "bad build manifest"},
    {DeviceErrorKind::ImageNotMounted, "ImageNotMounted", "image not mounted"},
    {DeviceErrorKind::PairingDialogResponsePending, "PairingDialogResponsePending", "pairing trust dialog pending"},
    {DeviceErrorKind::UserDeniedPairing, "UserDeniedPairing", "user denied pairing trust"},
    {DeviceErrorKind::PasswordProtected, "PasswordProtected", "device is locked"},
    {DeviceErrorKind::FfiInvalidArg, "FfiInvalidArg", "invalid arguments were passed"},
    {DeviceErrorKind::FfiInvalidString, "FfiInvalidString", "invalid string was passed"},
    {DeviceErrorKind::FfiBufferTooSmall, "FfiBufferTooSmall"},
    {DeviceErrorKind::InvalidArgument, "InvalidArgument", "invalid argument passed"},
    {DeviceErrorKind::Heartbeat, "Heartbeat"},
    {DeviceErrorKind::CdTunnel, "CdTunnel"},
    {DeviceErrorKind::Usbmuxd, "Usbmuxd"},
    {DeviceErrorKind::RemotePairing, "RemotePairing"},
    {DeviceErrorKind::Xpc, "Xpc"},
    {DeviceErrorKind::Afc, "Afc"},
    {DeviceErrorKind::InstallationProxy, "InstallationProxy"},
    {DeviceErrorKind::ApplicationVerificationFailed, "ApplicationVerificationFailed"},
}};
// Stops the build when the rows fail the order check. A new kind needs its row at the matching
// place, and without a fixed text in that row it also needs a case in message().
static_assert(in_enum_order(kKinds));

// The row count is written by hand here and in the table below, so a new enumerator means raising
// it as well.
constexpr std::array<EnumRow<HeartbeatErrorKind>, 2> kHeartbeatKinds = {{
    {HeartbeatErrorKind::SleepyTime, "SleepyTime", "device went to sleep"},
    {HeartbeatErrorKind::Timeout, "Timeout", "heartbeat timeout"},
}};
static_assert(in_enum_order(kHeartbeatKinds));

constexpr std::array<EnumRow<CdTunnelErrorKind>, 3> kCdTunnelKinds = {{
    {CdTunnelErrorKind::PacketTooShort, "PacketTooShort", "CDTunnel packet too short"},
    {CdTunnelErrorKind::InvalidMagic, "InvalidMagic", "CDTunnel packet invalid magic"},
    {CdTunnelErrorKind::SizeMismatch, "SizeMismatch", "proclaimed packet size does not match actual size"},
}};
static_assert(in_enum_order(kCdTunnelKinds));

}  // namespace

// These overloads cover the kinds whose text is fixed. DeviceErrorKind has only a debug_name,
// since its text can depend on the payload and so comes from DeviceError::message().
std::string_view message(HeartbeatErrorKind kind) noexcept { return text_in(kHeartbeatKinds, kind); }
std::string_view message(CdTunnelErrorKind kind) noexcept { return text_in(kCdTunnelKinds, kind); }
std::string_view debug_name(HeartbeatErrorKind kind) noexcept { return name_in(kHeartbeatKinds, kind); }
std::string_view debug_name(CdTunnelErrorKind kind) noexcept { return name_in(kCdTunnelKinds, kind); }
std::string_view debug_name(DeviceErrorKind kind) noexcept { return name_in(kKinds, kind); }

// Keeps the code itself, not its text, so io_error() can give it back for comparison. message()
// stays "device socket io failed", and the system's own words come from causes().
DeviceError DeviceError::socket(std::error_code io_error) { return {DeviceErrorKind::Socket, io_error}; }
// The parser's text does not show in message(), which is fixed for this kind; it comes out through
// causes(), text() and debug(). The same holds for the TLS, plist, UTF-8, JSON, address and HTTP
// factories.
DeviceError DeviceError::pem_parse_failed(std::string pem_error) {
  return {DeviceErrorKind::PemParseFailed, std::move(pem_error)};
}
DeviceError DeviceError::tls_error(std::string tls_error) { return {DeviceErrorKind::TlsError, std::move(tls_error)}; }
DeviceError DeviceError::tls_builder_failed(std::string builder_error) {
  return {DeviceErrorKind::TlsBuilderFailed, std::move(builder_error)};
}
// A reader's complaint quotes what it could not take (an element, a key, a value's text, most of a frame), which is
// a peer's words: bounded and printable like a device's error words.
DeviceError DeviceError::plist(std::string plist_error) { return {DeviceErrorKind::Plist, device_text(plist_error)}; }
DeviceError DeviceError::utf8(std::string conversion_error) {
  return {DeviceErrorKind::Utf8, std::move(conversion_error)};
}
// Bounded for the same reason as the plist text above.
DeviceError DeviceError::json(std::string json_error) { return {DeviceErrorKind::Json, device_text(json_error)}; }
DeviceError DeviceError::addr_parse_error(std::string parse_error) {
  return {DeviceErrorKind::AddrParseError, std::move(parse_error)};
}
DeviceError DeviceError::http_request(std::string http_error) {
  return {DeviceErrorKind::HttpRequest, std::move(http_error)};
}
// The empty braces stand for no payload, so debug() prints the bare name, "Timeout". The other
// factories without arguments work the same way.
DeviceError DeviceError::timeout() { return {DeviceErrorKind::Timeout, {}}; }
DeviceError DeviceError::utf8_error() { return {DeviceErrorKind::Utf8Error, {}}; }
// Takes the available size first, while the message names the expected one first:
// not_enough_bytes(4, 8) reads "not enough bytes, expected 8, got 4". Both are std::size_t, so
// swapped arguments would compile.
DeviceError DeviceError::not_enough_bytes(std::size_t available, std::size_t expected) {
  return {DeviceErrorKind::NotEnoughBytes, Sizes{available, expected}};
}
DeviceError DeviceError::integer_overflow() { return {DeviceErrorKind::IntegerOverflow, {}}; }
// The text becomes part of message() itself, so causes() has nothing to add for this kind.
DeviceError DeviceError::unexpected_response(std::string text) {
  return {DeviceErrorKind::UnexpectedResponse, std::move(text)};
}
DeviceError DeviceError::get_prohibited() { return {DeviceErrorKind::GetProhibited, {}}; }
DeviceError DeviceError::unknown_error_type(std::string name) {
  return {DeviceErrorKind::UnknownErrorType, std::move(name)};
}
// The detail is in neither message(), which says "internal error", nor causes(). Code that wants
// it must use text() or debug().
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
// The needed size comes first here, so ffi_buffer_too_small(64, 16) reads "buffer passed is too
// small - needs 64, got 16". It shares the Sizes payload with not_enough_bytes, where the order
// means something else.
DeviceError DeviceError::ffi_buffer_too_small(std::size_t needed, std::size_t given) {
  return {DeviceErrorKind::FfiBufferTooSmall, Sizes{needed, given}};
}
DeviceError DeviceError::invalid_argument() { return {DeviceErrorKind::InvalidArgument, {}}; }
// The sub-kind is the whole payload. message() shows the sub-kind's own text, and debug() puts its
// name in brackets, as in "Heartbeat(SleepyTime)".
DeviceError DeviceError::heartbeat(HeartbeatErrorKind kind) { return {DeviceErrorKind::Heartbeat, kind}; }
DeviceError DeviceError::cd_tunnel(CdTunnelErrorKind kind) { return {DeviceErrorKind::CdTunnel, kind}; }
// Errors of the other layers are carried whole, so their own message() and debug() do the wording
// and the accessors below can hand them back.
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

// The text for a user, without the causes beneath it. The cases are the kinds whose words depend
// on the payload, and the rest take their table text. std::get throws if the payload has another
// type than the kind implies, so a factory and its case here must change together.
std::string DeviceError::message() const {
  switch (kind_) {
    // The braces give the structured binding a scope of its own; without them the later case
    // labels would jump past its initialisation, which does not compile.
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
    // The qualification is needed because the member function message() hides the free overloads
    // inside this class.
    case DeviceErrorKind::Heartbeat: return std::string(quorlet::message(std::get<HeartbeatErrorKind>(payload_)));
    case DeviceErrorKind::CdTunnel: return std::string(quorlet::message(std::get<CdTunnelErrorKind>(payload_)));
    case DeviceErrorKind::Usbmuxd: return std::get<UsbmuxdError>(payload_).message();
    case DeviceErrorKind::RemotePairing: return std::get<RemotePairingError>(payload_).message();
    case DeviceErrorKind::Xpc: return std::get<XPCError>(payload_).message();
    case DeviceErrorKind::Afc:
      return fmt::format("afc error: {}", services::afc::message(std::get<AfcError>(payload_)));
    case DeviceErrorKind::InstallationProxy: return std::get<InstallationProxyError>(payload_).message();
    // Reached by kinds with a fixed text in kKinds.
    default: return std::string(text_in(kKinds, kind_));
  }
}

// The texts beneath message(), for a caller that prints a chain. Kinds with a fixed message and a
// stored reason return that reason here, while those that already quote their payload return an
// empty list.
std::vector<std::string> DeviceError::causes() const {
  switch (kind_) {
    // The code's text is looked up when asked for, from the category that the code carries.
    case DeviceErrorKind::Socket: return {std::get<std::error_code>(payload_).message()};
    case DeviceErrorKind::PemParseFailed:
    case DeviceErrorKind::TlsError:
    case DeviceErrorKind::TlsBuilderFailed:
    case DeviceErrorKind::Plist:
    case DeviceErrorKind::Utf8:
    case DeviceErrorKind::Json:
    case DeviceErrorKind::AddrParseError:
    // The stored text is returned as it is, so an empty one still gives a list with one entry.
    case DeviceErrorKind::HttpRequest: return {std::get<std::string>(payload_)};
    case DeviceErrorKind::RemotePairing:
      // The nested error decides whether there is a cause; without one the list is empty. The
      // optional is a local copy, so its text can be moved out.
      if (auto cause = std::get<RemotePairingError>(payload_).cause()) return {std::move(*cause)};
      return {};
    // Gives the bare text that message() shows behind "afc error: ", so a caller that prints both
    // shows it twice.
    case DeviceErrorKind::Afc: return {std::string(services::afc::message(std::get<AfcError>(payload_)))};
    case DeviceErrorKind::InstallationProxy:
      if (auto cause = std::get<InstallationProxyError>(payload_).cause()) return {std::move(*cause)};
      return {};
    default: return {};
  }
}

// A form for logs that names the kind and shows the payload. It branches on the type of the
// payload and not on the kind, so a new kind with an existing payload type needs no change here.
std::string DeviceError::debug() const {
  std::string_view name = debug_name(kind_);
  return std::visit(
      [&](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The :? format quotes the text and escapes special characters, so a line break in it
          // cannot split a log line: PemParseFailed("bad header").
          return fmt::format("{}({:?})", name, value);
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          // Shows category, number and text, since a number means something only within its
          // category. An early end of stream prints as Socket(quorlet.stream:, then its number and
          // "early eof".
          return fmt::format("{}({}:{} {:?})", name, value.category().name(), value.value(), value.message());
        } else if constexpr (std::is_same_v<T, Sizes>) {
          // Prints the sizes in stored order and without labels: NotEnoughBytes(4, 8) means 4
          // available and 8 expected.
          return fmt::format("{}({}, {})", name, value.first, value.second);
        } else if constexpr (std::is_same_v<T, HeartbeatErrorKind> || std::is_same_v<T, CdTunnelErrorKind>) {
          // The overload is chosen by the payload's type, so one branch serves both enums.
          return fmt::format("{}({})", name, debug_name(value));
        } else if constexpr (std::is_same_v<T, AfcError>) {
          return fmt::format("{}({})", name, services::afc::debug_name(value));
        } else {
          // The remaining payload types must have a debug() of their own. A new one without it
          // fails to compile here, which shows that a branch is missing.
          return fmt::format("{}({})", name, value.debug());
        }
      },
      payload_);
}

// An empty result can mean an empty text as well as a payload that is no string. The view points
// into this error and must not outlive it.
std::string_view DeviceError::text() const noexcept {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

// Has a value only when the payload is an error code, which of the factories here is what socket()
// stores.
std::optional<std::error_code> DeviceError::io_error() const noexcept {
  if (const auto* code = std::get_if<std::error_code>(&payload_)) return *code;
  return std::nullopt;
}

// The meaning of the pair depends on the kind: available and expected for NotEnoughBytes, needed
// and given for FfiBufferTooSmall. Check the kind before reading it.
std::optional<std::pair<std::size_t, std::size_t>> DeviceError::sizes() const noexcept {
  if (const auto* sizes = std::get_if<Sizes>(&payload_)) return *sizes;
  return std::nullopt;
}

// The small enums come back by value, so unlike the pointers below the result stays valid after
// the error is gone.
std::optional<HeartbeatErrorKind> DeviceError::heartbeat_kind() const noexcept {
  if (const auto* kind = std::get_if<HeartbeatErrorKind>(&payload_)) return *kind;
  return std::nullopt;
}

std::optional<CdTunnelErrorKind> DeviceError::cd_tunnel_kind() const noexcept {
  if (const auto* kind = std::get_if<CdTunnelErrorKind>(&payload_)) return *kind;
  return std::nullopt;
}

// Null when the error holds another payload. The pointer leads into this object, so it lasts no
// longer than the error does and dangles if taken from a temporary. The other accessors that
// return a pointer follow the same rule.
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
std::string_view string_or_no_context(const platform::plist::Dictionary& reply, std::string_view key) {
  // The view points into the reply, or to the literal below, so the reply must outlive its use.
  // The callers copy the text through device_text before they return.
  if (const auto* value = reply.find(key)) {
    if (const auto* text = value->as_string()) return *text;
  }
  return "No context";
}

}  // namespace

// Returns nullopt for a name it does not know and leaves the fallback to the caller. The exact
// comparisons are case-sensitive, and the reply is read only for the two names that carry more
// detail.
std::optional<DeviceError> error_from_device_response(std::string_view name, const platform::plist::Dictionary& reply) {
  // The substring tests come first: such names are long descriptions, not identifiers.
  if (name.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) {
    // A match anywhere in the name is enough, since the device may send a whole error description
    // in its place.
    return DeviceError::canceled_by_user();
  }
  if (name.find("Developer mode is not enabled.") != std::string_view::npos) {
    return DeviceError::developer_mode_not_enabled();
  }
  if (name == "DeviceLocked") return DeviceError::device_locked();
  if (name == "GetProhibited") return DeviceError::get_prohibited();
  if (name == "InvalidHostID") return DeviceError::invalid_host_id();
  // One name covers two cases, and the detail tells them apart: a missing entry in the device map
  // means that the image is not mounted. Without a DetailedError string the result is an internal
  // error with the detail "No context".
  if (name == "InternalError") {
    const std::string_view detail = string_or_no_context(reply, "DetailedError");
    // Searches the full detail before device_text cuts it to 1024 bytes; after the cut, a phrase
    // further back would be missed.
    if (detail.find("There is no matching entry in the device map for") != std::string_view::npos) {
      return DeviceError::image_not_mounted();
    }
    return DeviceError::internal_error(device_text(detail));
  }
  if (name == "SessionInactive") return DeviceError::session_inactive();
  if (name == "MalformedCommand") return DeviceError::malformed_command();
  if (name == "UserDeniedPairing") return DeviceError::user_denied_pairing();
  if (name == "PasswordProtected") return DeviceError::password_protected();
  if (name == "UnsupportedWatchKey") return DeviceError::unsupported_watch_key();
  if (name == "PairingDialogResponsePending") return DeviceError::pairing_dialog_response_pending();
  if (name == "ApplicationVerificationFailed") {
    // The description comes from the device and ends up in message(), so it is bounded here. When
    // it is missing, the text reads "Application verification failed: No context".
    return DeviceError::application_verification_failed(device_text(string_or_no_context(reply, "ErrorDescription")));
  }
  // Reached by names that match nothing above. A new name also needs its own test before this
  // line.
  return std::nullopt;
}

// Turns any name into an error, so a caller always gets one to return. For an unknown name Foo
// with the description bar, the message reads "unknown error `Foo (bar)` returned from device".
DeviceError device_error_from_name(std::string_view name, const platform::plist::Dictionary& reply) {
  if (auto known = error_from_device_response(name, reply)) return std::move(*known);
  if (const auto* value = reply.find("ErrorDescription")) {
    if (const auto* description = value->as_string()) {
      // Name and description are bounded separately, so an overlong name cannot crowd out the
      // description.
      return DeviceError::unknown_error_type(fmt::format("{} ({})", device_text(name), device_text(*description)));
    }
  }
  // Reached when the description is missing or not a string; the name then stands alone, without
  // empty brackets.
  return DeviceError::unknown_error_type(device_text(name));
}

}  // namespace quorlet
