// The system's save-file dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tallowick::ui {

// Where the dialog opens: the user's documents folder when it exists, else the home folder.
std::filesystem::path save_start_folder();

// Asks the user where to save, offering `suggested_name`; nullopt when the user cancels or no dialog can be shown.
// Runs on the calling (UI) thread and returns when the dialog has closed.
std::optional<std::filesystem::path> save_dialog(std::string_view title, std::string_view suggested_name);

}  // namespace tallowick::ui
