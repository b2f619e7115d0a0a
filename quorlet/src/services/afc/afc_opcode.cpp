/*
 * Names AFC opcodes for display and decides which numbers a reply header may carry as its
 * operation.
 */
#include "quorlet/services/afc/afc_opcode.h"

namespace quorlet::services::afc {

std::string_view debug_name(AfcOpcode opcode) noexcept {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out
  // an opcode added without a name. A value outside the list falls through to "Unknown".
  switch (opcode) {
    case AfcOpcode::Status: return "Status";
    case AfcOpcode::Data: return "Data";
    case AfcOpcode::ReadDir: return "ReadDir";
    case AfcOpcode::ReadFile: return "ReadFile";
    case AfcOpcode::WriteFile: return "WriteFile";
    case AfcOpcode::WritePart: return "WritePart";
    case AfcOpcode::Truncate: return "Truncate";
    case AfcOpcode::RemovePath: return "RemovePath";
    case AfcOpcode::MakeDir: return "MakeDir";
    case AfcOpcode::GetFileInfo: return "GetFileInfo";
    case AfcOpcode::GetDevInfo: return "GetDevInfo";
    case AfcOpcode::WriteFileAtom: return "WriteFileAtom";
    case AfcOpcode::FileOpen: return "FileOpen";
    case AfcOpcode::FileOpenRes: return "FileOpenRes";
    case AfcOpcode::Read: return "Read";
    case AfcOpcode::Write: return "Write";
    case AfcOpcode::FileSeek: return "FileSeek";
    case AfcOpcode::FileTell: return "FileTell";
    case AfcOpcode::FileTellRes: return "FileTellRes";
    case AfcOpcode::FileClose: return "FileClose";
    case AfcOpcode::FileSetSize: return "FileSetSize";
    case AfcOpcode::GetConInfo: return "GetConInfo";
    case AfcOpcode::SetConOptions: return "SetConOptions";
    case AfcOpcode::RenamePath: return "RenamePath";
    case AfcOpcode::SetFsBs: return "SetFsBs";
    case AfcOpcode::SetSocketBs: return "SetSocketBs";
    case AfcOpcode::FileLock: return "FileLock";
    case AfcOpcode::MakeLink: return "MakeLink";
    case AfcOpcode::SetFileTime: return "SetFileTime";
    case AfcOpcode::RemovePathAndContents: return "RemovePathAndContents";
  }
  return "Unknown";
}

// Tests the number before the cast, so a reply's opcode is one of 29 values: 28 and 30 pass, while
// 0, 29 and 31 give nullopt, which parse_afc_reply_header reports as UnknownOpcode. debug_name
// lists 30 opcodes, so having a name does not make one acceptable in a reply.
std::optional<AfcOpcode> reply_opcode_from_u64(std::uint64_t value) noexcept {
  if ((value >= 1 && value <= 28) || value == 30) return static_cast<AfcOpcode>(value);
  return std::nullopt;
}

}  // namespace quorlet::services::afc
