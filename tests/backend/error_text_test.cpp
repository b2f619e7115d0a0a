/*
 * Checks the text that error_text::of makes of a DeviceError, by comparing tables of errors with
 * the exact strings expected for them. The main table has one row for each error kind, and its
 * test uses the row's index as the kind's number, so the table must keep the order of the enum. A
 * second table covers further payloads of the kinds that wrap another error, and a last test
 * covers the reason the system gives for a socket error. Each table row is traced with the error's
 * debug form, so a failure names the error it concerns.
 */
#include "backend/error_text.h"

#include <system_error>

#include <gtest/gtest.h>

namespace {

using quorlet::DeviceError;

// An error and the full text expected for it, compared character by character, punctuation
// included.
struct Case {
  DeviceError error;
  std::string text;
};

// One row per variant, in declaration order: display text plus every underlying cause.
std::vector<Case> every_variant() {
  using namespace quorlet;
  // A new kind needs its row at the place where the enum declares it, since the index is compared
  // with the kind. Some rows pin details that are easy to get wrong: not_enough_bytes(10, 24)
  // takes the received count first but prints the expected one first, ffi_buffer_too_small(64, 16)
  // takes and prints the needed size first, and internal_error drops its detail from the text.
  return {
      {DeviceError::socket(std::make_error_code(std::errc::connection_refused)),
       "device socket io failed: Connection refused"},
      {DeviceError::pem_parse_failed("no PEM section"), "PEM parse failed: no PEM section"},
      {DeviceError::tls_error("handshake failure"), "TLS error: handshake failure"},
      {DeviceError::tls_builder_failed("no usable trust anchor"),
       "TLS verification build failed: no usable trust anchor"},
      {DeviceError::timeout(), "Operation Timeout: the device did not answer"},
      {DeviceError::plist("unexpected end of document"), "io on plist: unexpected end of document"},
      {DeviceError::utf8("invalid byte at offset 3"), "can't convert bytes to utf8: invalid byte at offset 3"},
      {DeviceError::utf8_error(), "failed to parse bytes as valid utf8"},
      {DeviceError::json("syntax error at 1"), "JSON serialization failed: syntax error at 1"},
      {DeviceError::addr_parse_error("invalid IP address syntax"),
       "cannot parse string as IpAddr: invalid IP address syntax"},
      {DeviceError::not_enough_bytes(10, 24), "not enough bytes, expected 24, got 10"},
      {DeviceError::integer_overflow(), "integer overflow"},
      {DeviceError::http_request("Couldn't connect to server"), "http request failed: Couldn't connect to server"},
      {DeviceError::unexpected_response("missing Request field in RSDCheckin response"),
       "unexpected response from device: missing Request field in RSDCheckin response"},
      {DeviceError::get_prohibited(), "this request was prohibited"},
      {DeviceError::unknown_error_type("Mystery (It broke)"),
       "unknown error `Mystery (It broke)` returned from device"},
      {DeviceError::internal_error("some detail"), "internal error"},
      {DeviceError::session_inactive(), "no SSL session is active"},
      {DeviceError::invalid_host_id(), "device does not have pairing file"},
      {DeviceError::no_established_connection(), "no established connection"},
      {DeviceError::not_found(), "not found"},
      {DeviceError::service_not_found(), "service not found"},
      {DeviceError::device_not_found(), "device not found"},
      {DeviceError::device_locked(), "device locked"},
      {DeviceError::developer_mode_not_enabled(), "Developer mode is not enabled"},
      {DeviceError::unsupported_watch_key(), "unsupported watch key"},
      {DeviceError::malformed_command(), "malformed command"},
      {DeviceError::canceled_by_user(), "canceled by user"},
      {DeviceError::bad_build_manifest(), "bad build manifest"},
      {DeviceError::image_not_mounted(), "image not mounted"},
      {DeviceError::pairing_dialog_response_pending(), "pairing trust dialog pending"},
      {DeviceError::user_denied_pairing(), "user denied pairing trust"},
      {DeviceError::password_protected(), "device is locked"},
      {DeviceError::ffi_invalid_arg(), "invalid arguments were passed"},
      {DeviceError::ffi_invalid_string(), "invalid string was passed"},
      {DeviceError::ffi_buffer_too_small(64, 16), "buffer passed is too small - needs 64, got 16"},
      {DeviceError::invalid_argument(), "invalid argument passed"},
      {DeviceError::heartbeat(HeartbeatErrorKind::Timeout), "heartbeat timeout"},
      {DeviceError::cd_tunnel(CdTunnelErrorKind::SizeMismatch), "proclaimed packet size does not match actual size"},
      {DeviceError::usbmuxd(UsbmuxdError::bad_device()), "bad device"},
      {DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()), "Pair verify failed"},
      {DeviceError::xpc(XPCError::http_go_away("<MISSING>")), "go away packet received: <MISSING>"},
      {DeviceError::afc(AfcError::ObjectNotFound), "afc error: Object not found"},
      {DeviceError::installation_proxy(InstallationProxyError::operation_failed("APIInternalError")),
       "installation proxy operation failed: APIInternalError"},
      {DeviceError::application_verification_failed("bad signature"), "Application verification failed: bad signature"},
  };
}

// Walks the table once and proves both that it is complete and that each text is right.
TEST(ErrorText, EveryVariantShowsItsTextAndCauses) {
  auto cases = every_variant();
  // A kind added to the enum without a row here makes the counts differ. The assertion ends the
  // test at once, because the rows after a gap would all fail the index check as well.
  ASSERT_EQ(cases.size(), quorlet::device_error_kind_count);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].error.debug());
    // With the count already equal, row i having kind i means that no kind is missing and none
    // appears twice.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i) << "rows follow declaration order";
    EXPECT_EQ(tallowick::backend::error_text::of(cases[i].error), cases[i].text);
  }
}

// The wrapped errors differ in what surrounds them: an AFC error keeps the "afc error: " prefix,
// while remote pairing, installation proxy, usbmuxd and CDTunnel errors show only their own text.
TEST(ErrorText, PayloadCausesAreAppended) {
  using namespace quorlet;
  // The rejection with an empty reason keeps its colon and space, so the expected text ends in a
  // blank that must not be trimmed.
  const std::vector<Case> cases = {
      {DeviceError::remote_pairing(RemotePairingError::base64_decode_error("Invalid symbol 42, offset 3.")),
       "Base64 decode error: Invalid symbol 42, offset 3."},
      {DeviceError::remote_pairing(RemotePairingError::pairing_rejected("")), "Pairing rejected: "},
      {DeviceError::installation_proxy(InstallationProxyError::malformed_package_archive("invalid Zip archive")),
       "malformed package archive: invalid Zip archive"},
      {DeviceError::afc(AfcError::UnknownError), "afc error: Unknown error"},
      {DeviceError::usbmuxd(UsbmuxdError::missing_field("DeviceID")), "request missing required field: DeviceID"},
      {DeviceError::cd_tunnel(CdTunnelErrorKind::PacketTooShort), "CDTunnel packet too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(tallowick::backend::error_text::of(c.error), c.text);
  }
}

// The reason after the colon is the message of the std::error_code, so another code changes only
// that part: connection_refused in the table above, no_such_file_or_directory here.
TEST(ErrorText, SocketAlwaysCarriesTheSystemReason) {
  auto error = DeviceError::socket(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(tallowick::backend::error_text::of(error), "device socket io failed: No such file or directory");
}

}  // namespace
