/*
 * Pins down how the library's error values look from outside: the numbers of their kinds, their
 * messages, cause lists and debug forms. The tests build errors through the factory functions and
 * compare them with literal texts, mostly in tables, so a changed wording fails here even if the
 * logic is the same. The later tests cover the way in, from a numeric AFC code or an error name
 * sent by a device to an error value, including what happens to codes and names that are not
 * known. No device or simulator takes part, and the tests share no state.
 */
#include "quorlet/error.h"

#include <system_error>

#include <gtest/gtest.h>

namespace {

using namespace quorlet;

// Checks a sample of kinds, not all of them. A kind inserted between Timeout and NotEnoughBytes,
// for example, would move NotEnoughBytes from 10 to 11 and shift those behind it, so a new kind
// that must keep these numbers belongs after the last one.
TEST(DeviceError, KindsAreNumberedInDeclarationOrder) {
  const std::vector<std::pair<DeviceErrorKind, std::string_view>> probes = {
      {DeviceErrorKind::Socket, "Socket"},
      {DeviceErrorKind::Timeout, "Timeout"},
      {DeviceErrorKind::NotEnoughBytes, "NotEnoughBytes"},
      {DeviceErrorKind::UnexpectedResponse, "UnexpectedResponse"},
      {DeviceErrorKind::InvalidHostID, "InvalidHostID"},
      {DeviceErrorKind::FfiBufferTooSmall, "FfiBufferTooSmall"},
      {DeviceErrorKind::Heartbeat, "Heartbeat"},
      {DeviceErrorKind::Usbmuxd, "Usbmuxd"},
      {DeviceErrorKind::ApplicationVerificationFailed, "ApplicationVerificationFailed"},
  };
  // Runs parallel to the probes: the fifth number, 18, belongs to the fifth probe, InvalidHostID.
  // Both lists must keep the same length, as the loop goes by the size of the first and indexes
  // the second unchecked.
  const std::vector<std::size_t> expected_index = {0, 4, 10, 13, 18, 35, 37, 39, 44};
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(probes[i].first), expected_index[i]);
    EXPECT_EQ(debug_name(probes[i].first), probes[i].second);
  }
}

// Both arguments are plain sizes, so the compiler does not notice when they are swapped.
// not_enough_bytes takes what was received first and what was expected second, while its text
// names them the other way round.
TEST(DeviceError, SizesFillTheirTextsInTheirOwnOrder) {
  auto short_read = DeviceError::not_enough_bytes(10, 24);
  EXPECT_EQ(short_read.message(), "not enough bytes, expected 24, got 10");
  // sizes() keeps the order of the arguments, (10, 24), and not the order of the message.
  EXPECT_EQ(short_read.sizes(), std::make_pair(std::size_t{10}, std::size_t{24}));
  // Here the needed size comes first, in the call and in the text alike.
  EXPECT_EQ(DeviceError::ffi_buffer_too_small(64, 16).message(), "buffer passed is too small - needs 64, got 16");
}

// Whether an error has a cause depends on its payload and not on the wrapper alone: two errors
// from the same factory can differ, as the installation proxy and remote pairing pairs below show.
TEST(DeviceError, CausesFollowThePayload) {
  EXPECT_TRUE(DeviceError::internal_error("detail").causes().empty());
  // The detail of an internal error appears neither in the message nor among the causes. Code that
  // wants to log it has to ask text() for it.
  EXPECT_EQ(DeviceError::internal_error("anything at all").message(), "internal error");
  EXPECT_EQ(DeviceError::internal_error("detail").text(), "detail");

  // The cause is the system's own wording for the error code, and io_error() gives back the code
  // itself for callers that want to compare it.
  auto socket = DeviceError::socket(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(socket.causes(), std::vector<std::string>{"Connection refused"});
  EXPECT_EQ(socket.io_error(), std::make_error_code(std::errc::connection_refused));

  EXPECT_EQ(DeviceError::plist("bad header").causes(), std::vector<std::string>{"bad header"});
  // An AFC error counts as a cause of its own and is listed with its bare text, without the "afc
  // error: " that the message puts in front.
  EXPECT_EQ(DeviceError::afc(AfcError::PermDenied).causes(), std::vector<std::string>{"Permission denied"});
  // These payloads are already shown by the message of the error and add no cause.
  EXPECT_TRUE(DeviceError::usbmuxd(UsbmuxdError::bad_command()).causes().empty());
  EXPECT_TRUE(DeviceError::xpc(XPCError::malformed_xpc()).causes().empty());
  EXPECT_TRUE(DeviceError::unexpected_response("x").causes().empty());
  // A failed operation lists no cause even though it carries text, whereas a malformed archive
  // lists its text as one.
  EXPECT_TRUE(DeviceError::installation_proxy(InstallationProxyError::operation_failed("x")).causes().empty());
  EXPECT_EQ(DeviceError::installation_proxy(InstallationProxyError::malformed_package_archive("zip")).causes(),
            std::vector<std::string>{"zip"});
  EXPECT_TRUE(DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()).causes().empty());
  // The decoder's text is left out of the message, which is just "Base64 decode error", so the
  // cause list is where it can be found.
  EXPECT_EQ(DeviceError::remote_pairing(RemotePairingError::base64_decode_error("bad symbol")).causes(),
            std::vector<std::string>{"bad symbol"});
}

// Most wrappers use the payload's text as their whole message; the AFC one puts "afc error: " in
// front of it.
TEST(DeviceError, WrappersShowThePayloadUnchanged) {
  EXPECT_EQ(DeviceError::usbmuxd(UsbmuxdError::bad_device()).message(), "bad device");
  // Two different kinds with nearly the same text: "device is locked" belongs to PasswordProtected
  // and "device locked" to DeviceLocked. Compare kinds, not messages, to tell them apart.
  EXPECT_EQ(DeviceError::password_protected().message(), "device is locked");
  EXPECT_EQ(DeviceError::device_locked().message(), "device locked");
  EXPECT_EQ(DeviceError::afc(AfcError::InvalidMagic).message(), "afc error: Invalid AFC magic");
  EXPECT_EQ(DeviceError::heartbeat(HeartbeatErrorKind::SleepyTime).message(), "device went to sleep");
  EXPECT_EQ(DeviceError::cd_tunnel(CdTunnelErrorKind::InvalidMagic).message(), "CDTunnel packet invalid magic");
  // Formatting an error through fmt gives its message, not its debug form.
  EXPECT_EQ(fmt::format("failed: {}", DeviceError::timeout()), "failed: Operation Timeout");
}

// The debug form is the variant's name, followed by the payload in parentheses if there is one.
// Payloads that are errors themselves are written by the same rule, so the forms nest, as in
// Usbmuxd(MissingField("Number")).
TEST(DeviceError, DebugFormNamesVariantAndPayload) {
  EXPECT_EQ(DeviceError::timeout().debug(), "Timeout");
  // Text payloads are quoted and the quotes inside them escaped, so it stays visible where the
  // payload ends.
  EXPECT_EQ(DeviceError::unexpected_response("no \"Key\"").debug(), R"(UnexpectedResponse("no \"Key\""))");
  // The numbers appear in the order of the arguments, received before expected, unlike in the
  // message.
  EXPECT_EQ(DeviceError::not_enough_bytes(1, 2).debug(), "NotEnoughBytes(1, 2)");
  EXPECT_EQ(DeviceError::usbmuxd(UsbmuxdError::bad_version()).debug(), "Usbmuxd(BadVersion)");
  EXPECT_EQ(DeviceError::usbmuxd(UsbmuxdError::missing_field("Number")).debug(), R"(Usbmuxd(MissingField("Number")))");
  EXPECT_EQ(DeviceError::xpc(XPCError::unknown_frame(9)).debug(), "Xpc(UnknownFrame(9))");
  EXPECT_EQ(DeviceError::afc(AfcError::ObjectExists).debug(), "Afc(ObjectExists)");
  // The heartbeat's own timeout stays distinct from the general one, which prints as plain
  // "Timeout".
  EXPECT_EQ(DeviceError::heartbeat(HeartbeatErrorKind::Timeout).debug(), "Heartbeat(Timeout)");
  EXPECT_EQ(DeviceError::remote_pairing(RemotePairingError::unknown_tlv(30)).debug(), "RemotePairing(UnknownTlv(30))");
}

// The variants that carry a name put it at the end of the text, after a colon, so the fixed part
// in front stays the same whatever the device sent.
TEST(UsbmuxdError, Texts) {
  const std::vector<std::pair<UsbmuxdError, std::string>> cases = {
      {UsbmuxdError::connection_refused(), "device refused connection"},
      {UsbmuxdError::bad_command(), "bad command"},
      {UsbmuxdError::bad_device(), "bad device"},
      {UsbmuxdError::bad_version(), "usb bad version"},
      {UsbmuxdError::missing_field("DeviceList"), "request missing required field: DeviceList"},
      {UsbmuxdError::unexpected_field_type("Number"), "request field had an unexpected type: Number"},
      {UsbmuxdError::unknown_message_type("Paired"), "unknown or unsupported MessageType: Paired"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// Types are given in hexadecimal here but appear in decimal in the text: 0x6000 is 6 * 4096 =
// 24576.
TEST(XPCError, Texts) {
  const std::vector<std::pair<XPCError, std::string>> cases = {
      {XPCError::unknown_frame(6), "unknown http frame type: 6"},
      {XPCError::unknown_http_setting(5), "unknown http setting type: 5"},
      {XPCError::uninitialized_stream_id(), "uninitialized stream ID"},
      {XPCError::unknown_xpc_type(0x6000), "unknown XPC type: 24576"},
      {XPCError::malformed_xpc(), "malformed XPC message"},
      {XPCError::invalid_xpc_magic(), "invalid XPC magic"},
      {XPCError::unexpected_xpc_version(), "unexpected XPC version"},
      {XPCError::invalid_c_string(), "invalid C string"},
      {XPCError::http_stream_reset(), "stream reset"},
      {XPCError::http_go_away("bye"), "go away packet received: bye"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // The largest values of 16 and 32 bits have to print as unsigned numbers; a signed conversion on
  // the way would turn both into -1.
  EXPECT_EQ(XPCError::unknown_http_setting(65535).message(), "unknown http setting type: 65535");
  EXPECT_EQ(XPCError::unknown_xpc_type(0xFFFFFFFF).message(), "unknown XPC type: 4294967295");
}

// The text handed to base64_decode_error is missing from the message on purpose of this table,
// while a rejected pairing does show its reason.
TEST(RemotePairingError, Texts) {
  const std::vector<std::pair<RemotePairingError, std::string>> cases = {
      {RemotePairingError::unknown_tlv(30), "Unknown TLV: 30"},
      {RemotePairingError::unknown_tlv(254), "Unknown TLV: 254"},
      {RemotePairingError::malformed_tlv(), "Malformed TLV"},
      {RemotePairingError::pairing_rejected(""), "Pairing rejected: "},
      {RemotePairingError::pairing_rejected("User declined"), "Pairing rejected: User declined"},
      {RemotePairingError::base64_decode_error("Invalid padding"), "Base64 decode error"},
      {RemotePairingError::pair_verify_failed(), "Pair verify failed"},
      {RemotePairingError::srp_auth_failed(), "SRP auth failed"},
      {RemotePairingError::chacha_encryption(), "Chacha encryption error"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// The known codes form two blocks, 0 to 23 and 30 to 36. What lies between them or beyond ends as
// UnknownError, so the conversion has a result for any 64-bit number and casting a raw code to the
// enum is not a substitute for it.
TEST(AfcError, CodesMapToTheirVariantsOrUnknown) {
  using services::afc::afc_error_from_code;
  EXPECT_EQ(afc_error_from_code(0), AfcError::Success);
  // Code 1 is UnknownError in its own right, so a caller that sees this value cannot tell whether
  // the device sent 1 or a code that is not known.
  EXPECT_EQ(afc_error_from_code(1), AfcError::UnknownError);
  // Compares numbers instead of variants, which checks that these variants have the same value as
  // the code on the wire.
  for (std::uint64_t code = 2; code <= 23; ++code)
    EXPECT_EQ(static_cast<std::uint64_t>(afc_error_from_code(code)), code);
  for (std::uint64_t code = 24; code <= 29; ++code) EXPECT_EQ(afc_error_from_code(code), AfcError::UnknownError);
  for (std::uint64_t code = 30; code <= 36; ++code)
    EXPECT_EQ(static_cast<std::uint64_t>(afc_error_from_code(code)), code);
  EXPECT_EQ(afc_error_from_code(37), AfcError::UnknownError);
  // This is 2 to the power of 32, whose low 32 bits are all zero. Narrowing the code before
  // looking it up would turn it into 0 and report Success.
  EXPECT_EQ(afc_error_from_code(0x100000000ull), AfcError::UnknownError);
}

// Each row holds the variant, the text for users and the name for debug output. The name is
// spelled like the enumerator, so renaming one means changing the other.
TEST(AfcError, TextsAndNames) {
  const std::vector<std::tuple<AfcError, std::string_view, std::string_view>> cases = {
      {AfcError::Success, "Success", "Success"},
      {AfcError::UnknownError, "Unknown error", "UnknownError"},
      {AfcError::OpHeaderInvalid, "Operation header invalid", "OpHeaderInvalid"},
      {AfcError::NoResources, "No resources available", "NoResources"},
      {AfcError::ReadError, "Read error", "ReadError"},
      {AfcError::WriteError, "Write error", "WriteError"},
      {AfcError::UnknownPacketType, "Unknown packet type", "UnknownPacketType"},
      {AfcError::InvalidArg, "Invalid argument", "InvalidArg"},
      {AfcError::ObjectNotFound, "Object not found", "ObjectNotFound"},
      {AfcError::ObjectIsDir, "Object is a directory", "ObjectIsDir"},
      {AfcError::PermDenied, "Permission denied", "PermDenied"},
      {AfcError::ServiceNotConnected, "Service not connected", "ServiceNotConnected"},
      {AfcError::OpTimeout, "Operation timed out", "OpTimeout"},
      {AfcError::TooMuchData, "Too much data", "TooMuchData"},
      {AfcError::EndOfData, "End of data", "EndOfData"},
      {AfcError::OpNotSupported, "Operation not supported", "OpNotSupported"},
      {AfcError::ObjectExists, "Object already exists", "ObjectExists"},
      {AfcError::ObjectBusy, "Object is busy", "ObjectBusy"},
      {AfcError::NoSpaceLeft, "No space left", "NoSpaceLeft"},
      {AfcError::OpWouldBlock, "Operation would block", "OpWouldBlock"},
      {AfcError::IoError, "I/O error", "IoError"},
      {AfcError::OpInterrupted, "Operation interrupted", "OpInterrupted"},
      {AfcError::OpInProgress, "Operation in progress", "OpInProgress"},
      {AfcError::InternalError, "Internal error", "InternalError"},
      {AfcError::MuxError, "Multiplexer error", "MuxError"},
      {AfcError::NoMem, "Out of memory", "NoMem"},
      {AfcError::NotEnoughData, "Not enough data", "NotEnoughData"},
      {AfcError::DirNotEmpty, "Directory not empty", "DirNotEmpty"},
      {AfcError::UnknownOpcode, "Unknown AFC opcode", "UnknownOpcode"},
      {AfcError::InvalidMagic, "Invalid AFC magic", "InvalidMagic"},
      {AfcError::MissingAttribute, "Missing file attribute", "MissingAttribute"},
  };
  for (const auto& [error, text, name] : cases) {
    EXPECT_EQ(services::afc::message(error), text);
    EXPECT_EQ(services::afc::debug_name(error), name);
  }
}

// Both messages include the payload's text, although only the archive error lists it among its
// causes as well.
TEST(InstallationProxyError, Texts) {
  EXPECT_EQ(InstallationProxyError::operation_failed("Busy").message(), "installation proxy operation failed: Busy");
  EXPECT_EQ(InstallationProxyError::malformed_package_archive("no central directory").message(),
            "malformed package archive: no central directory");
}

// One row of the table below: the name the device sent, the rest of its reply, and the error that
// has to come out.
struct NameCase {
  std::string name;
  // Read only for details. A row that leaves it empty shows what the name gives by itself.
  platform::plist::Dictionary reply;
  DeviceError expected;
};

// Shows which field of the reply supplies the detail: DetailedError for InternalError,
// ErrorDescription for ApplicationVerificationFailed and for names that are not known.
TEST(DeviceErrorFromName, KnownAndUnknownNames) {
  // A detail of the wrong type is treated like a missing one: DetailedError = 5 gives "No
  // context", and ErrorDescription = 12 leaves plain "Mystery". A DetailedError about a missing
  // device map entry is not kept as text but turned into image_not_mounted.
  const std::vector<NameCase> cases = {
      {"DeviceLocked", {}, DeviceError::device_locked()},
      {"GetProhibited", {}, DeviceError::get_prohibited()},
      {"InvalidHostID", {}, DeviceError::invalid_host_id()},
      {"SessionInactive", {}, DeviceError::session_inactive()},
      {"MalformedCommand", {}, DeviceError::malformed_command()},
      {"UserDeniedPairing", {}, DeviceError::user_denied_pairing()},
      {"PasswordProtected", {}, DeviceError::password_protected()},
      {"UnsupportedWatchKey", {}, DeviceError::unsupported_watch_key()},
      {"PairingDialogResponsePending", {}, DeviceError::pairing_dialog_response_pending()},
      {"InternalError", {}, DeviceError::internal_error("No context")},
      {"InternalError", {{"DetailedError", 5}}, DeviceError::internal_error("No context")},
      {"InternalError", {{"DetailedError", "disk full"}}, DeviceError::internal_error("disk full")},
      {"InternalError",
       {{"DetailedError", "Error: There is no matching entry in the device map for ImageType Developer"}},
       DeviceError::image_not_mounted()},
      {"ApplicationVerificationFailed", {}, DeviceError::application_verification_failed("No context")},
      {"ApplicationVerificationFailed",
       {{"ErrorDescription", "bad signature"}},
       DeviceError::application_verification_failed("bad signature")},
      // Substring tests run first, in order.
      {"Error Domain=X NSDebugDescription=Canceled by user. Developer mode is not enabled.",
       {},
       DeviceError::canceled_by_user()},
      {"Failed: Developer mode is not enabled.", {}, DeviceError::developer_mode_not_enabled()},
      // Equality tests are exact and case-sensitive.
      {"DeviceLocked ", {}, DeviceError::unknown_error_type("DeviceLocked ")},
      {"devicelocked", {}, DeviceError::unknown_error_type("devicelocked")},
      {"7", {}, DeviceError::unknown_error_type("7")},
      {"Mystery", {{"ErrorDescription", "It broke"}}, DeviceError::unknown_error_type("Mystery (It broke)")},
      {"Mystery", {{"ErrorDescription", 12}}, DeviceError::unknown_error_type("Mystery")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The debug form is added because it shows kind and payload together, so a failure tells a
    // wrong kind from a wrong detail.
    EXPECT_EQ(device_error_from_name(c.name, c.reply), c.expected) << device_error_from_name(c.name, c.reply).debug();
  }
}

// error_from_device_response returns an empty optional for such a name, which lets a caller apply
// a fallback of its own. device_error_from_name, used above, returns unknown_error_type with the
// name instead.
TEST(DeviceErrorFromName, UnknownNameHasNoVariantOfItsOwn) {
  EXPECT_FALSE(error_from_device_response("Mystery", {}).has_value());
  EXPECT_EQ(DeviceError::unknown_error_type("7").message(), "unknown error `7` returned from device");
}

}  // namespace
