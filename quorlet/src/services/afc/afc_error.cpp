/*
 * Turns AFC status codes into AfcError values, and these into a name and a readable text, all from
 * one table. A code from a reply enters through afc_error_from_code; message and debug_name look
 * the value up again for display. A new status with its own text needs a row here and a larger
 * array size.
 */
#include "quorlet/services/afc/afc_error.h"

#include <array>

#include "platform/core/enum_table.h"

namespace quorlet::services::afc {
namespace {

using platform::core::EnumRow;

// Every status code with a variant of its own, in rising order.
constexpr std::array<EnumRow<AfcError>, 31> kErrors = {{
    {AfcError::Success, "Success", "Success"},
    {AfcError::UnknownError, "UnknownError", "Unknown error"},
    {AfcError::OpHeaderInvalid, "OpHeaderInvalid", "Operation header invalid"},
    {AfcError::NoResources, "NoResources", "No resources available"},
    {AfcError::ReadError, "ReadError", "Read error"},
    {AfcError::WriteError, "WriteError", "Write error"},
    {AfcError::UnknownPacketType, "UnknownPacketType", "Unknown packet type"},
    {AfcError::InvalidArg, "InvalidArg", "Invalid argument"},
    {AfcError::ObjectNotFound, "ObjectNotFound", "Object not found"},
    {AfcError::ObjectIsDir, "ObjectIsDir", "Object is a directory"},
    {AfcError::PermDenied, "PermDenied", "Permission denied"},
    {AfcError::ServiceNotConnected, "ServiceNotConnected", "Service not connected"},
    {AfcError::OpTimeout, "OpTimeout", "Operation timed out"},
    {AfcError::TooMuchData, "TooMuchData", "Too much data"},
    {AfcError::EndOfData, "EndOfData", "End of data"},
    {AfcError::OpNotSupported, "OpNotSupported", "Operation not supported"},
    {AfcError::ObjectExists, "ObjectExists", "Object already exists"},
    {AfcError::ObjectBusy, "ObjectBusy", "Object is busy"},
    {AfcError::NoSpaceLeft, "NoSpaceLeft", "No space left"},
    {AfcError::OpWouldBlock, "OpWouldBlock", "Operation would block"},
    {AfcError::IoError, "IoError", "I/O error"},
    {AfcError::OpInterrupted, "OpInterrupted", "Operation interrupted"},
    {AfcError::OpInProgress, "OpInProgress", "Operation in progress"},
    {AfcError::InternalError, "InternalError", "Internal error"},
    {AfcError::MuxError, "MuxError", "Multiplexer error"},
    {AfcError::NoMem, "NoMem", "Out of memory"},
    {AfcError::NotEnoughData, "NotEnoughData", "Not enough data"},
    {AfcError::DirNotEmpty, "DirNotEmpty", "Directory not empty"},
    {AfcError::UnknownOpcode, "UnknownOpcode", "Unknown AFC opcode"},
    {AfcError::InvalidMagic, "InvalidMagic", "Invalid AFC magic"},
    {AfcError::MissingAttribute, "MissingAttribute", "Missing file attribute"},
}};
// Stops the build if a row is out of order, so a new status goes where its number belongs and not
// simply at the end.
static_assert(in_rising_order(kErrors));

}  // namespace

// Takes the third column; a value without a row gets the fallback text.
std::string_view message(AfcError error) noexcept { return text_in(kErrors, error, "Unknown error"); }

// Takes the second column. A value without a row reads the same as the UnknownError status itself.
std::string_view debug_name(AfcError error) noexcept { return name_in(kErrors, error, "UnknownError"); }

// Searches instead of casting, so the result has a row whatever number the device sends.
// check_afc_reply deals with 0 before it calls this.
AfcError afc_error_from_code(std::uint64_t code) noexcept {
  for (const auto& row : kErrors) {
    // The row is widened to 64 bits and the code is not narrowed, so 2^32 + 1 cannot pass for 1.
    if (static_cast<std::uint64_t>(row.value) == code) return row.value;
  }
  // Codes without a row all end here, and their number is not kept.
  return AfcError::UnknownError;
}

}  // namespace quorlet::services::afc
