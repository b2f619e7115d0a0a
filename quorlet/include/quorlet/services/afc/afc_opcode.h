// The operation codes of AFC packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace quorlet::services::afc {

// Values are the wire codes; 0, 29, 31, 32 and 33 are not assigned.
enum class AfcOpcode : std::uint64_t {
  Status = 1,
  Data = 2,
  ReadDir = 3,
  ReadFile = 4,
  WriteFile = 5,
  WritePart = 6,
  Truncate = 7,
  RemovePath = 8,
  MakeDir = 9,
  GetFileInfo = 10,
  GetDevInfo = 11,
  WriteFileAtom = 12,
  FileOpen = 13,
  FileOpenRes = 14,
  Read = 15,
  Write = 16,
  FileSeek = 17,
  FileTell = 18,
  FileTellRes = 19,
  FileClose = 20,
  FileSetSize = 21,
  GetConInfo = 22,
  SetConOptions = 23,
  RenamePath = 24,
  SetFsBs = 25,
  SetSocketBs = 26,
  FileLock = 27,
  MakeLink = 28,
  SetFileTime = 30,
  RemovePathAndContents = 34,
};

// The variant name, e.g. "FileOpen".
std::string_view debug_name(AfcOpcode opcode) noexcept;

// The operation of a reply. Devices answer only with 1 to 28 and 30; anything else (34 included, which only a
// request carries) is not a reply we can interpret.
std::optional<AfcOpcode> reply_opcode_from_u64(std::uint64_t value) noexcept;

}  // namespace quorlet::services::afc

template <>
struct fmt::formatter<quorlet::services::afc::AfcOpcode> : fmt::formatter<std::string_view> {
  auto format(quorlet::services::afc::AfcOpcode op, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorlet::services::afc::debug_name(op), ctx);
  }
};
