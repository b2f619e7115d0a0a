#include "quorlet/services/afc/afc_error.h"

namespace quorlet::services::afc {

std::string_view message(AfcError error) noexcept {
  switch (error) {
    case AfcError::Success: return "Success";
    case AfcError::UnknownError: return "Unknown error";
    case AfcError::OpHeaderInvalid: return "Operation header invalid";
    case AfcError::NoResources: return "No resources available";
    case AfcError::ReadError: return "Read error";
    case AfcError::WriteError: return "Write error";
    case AfcError::UnknownPacketType: return "Unknown packet type";
    case AfcError::InvalidArg: return "Invalid argument";
    case AfcError::ObjectNotFound: return "Object not found";
    case AfcError::ObjectIsDir: return "Object is a directory";
    case AfcError::PermDenied: return "Permission denied";
    case AfcError::ServiceNotConnected: return "Service not connected";
    case AfcError::OpTimeout: return "Operation timed out";
    case AfcError::TooMuchData: return "Too much data";
    case AfcError::EndOfData: return "End of data";
    case AfcError::OpNotSupported: return "Operation not supported";
    case AfcError::ObjectExists: return "Object already exists";
    case AfcError::ObjectBusy: return "Object is busy";
    case AfcError::NoSpaceLeft: return "No space left";
    case AfcError::OpWouldBlock: return "Operation would block";
    case AfcError::IoError: return "I/O error";
    case AfcError::OpInterrupted: return "Operation interrupted";
    case AfcError::OpInProgress: return "Operation in progress";
    case AfcError::InternalError: return "Internal error";
    case AfcError::MuxError: return "Multiplexer error";
    case AfcError::NoMem: return "Out of memory";
    case AfcError::NotEnoughData: return "Not enough data";
    case AfcError::DirNotEmpty: return "Directory not empty";
    case AfcError::UnknownOpcode: return "Unknown AFC opcode";
    case AfcError::InvalidMagic: return "Invalid AFC magic";
    case AfcError::MissingAttribute: return "Missing file attribute";
  }
  return "Unknown error";
}

std::string_view debug_name(AfcError error) noexcept {
  switch (error) {
    case AfcError::Success: return "Success";
    case AfcError::UnknownError: return "UnknownError";
    case AfcError::OpHeaderInvalid: return "OpHeaderInvalid";
    case AfcError::NoResources: return "NoResources";
    case AfcError::ReadError: return "ReadError";
    case AfcError::WriteError: return "WriteError";
    case AfcError::UnknownPacketType: return "UnknownPacketType";
    case AfcError::InvalidArg: return "InvalidArg";
    case AfcError::ObjectNotFound: return "ObjectNotFound";
    case AfcError::ObjectIsDir: return "ObjectIsDir";
    case AfcError::PermDenied: return "PermDenied";
    case AfcError::ServiceNotConnected: return "ServiceNotConnected";
    case AfcError::OpTimeout: return "OpTimeout";
    case AfcError::TooMuchData: return "TooMuchData";
    case AfcError::EndOfData: return "EndOfData";
    case AfcError::OpNotSupported: return "OpNotSupported";
    case AfcError::ObjectExists: return "ObjectExists";
    case AfcError::ObjectBusy: return "ObjectBusy";
    case AfcError::NoSpaceLeft: return "NoSpaceLeft";
    case AfcError::OpWouldBlock: return "OpWouldBlock";
    case AfcError::IoError: return "IoError";
    case AfcError::OpInterrupted: return "OpInterrupted";
    case AfcError::OpInProgress: return "OpInProgress";
    case AfcError::InternalError: return "InternalError";
    case AfcError::MuxError: return "MuxError";
    case AfcError::NoMem: return "NoMem";
    case AfcError::NotEnoughData: return "NotEnoughData";
    case AfcError::DirNotEmpty: return "DirNotEmpty";
    case AfcError::UnknownOpcode: return "UnknownOpcode";
    case AfcError::InvalidMagic: return "InvalidMagic";
    case AfcError::MissingAttribute: return "MissingAttribute";
  }
  return "UnknownError";
}

AfcError afc_error_from_code(std::uint64_t code) noexcept {
  if (code <= 23 || (code >= 30 && code <= 36)) return static_cast<AfcError>(code);
  return AfcError::UnknownError;
}

}  // namespace quorlet::services::afc
