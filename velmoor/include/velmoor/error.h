// I/O errors of the stack: a kind and an optional short text, carried in a std::error_code so that they pass
// through every stream interface unchanged. A code compares equal to the std::errc of its kind where one exists.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace velmoor {

// In the platform's order.
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

// The texts the stack attaches to its errors.
enum class ErrorText : std::uint8_t {
  None,
  AdapterClosed,       // "adapter closed"
  ChannelRecvTimeout,  // "channel recv timeout"
  ChannelClosed,       // "channel closed"
  NotConnected,        // "not connected"
  FailedToConnect,     // "failed to connect"
  SynTimedOut,         // "SYN timed out"
  TransportClosed,     // "transport closed"
  InvalidIpv4Packet,   // "invalid IPv4 packet"
  InvalidIpv6Packet,   // "invalid IPv6 packet"
  ShortTcpHeader,      // "Not enough bytes for TCP header"
  TcpDataOffset,       // "TCP data offset inside the fixed header"
  ShortUdpHeader,      // "not enough bytes for UDP header"
};

const std::error_category& error_category() noexcept;
std::error_code make_error(ErrorKind kind, ErrorText text = ErrorText::None) noexcept;

// The kind of any error code: the stack's own, an operating-system error, or asio's end of stream.
ErrorKind kind_of(std::error_code error) noexcept;
// The text of one of the stack's codes; None for any other code.
ErrorText text_of(std::error_code error) noexcept;
// The kind's name, e.g. "ConnectionReset".
std::string_view debug_name(ErrorKind kind) noexcept;

}  // namespace velmoor
