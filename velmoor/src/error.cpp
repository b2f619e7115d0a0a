/*
 * Packs an error kind and an optional message text into one std::error_code value of the stack's
 * own category, and unpacks it again. Two tables indexed by enum value supply names, messages and
 * the portable conditions that codes compare equal to. make_error() builds a code, and kind_of()
 * goes the other way for codes of any category, translating errno values and asio's end of stream
 * into the same kinds. A value is checked by valid() before it is decoded, since an error_code can
 * be built from any integer.
 */
#include "velmoor/error.h"

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include <asio/error.hpp>

#include "platform/core/enum_table.h"

namespace velmoor {
namespace {

// A kind without a condition has no std::errc counterpart here, so its codes can be recognised
// through kind_of() but not by comparing them with a std::errc value.
struct KindInfo {
  ErrorKind kind;
  std::string_view name;
  std::string_view description;  // the text of a code that carries none of its own
  std::optional<std::errc> condition;
};

// The array size is written out, so a new kind needs its row at the place of its enum value and a
// larger count; the assertions below stop the build otherwise.
constexpr std::array<KindInfo, 42> kKinds{{
    {ErrorKind::NotFound, "NotFound", "entity not found", std::errc::no_such_file_or_directory},
    {ErrorKind::PermissionDenied, "PermissionDenied", "permission denied", std::errc::permission_denied},
    {ErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused", std::errc::connection_refused},
    {ErrorKind::ConnectionReset, "ConnectionReset", "connection reset", std::errc::connection_reset},
    {ErrorKind::HostUnreachable, "HostUnreachable", "host unreachable", std::errc::host_unreachable},
    {ErrorKind::NetworkUnreachable, "NetworkUnreachable", "network unreachable", std::errc::network_unreachable},
    {ErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted", std::errc::connection_aborted},
    {ErrorKind::NotConnected, "NotConnected", "not connected", std::errc::not_connected},
    {ErrorKind::AddrInUse, "AddrInUse", "address in use", std::errc::address_in_use},
    {ErrorKind::AddrNotAvailable, "AddrNotAvailable", "address not available", std::errc::address_not_available},
    {ErrorKind::NetworkDown, "NetworkDown", "network down", std::errc::network_down},
    {ErrorKind::BrokenPipe, "BrokenPipe", "broken pipe", std::errc::broken_pipe},
    {ErrorKind::AlreadyExists, "AlreadyExists", "entity already exists", std::errc::file_exists},
    {ErrorKind::WouldBlock, "WouldBlock", "operation would block", std::errc::operation_would_block},
    {ErrorKind::NotADirectory, "NotADirectory", "not a directory", std::errc::not_a_directory},
    {ErrorKind::IsADirectory, "IsADirectory", "is a directory", std::errc::is_a_directory},
    {ErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty", "directory not empty", std::errc::directory_not_empty},
    {ErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem", "read-only filesystem or storage medium",
     std::errc::read_only_file_system},
    {ErrorKind::FilesystemLoop, "FilesystemLoop", "filesystem loop or indirection limit",
     std::errc::too_many_symbolic_link_levels},
    {ErrorKind::StaleNetworkFileHandle, "StaleNetworkFileHandle", "stale network file handle", std::nullopt},
    {ErrorKind::InvalidInput, "InvalidInput", "invalid input parameter", std::errc::invalid_argument},
    {ErrorKind::InvalidData, "InvalidData", "invalid data", std::nullopt},
    {ErrorKind::TimedOut, "TimedOut", "timed out", std::errc::timed_out},
    {ErrorKind::WriteZero, "WriteZero", "write zero", std::nullopt},
    {ErrorKind::StorageFull, "StorageFull", "no storage space", std::errc::no_space_on_device},
    {ErrorKind::NotSeekable, "NotSeekable", "seek on unseekable file", std::errc::invalid_seek},
    {ErrorKind::QuotaExceeded, "QuotaExceeded", "filesystem quota exceeded", std::nullopt},
    {ErrorKind::FileTooLarge, "FileTooLarge", "file too large", std::errc::file_too_large},
    {ErrorKind::ResourceBusy, "ResourceBusy", "resource busy", std::errc::device_or_resource_busy},
    {ErrorKind::ExecutableFileBusy, "ExecutableFileBusy", "executable file busy", std::errc::text_file_busy},
    {ErrorKind::Deadlock, "Deadlock", "deadlock", std::errc::resource_deadlock_would_occur},
    {ErrorKind::CrossesDevices, "CrossesDevices", "cross-device link or rename", std::errc::cross_device_link},
    {ErrorKind::TooManyLinks, "TooManyLinks", "too many links", std::errc::too_many_links},
    {ErrorKind::InvalidFilename, "InvalidFilename", "invalid filename", std::errc::filename_too_long},
    {ErrorKind::ArgumentListTooLong, "ArgumentListTooLong", "argument list too long",
     std::errc::argument_list_too_long},
    {ErrorKind::Interrupted, "Interrupted", "operation interrupted", std::errc::interrupted},
    {ErrorKind::Unsupported, "Unsupported", "unsupported", std::errc::not_supported},
    {ErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file", std::nullopt},
    {ErrorKind::OutOfMemory, "OutOfMemory", "out of memory", std::errc::not_enough_memory},
    {ErrorKind::InProgress, "InProgress", "in progress", std::errc::operation_in_progress},
    {ErrorKind::Other, "Other", "other error", std::nullopt},
    {ErrorKind::Uncategorized, "Uncategorized", "uncategorized error", std::nullopt},
}};

// A text replaces the kind's description in message() and leaves the kind alone, so callers can
// branch on the kind while logs show the more precise wording.
struct TextInfo {
  ErrorText text;
  std::string_view message;
};

// The None row keeps index and enum value equal. Its message is not used: message() turns to the
// kind's description instead.
constexpr std::array<TextInfo, 13> kTexts{{
    {ErrorText::None, ""},
    {ErrorText::AdapterClosed, "adapter closed"},
    {ErrorText::ChannelRecvTimeout, "channel recv timeout"},
    {ErrorText::ChannelClosed, "channel closed"},
    {ErrorText::NotConnected, "not connected"},
    {ErrorText::FailedToConnect, "failed to connect"},
    {ErrorText::SynTimedOut, "SYN timed out"},
    {ErrorText::TransportClosed, "transport closed"},
    {ErrorText::InvalidIpv4Packet, "invalid IPv4 packet"},
    {ErrorText::InvalidIpv6Packet, "invalid IPv6 packet"},
    {ErrorText::ShortTcpHeader, "Not enough bytes for TCP header"},
    {ErrorText::TcpDataOffset, "TCP data offset inside the fixed header"},
    {ErrorText::ShortUdpHeader, "not enough bytes for UDP header"},
}};

// Row i of a table holds the variant whose value is i, so a code's kind or text indexes its row.
static_assert(kKinds.size() == static_cast<std::size_t>(ErrorKind::Uncategorized) + 1);
// The size check alone would miss two swapped rows, which would give codes the wrong name, message
// and condition.
static_assert(platform::core::in_enum_order(kKinds, &KindInfo::kind));
static_assert(kTexts.size() == static_cast<std::size_t>(ErrorText::ShortUdpHeader) + 1);
static_assert(platform::core::in_enum_order(kTexts, &TextInfo::text));

// A code's value holds the kind in its low byte and the text in the next; 0 is never used, as it means success.
constexpr int encode(ErrorKind kind, ErrorText text) {
  // NotConnected is kind 7 and its text is 4, so the pair becomes 4 * 256 + 8 = 1032. Without the
  // + 1, NotFound with no text would be 0 and read as success. The low byte leaves room for 255
  // kinds; one more would spill into the text.
  return (static_cast<int>(text) << 8) | (static_cast<int>(kind) + 1);
}
// Undoes the + 1: 1032 has low byte 8, which is kind 7. A low byte of 0 would give -1, which is no
// kind, so callers check valid() first.
constexpr ErrorKind decode_kind(int value) { return static_cast<ErrorKind>((value & 0xFF) - 1); }
constexpr ErrorText decode_text(int value) { return static_cast<ErrorText>(value >> 8); }

// Both halves must index their table. 43 is refused because it means kind 42, one past the last
// row; 256 is refused because its low byte is 0; a negative value is refused because its text half
// stays negative after the shift.
bool valid(int value) {
  const int kind = (value & 0xFF) - 1;
  const int text = value >> 8;
  return kind >= 0 && kind < static_cast<int>(kKinds.size()) && text >= 0 && text < static_cast<int>(kTexts.size());
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmoor"; }
  // The text wins over the kind: TimedOut with SynTimedOut reads "SYN timed out", and TimedOut
  // with no text reads "timed out".
  std::string message(int value) const override {
    if (!valid(value)) return "unknown error";
    const auto text = decode_text(value);
    if (text != ErrorText::None) return std::string(kTexts[static_cast<std::size_t>(text)].message);
    return std::string(kKinds[static_cast<std::size_t>(decode_kind(value))].description);
  }
  // Lets callers compare a code with a std::errc value whatever its text: TimedOut equals
  // std::errc::timed_out with or without SynTimedOut. A kind without a condition, or an invalid
  // value, stays a condition of this category with its number unchanged.
  std::error_condition default_error_condition(int value) const noexcept override {
    if (valid(value)) {
      if (const auto condition = kKinds[static_cast<std::size_t>(decode_kind(value))].condition)
        return std::make_error_condition(*condition);
    }
    return {value, *this};
  }
};

// Not an exact inverse of the conditions in kKinds: several errno values can share a kind, and
// ESTALE and EDQUOT have kinds without a condition. EPERM becomes PermissionDenied, so a code made
// anew from that kind equals std::errc::permission_denied and no longer operation_not_permitted.
ErrorKind kind_of_errno(int value) {
  switch (value) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so a case of its own would be a duplicate label and
    // not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ENOSPC: return ErrorKind::StorageFull;
    case ESPIPE: return ErrorKind::NotSeekable;
    case EDQUOT: return ErrorKind::QuotaExceeded;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EDEADLK: return ErrorKind::Deadlock;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EINPROGRESS: return ErrorKind::InProgress;
    // Uncategorized marks an operating-system number without a case above, while kind_of() gives
    // Other for categories it does not know. 0 lands here too, so test a code for failure before
    // asking its kind.
    default: return ErrorKind::Uncategorized;
  }
}

}  // namespace

// Error codes compare categories by address, so all of them must refer to this one object. It is
// built on first use, which also makes it available to static initialisers in other source files.
const std::error_category& error_category() noexcept {
  static const Category category;
  return category;
}

std::error_code make_error(ErrorKind kind, ErrorText text) noexcept { return {encode(kind, text), error_category()}; }

ErrorKind kind_of(std::error_code error) noexcept {
  if (error.category() == error_category()) return valid(error.value()) ? decode_kind(error.value()) : ErrorKind::Other;
  // asio reports operating-system errors in a category of its own.
  if (error.category() == std::generic_category() || error.category() == std::system_category() ||
      error.category() == asio::error::get_system_category())
    return kind_of_errno(error.value());
  // End of stream is asio's own code, not an errno value, so the branch above does not catch it.
  if (error == asio::error::eof) return ErrorKind::UnexpectedEof;
  return ErrorKind::Other;
}

// None stands for a code of another category as well as for one of ours made without a text.
ErrorText text_of(std::error_code error) noexcept {
  if (error.category() != error_category() || !valid(error.value())) return ErrorText::None;
  return decode_text(error.value());
}

// Indexes the table unchecked: `kind` must be a declared enumerator. The view refers to a string
// literal and stays valid for the whole run.
std::string_view debug_name(ErrorKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].name; }

}  // namespace velmoor
