// The status codes of AFC Status replies, carried by DeviceError::afc.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorlet::services::afc {

// Values are the wire codes; 24 to 29 are not assigned.
enum class AfcError : std::uint32_t {
  Success = 0,
  UnknownError = 1,
  OpHeaderInvalid = 2,
  NoResources = 3,
  ReadError = 4,
  WriteError = 5,
  UnknownPacketType = 6,
  InvalidArg = 7,
  ObjectNotFound = 8,
  ObjectIsDir = 9,
  PermDenied = 10,
  ServiceNotConnected = 11,
  OpTimeout = 12,
  TooMuchData = 13,
  EndOfData = 14,
  OpNotSupported = 15,
  ObjectExists = 16,
  ObjectBusy = 17,
  NoSpaceLeft = 18,
  OpWouldBlock = 19,
  IoError = 20,
  OpInterrupted = 21,
  OpInProgress = 22,
  InternalError = 23,
  MuxError = 30,
  NoMem = 31,
  NotEnoughData = 32,
  DirNotEmpty = 33,
  UnknownOpcode = 34,
  InvalidMagic = 35,
  MissingAttribute = 36,
};

// The fixed display text, e.g. "Object not found".
std::string_view message(AfcError error) noexcept;
// The variant name, e.g. "ObjectNotFound".
std::string_view debug_name(AfcError error) noexcept;
// The status code of a reply as an AfcError: codes without a variant of their own (24 to 29, above 36) become
// UnknownError; 0 is Success.
AfcError afc_error_from_code(std::uint64_t code) noexcept;

}  // namespace quorlet::services::afc
