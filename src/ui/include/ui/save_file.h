// Writing a pairing file to the path the user chose.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tallowick::ui {

// The name offered in the save dialog: a plain base name of [A-Za-z0-9._-], other characters replaced by '_'.
std::string suggested_save_name(std::string_view name);

// Writes the bytes to a private (0600) temporary file beside the target and renames it over the target, so the
// target holds either its old contents or all of the new ones. A symbolic link is followed: the file it points to
// is replaced and the link stays. The failure is the system's error text.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& chosen,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace tallowick::ui
